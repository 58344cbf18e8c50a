// Page fetching over the shared HTTP client, and the character set a page
// is decoded with.

#include <optional>
#include <stdexcept>
#include <string>

#include "common/files.h"
#include "common/http_client.h"
#include "common/text.h"
#include "ingest/readers/text_decoding.h"
#include "ingest/web_harvester.h"

namespace zirn {
namespace {

// A meta charset is looked for only in the first 4096 bytes of the body.
constexpr std::size_t META_SCAN_BYTES = 4096;

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// lower_word must already be lowercase; a match that would run past the end is false.
bool ascii_iequals_at(std::string_view text, std::size_t pos, std::string_view lower_word) {
  if (pos + lower_word.size() > text.size()) return false;
  return ascii_lower(text.substr(pos, lower_word.size())) == lower_word;
}

// The value after the first "charset=" that is followed by a character
// other than white space and ";".
std::optional<std::string> header_charset(std::string_view content_type) {
  // Working on code points lets a non-ASCII header byte count as one character during the scan.
  const std::string text = readers::latin1_to_utf8(content_type);  // header bytes are Latin-1
  const std::u32string chars = to_u32(text);
  constexpr std::u32string_view KEY = U"charset=";
  for (std::size_t pos = 0; pos + KEY.size() <= chars.size(); ++pos) {
    bool key = true;
    for (std::size_t idx = 0; idx < KEY.size() && key; ++idx) {
      char32_t c = chars[pos + idx];
      if (c >= U'A' && c <= U'Z') c += 32;
      key = c == KEY[idx];
    }
    if (!key) continue;
    std::size_t end = pos + KEY.size();
    while (end < chars.size() && !is_py_space(chars[end]) && chars[end] != U';') ++end;
    if (end == pos + KEY.size()) continue;
    std::string value = to_utf8(chars.substr(pos + KEY.size(), end - pos - KEY.size()));
    return std::string(strip_chars(value, "\"'"));
  }
  return std::nullopt;
}

bool is_meta_value_byte(char c) { return c != '"' && c != '\'' && c != ';' && c != '>' && !is_ascii_space(c); }

// The value of the last "charset=" inside one "<meta" tag starting at `open`
// (the tag ends at the first ">", or at the end of the scanned bytes).
std::optional<std::string_view> meta_tag_charset(std::string_view head, std::size_t open) {
  // The search starts after "<meta"; a tag with no ">" runs to the end of the scanned head.
  std::size_t end = head.find('>', open + 5);
  if (end == std::string_view::npos) end = head.size();
  constexpr std::string_view KEY = "charset=";
  // Scanning runs backwards from the tag's end, so the last "charset=" in the tag wins. The
  // earliest position checked is open + 6.
  for (std::size_t key = end; key-- > open + 6;) {
    if (key + KEY.size() > end || !ascii_iequals_at(head, key, KEY)) continue;
    std::size_t value = key + KEY.size();
    // One opening quote is skipped. An empty value falls through to an earlier occurrence in the
    // same tag.
    if (value < end && (head[value] == '"' || head[value] == '\'')) ++value;
    std::size_t value_end = value;
    while (value_end < end && is_meta_value_byte(head[value_end])) ++value_end;
    if (value_end > value) return head.substr(value, value_end - value);
  }
  return std::nullopt;
}

// Non-ASCII bytes become U+FFFD, so the charset name is always valid UTF-8.
std::string ascii_with_replacement(std::string_view bytes) {
  std::string out;
  for (char c : bytes) {
    if (static_cast<unsigned char>(c) < 0x80) {
      out.push_back(c);
    } else {
      out += "\xEF\xBF\xBD";
    }
  }
  return out;
}

// Dashes and underscores are ignored, so "UTF-8", "utf_8" and "utf8" all match.
bool is_utf8_name(std::string_view name) {
  std::string key;
  for (char c : ascii_lower(name)) {
    if (c != '-' && c != '_') key.push_back(c);
  }
  return key == "utf8" || key == "u8" || key == "utf" || key == "cp65001";
}

bool setting_on(const std::optional<std::string>& value) {
  if (!value) return false;
  std::string lower = ascii_lower(strip(*value));
  // Only these four words turn the setting on, after trimming and lowering; any other value, or
  // none, leaves it off.
  return lower == "1" || lower == "true" || lower == "yes" || lower == "on";
}

}  // namespace

bool fetch_blocks_private_addresses() { return setting_on(env_var(FETCH_BLOCK_PRIVATE_ENV)); }

FetchResult fetch_url(const std::string& url, const FetchOptions& options) {
  HttpRequest request;
  request.url = url;
  request.user_agent = std::string(_USER_AGENT);
  request.follow_redirects = true;
  request.max_redirects = 10;
  request.timeout_seconds = options.deadline_seconds;
  // The connect timeout and the stall timeout use `timeout`, while the whole request is bounded by
  // the separate deadline.
  request.connect_timeout_seconds = options.timeout;
  // A stall of `timeout` seconds while waiting or reading ends the request.
  request.low_speed_bytes = 1;
  request.low_speed_seconds = options.timeout;
  // One byte over the limit is allowed in, so a body of exactly _MAX_BYTES passes and a larger one
  // is detected.
  request.max_body_bytes = _MAX_BYTES + 1;
  request.block_private_addresses = fetch_blocks_private_addresses();

  HttpResponse response = http_request(request);
  // The size check comes before the error checks, so an oversized response always reports the
  // limit.
  if (response.truncated || response.body.size() > _MAX_BYTES) {
    throw std::invalid_argument("Response exceeds " + std::to_string(_MAX_BYTES / 1'048'576) + " MB limit");
  }
  if (!response.error.empty()) throw FetchError(response.error, response.status, response.address_refused);
  if (response.status < 200 || response.status >= 300) {
    // For example, a missing page gives "HTTP Error 404: Not Found".
    throw FetchError("HTTP Error " + std::to_string(response.status) + ": " + response.reason, response.status);
  }
  FetchResult result;
  result.body = std::move(response.body);
  result.content_type = response.header("Content-Type");
  // When the client reports no effective address, the requested one is used.
  result.final_url = response.effective_url.empty() ? url : response.effective_url;
  return result;
}

// A charset in the header wins over one in a meta tag; with neither, "utf-8" is assumed.
std::string _detect_encoding(std::string_view content_type, std::string_view html_bytes) {
  if (!content_type.empty()) {
    if (std::optional<std::string> charset = header_charset(content_type)) return *charset;
  }
  std::string_view head = html_bytes.substr(0, META_SCAN_BYTES);
  for (std::size_t open = 0; open + 5 <= head.size(); ++open) {
    // Finds "<meta" case-insensitively; the first such tag that has a charset value decides.
    if (head[open] != '<' || !ascii_iequals_at(head, open + 1, "meta")) continue;
    if (std::optional<std::string_view> value = meta_tag_charset(head, open)) return ascii_with_replacement(*value);
  }
  return "utf-8";
}

std::string decode_page(std::string_view html_bytes, std::string_view content_type) {
  const std::string encoding = _detect_encoding(content_type, html_bytes);
  if (!is_utf8_name(encoding)) {
    // UTF-8 names skip decoding. A charset that decode_charset cannot handle falls back to
    // repairing the raw bytes as UTF-8.
    if (std::optional<std::string> decoded = readers::decode_charset(html_bytes, encoding)) {
      return repair_utf8(*decoded);
    }
  }
  return repair_utf8(html_bytes);
}

}  // namespace zirn
