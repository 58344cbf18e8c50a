/*
 * HTTP helpers shared by the LLM clients: a line reader over a streaming request, a sink wrapper
 * that keeps a thrown exception, compact request JSON, SSE data extraction, and scrubbing of keys
 * and URL credentials from texts. read_reply_lines installs its own header and body callbacks. It
 * judges the status once per reply, then either splits an accepted body into lines for the caller
 * or keeps a bounded prefix of a refused body. The URL functions share authority_start and
 * url_userinfo, so stripping and scrubbing agree on where the user part lies.
 */
#include "llm/llm_http.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <optional>

#include "common/text.h"

namespace zirn {
namespace {

// libcurl reports a failed connect (refused, unreachable, connect time-out,
// unresolvable host) with one of these texts, and only before any reply.
bool looks_like_connect_failure(const HttpResponse& response) {
  // Only a failure with no reply status qualifies. The markers are matched case-insensitively
  // against the client's error text.
  if (response.status != 0 || response.error.empty()) return false;
  const std::string lower = ascii_lower(response.error);
  for (std::string_view marker : {"failed to connect", "couldn't connect", "could not connect", "could not resolve",
                                   "couldn't resolve", "connection refused", "connection timed out"}) {
    if (lower.find(marker) != std::string::npos) return true;
  }
  return false;
}

struct ReadState {
  std::optional<bool> accepted;  // decided at the first header/body event
  LineReadResult result;
  LineSplitter splitter{MAX_REPLY_LINE_BYTES};
};

bool deliver_line(ReadState& state, const std::function<bool(std::string_view)>& on_line,
                  std::string_view line) {
  try {
    // Invalid UTF-8 is repaired before the consumer sees it. A false return records a stop. An
    // exception becomes the failure text and also ends reading.
    const bool keep_reading = is_valid_utf8(line) ? on_line(line) : on_line(repair_utf8(line));
    if (!keep_reading) state.result.stopped = true;
    return keep_reading;
  } catch (const std::exception& error) {
    state.result.failure = error.what();
  } catch (...) {
    state.result.failure = "unknown failure while reading the reply";
  }
  return false;
}

bool take_error_body(ReadState& state, std::string_view piece) {
  std::string& body = state.result.error_body;
  // Keeps at most MAX_ERROR_BODY_BYTES in total and returns false, ending the transfer, once that
  // many are held. body never grows past the limit, so room is never negative.
  const std::size_t room = MAX_ERROR_BODY_BYTES - body.size();
  body.append(piece.substr(0, room));
  return body.size() < MAX_ERROR_BODY_BYTES;
}

}  // namespace

LineReadResult read_reply_lines(HttpRequest request, const std::function<bool(int status)>& accept_status,
                                const std::function<bool(std::string_view line)>& on_line) {
  ReadState state;
  auto on_each_line = [&](std::string_view line) { return deliver_line(state, on_line, line); };
  request.on_headers = [&](int status, const HttpHeaders&) {
    state.result.status = status;
    // The status is judged once, when headers arrive. If no header event came, the first body
    // piece judges it.
    state.accepted = accept_status(status);
  };
  request.on_body = [&](std::string_view piece) {
    if (!state.accepted) state.accepted = accept_status(state.result.status);
    if (!*state.accepted) return take_error_body(state, piece);
    state.result.lines_read = true;
    // When feed returns false and the consumer recorded neither a stop nor a failure, the cause is
    // reported as an overlong line.
    if (state.splitter.feed(piece, on_each_line)) return true;
    if (state.result.failure.empty() && !state.result.stopped) {
      state.result.failure = "reply line longer than " + std::to_string(MAX_REPLY_LINE_BYTES) + " bytes";
    }
    return false;
  };
  const HttpResponse response = http_request(request);
  LineReadResult& result = state.result;
  if (result.status == 0) result.status = response.status;
  // A consumer stop or failure is reported as it is, ahead of any client error left by the aborted
  // transfer.
  if (!result.failure.empty() || result.stopped) return result;
  // When take_error_body ended the transfer because the error body was full, the resulting client
  // error is not reported as a transport error.
  const bool error_body_full = result.error_body.size() >= MAX_ERROR_BODY_BYTES;
  if (!response.error.empty() && !response.stopped_by_consumer && !error_body_full) {
    result.transport_error = response.error;
    result.connect_failed = looks_like_connect_failure(response);
    return result;
  }
  // Flushes the last unterminated line. If no body event decided acceptance, the final status
  // decides it, so an empty accepted reply still sets lines_read.
  if (state.accepted.value_or(accept_status(result.status))) {
    result.lines_read = true;
    state.splitter.finish(on_each_line);
  }
  return result;
}

bool PieceSink::operator()(std::string_view piece) {
  if (stopped_) return false;
  try {
    // Once the wrapped sink returns false or throws, this wrapper returns false for every later
    // piece. A thrown exception is kept for rethrow_if_thrown.
    if (sink_(piece)) return true;
  } catch (...) {
    thrown_ = std::current_exception();
  }
  stopped_ = true;
  return false;
}

void PieceSink::rethrow_if_thrown() const {
  if (thrown_) std::rethrow_exception(thrown_);
}

std::string wire_json(const Json& value) {
  // Compact output with non-ASCII text kept as it is. Invalid UTF-8 is replaced rather than making
  // the dump throw.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool sse_data(std::string_view line, std::string_view& data) {
  constexpr std::string_view kPrefix = "data:";
  if (line.substr(0, kPrefix.size()) != kPrefix) return false;
  data = line.substr(kPrefix.size());
  // One space after "data:" is dropped, so "data: x" and "data:x" both give "x". Further spaces
  // stay.
  if (!data.empty() && data.front() == ' ') data.remove_prefix(1);
  return true;
}

std::string scrub_secret(std::string_view text, std::string_view secret) {
  if (secret.empty()) return std::string(text);
  return replace_all(text, secret, "[redacted]");
}

namespace {

// Where the authority begins: after "<scheme>://", or at the start of an
// address without one ("user:pass@host:port").
std::size_t authority_start(std::string_view url) {
  const std::optional<std::string_view> scheme = url_scheme(url);
  return scheme ? scheme->size() + 3 : 0;
}

// Whether `authority` is a plain "host[:port]": a name or IPv4 address, or a
// bracketed IPv6 one, and a port of digits.
bool plain_host_port(std::string_view authority) {
  std::string_view port;
  if (authority.starts_with("[")) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    const std::string_view rest = authority.substr(close + 1);
    if (rest.empty()) return true;
    if (!rest.starts_with(":")) return false;
    port = rest.substr(1);
  } else {
    const std::size_t colon = authority.find(':');
    const std::string_view host = authority.substr(0, colon);
    const auto host_char = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_'; };
    if (host.empty() || !std::all_of(host.begin(), host.end(), host_char)) return false;
    if (colon == std::string_view::npos) return true;
    port = authority.substr(colon + 1);
  }
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // A port is one to five digits. Its numeric range is not checked here.
  return !port.empty() && port.size() <= 5 && std::all_of(port.begin(), port.end(), digit);
}

}  // namespace

