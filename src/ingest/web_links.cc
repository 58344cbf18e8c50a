// Same-host links of an HTML page.

#include <algorithm>
#include <array>
#include <set>
#include <stdexcept>
#include <string>

#include "common/text.h"
#include "ingest/web_harvester.h"
#include "ingest/web_html_tokenizer.h"
#include "ingest/web_url.h"

namespace zirn {
namespace {

constexpr std::array<std::string_view, 5> SKIPPED_LINK_PREFIXES = {"mailto:", "tel:", "javascript:", "#", "data:"};

class LinkExtractor : public HtmlTokenizer {
 public:
  std::vector<std::string> links;  // raw href values in document order

 protected:
  void handle_starttag(const std::string& tag, const Attributes& attrs) override {
    if (tag != "a") return;
    for (const auto& [name, value] : attrs) {
      if (name == "href" && value && !value->empty()) links.push_back(*value);
    }
  }
};

bool has_skipped_prefix(std::string_view link) {
  return std::any_of(SKIPPED_LINK_PREFIXES.begin(), SKIPPED_LINK_PREFIXES.end(),
                     [&](std::string_view prefix) { return link.substr(0, prefix.size()) == prefix; });
}

// The link as an absolute same-host http(s) address without fragment, or ""
// when it is dropped.
std::string accept_link(const std::string& link, const std::string& base_url, const std::string& base_host) {
  if (has_skipped_prefix(link)) return "";
  UrlParts parts;
  try {
    parts = url_parse(url_join(base_url, link));
  } catch (const std::invalid_argument&) {
    return "";  // one unparsable link costs only itself
  }
  if (to_lower(parts.netloc) != base_host) return "";
  if (parts.scheme != "http" && parts.scheme != "https") return "";
  parts.fragment.clear();
  return url_unparse(parts);
}

}  // namespace

std::vector<std::string> extract_links(std::string_view html_bytes, const std::string& base_url,
                                       std::string_view content_type) {
  const std::string decoded = decode_page(html_bytes, content_type);
  LinkExtractor extractor;
  try {
    extractor.feed(decoded);
  } catch (const std::exception&) {
    // Broken markup: keep the links found before it.
  }
  const std::string base_host = to_lower(url_parse(base_url).netloc);
  std::set<std::string> unique;
  for (const std::string& link : extractor.links) {
    std::string accepted = accept_link(link, base_url, base_host);
    if (!accepted.empty()) unique.insert(std::move(accepted));
  }
  return {unique.begin(), unique.end()};
}

}  // namespace zirn
