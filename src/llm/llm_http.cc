#include "llm/llm_http.h"

#include <exception>
#include <optional>

#include "common/text.h"

namespace zirn {
namespace {

// libcurl reports a failed connect (refused, unreachable, connect time-out,
// unresolvable host) with one of these texts, and only before any reply.
bool looks_like_connect_failure(const HttpResponse& response) {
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
    state.accepted = accept_status(status);
  };
  request.on_body = [&](std::string_view piece) {
    if (!state.accepted) state.accepted = accept_status(state.result.status);
    if (!*state.accepted) return take_error_body(state, piece);
    state.result.lines_read = true;
    if (state.splitter.feed(piece, on_each_line)) return true;
    if (state.result.failure.empty() && !state.result.stopped) {
      state.result.failure = "reply line longer than " + std::to_string(MAX_REPLY_LINE_BYTES) + " bytes";
    }
    return false;
  };
  const HttpResponse response = http_request(request);
  LineReadResult& result = state.result;
  if (result.status == 0) result.status = response.status;
  if (!result.failure.empty() || result.stopped) return result;
  const bool error_body_full = result.error_body.size() >= MAX_ERROR_BODY_BYTES;
  if (!response.error.empty() && !response.stopped_by_consumer && !error_body_full) {
    result.transport_error = response.error;
    result.connect_failed = looks_like_connect_failure(response);
    return result;
  }
  if (state.accepted.value_or(accept_status(result.status))) {
    result.lines_read = true;
    state.splitter.finish(on_each_line);
  }
  return result;
}

bool PieceSink::operator()(std::string_view piece) {
  if (stopped_) return false;
  try {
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
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool sse_data(std::string_view line, std::string_view& data) {
  constexpr std::string_view kPrefix = "data:";
  if (line.substr(0, kPrefix.size()) != kPrefix) return false;
  data = line.substr(kPrefix.size());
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

}  // namespace

// The user part ends at the address's last '@': a password may hold an
// unescaped '/', '?' or '#', so no earlier end is safe to show. A path or
// query holding '@' is hidden with it, which shows less, never a secret.
std::string url_userinfo(std::string_view url) {
  const std::size_t start = authority_start(url);
  const std::size_t at = url.rfind('@');
  if (at == std::string_view::npos || at < start) return "";
  return std::string(url.substr(start, at - start));
}

std::string url_without_userinfo(std::string_view url) {
  const std::string userinfo = url_userinfo(url);
  if (userinfo.empty()) return std::string(url);
  const std::size_t start = authority_start(url);
  return std::string(url.substr(0, start)) + std::string(url.substr(start + userinfo.size() + 1));
}

std::string scrub_url_credentials(std::string_view text, std::string_view url) {
  const std::string userinfo = url_userinfo(url);
  if (userinfo.empty()) return std::string(text);
  std::string out = replace_all(text, userinfo + "@", "");
  return replace_all(out, userinfo, "[redacted]");
}

bool is_http_url(std::string_view url) {
  const std::string lower = ascii_lower(url.substr(0, 8));
  return lower.rfind("http://", 0) == 0 || lower.rfind("https://", 0) == 0;
}

}  // namespace zirn