// The user part lies in the authority, up to its last '@': an '@' after a
// plain "host[:port]" is the path's, query's or fragment's. When what comes
// before the first '/', '?' or '#' is no plain authority, a password may
// hold those unescaped, so the user part ends at the address's last '@':
// that shows less, never a secret.
std::string url_userinfo(std::string_view url) {
  const std::size_t start = authority_start(url);
  if (start > url.size()) return "";
  const std::size_t end = url.find_first_of("/?#", start);
  const std::string_view authority = url.substr(start, end == std::string_view::npos ? url.npos : end - start);
  // The last '@' of the authority ends the user part, so a password holding '@' stays whole.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    return std::string(authority.substr(0, at));
  }
  if (plain_host_port(authority)) return "";
  const std::size_t at = url.rfind('@');
  // An '@' found before the authority start belongs to no user part.
  if (at == std::string_view::npos || at < start) return "";
  return std::string(url.substr(start, at - start));
}

std::string url_without_userinfo(std::string_view url) {
  const std::string userinfo = url_userinfo(url);
  if (userinfo.empty()) return std::string(url);
  const std::size_t start = authority_start(url);
  return std::string(url.substr(0, start)) + std::string(url.substr(start + userinfo.size() + 1));
}

std::string url_without_userinfo_query_fragment(std::string_view url) {
  std::string rest = url_without_userinfo(url);
  const std::size_t start = std::min(authority_start(rest), rest.size());
  const std::size_t end = rest.find_first_of("?#", start);
  if (end != std::string::npos) rest.erase(end);
  return rest;
}

std::string scrub_url_credentials(std::string_view text, std::string_view url) {
  const std::string userinfo = url_userinfo(url);
  if (userinfo.empty()) return std::string(text);
  // The "userinfo@" form is removed first, so an echoed URL loses its credentials outright. Any
  // bare occurrence left over is redacted.
  std::string out = replace_all(text, userinfo + "@", "");
  return replace_all(out, userinfo, "[redacted]");
}

bool is_http_url(std::string_view url) {
  const std::string lower = ascii_lower(url.substr(0, 8));
  return lower.rfind("http://", 0) == 0 || lower.rfind("https://", 0) == 0;
}

}  // namespace zirn
