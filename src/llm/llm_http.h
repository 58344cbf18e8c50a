#pragma once
// HTTP plumbing shared by the backends: bounded line-by-line reading of a
// reply, server-sent-event data lines, and scrubbing of secrets from texts.

#include <cstddef>
#include <exception>
#include <functional>
#include <string>
#include <string_view>

#include "common/http_client.h"
#include "common/json.h"

namespace zirn {

// Longest reply line (NDJSON record or SSE line) a backend accepts.
inline constexpr std::size_t MAX_REPLY_LINE_BYTES = 4u << 20;
// Most of an error reply's body that is read.
inline constexpr std::size_t MAX_ERROR_BODY_BYTES = 64u << 10;
// Most of a whole (non-streamed) reply that is read.
inline constexpr std::size_t MAX_WHOLE_REPLY_BYTES = 16u << 20;

struct LineReadResult {
  int status = 0;               // 0 when no reply arrived
  bool lines_read = false;      // the status was accepted and the body read as lines
  std::string error_body;       // body of a refused status, at most MAX_ERROR_BODY_BYTES
  std::string failure;          // a line handler's failure, or an over-long line
  std::string transport_error;  // the HTTP client's error text
  bool connect_failed = false;  // no connection could be made
  bool stopped = false;         // a line handler asked to stop

  // Any failure while sending or reading (a refused status is not one).
  bool failed() const { return !failure.empty() || !transport_error.empty(); }
  std::string failure_text() const { return failure.empty() ? transport_error : failure; }
};

// Sends `request` (its on_body/on_headers are replaced) and, when
// `accept_status(status)` is true, hands each line of the body to `on_line`
// as it arrives. `on_line` returns false to stop reading (the connection is
// closed); an exception it throws becomes `failure` and stops reading. A line
// that is not valid UTF-8 is repaired before it is handed over. Other
// statuses read at most MAX_ERROR_BODY_BYTES into `error_body`.
// Never throws.
LineReadResult read_reply_lines(HttpRequest request, const std::function<bool(int status)>& accept_status,
                                const std::function<bool(std::string_view line)>& on_line);

// Hands stream pieces to a consumer's sink and keeps what the consumer did:
// asked to stop, or threw. A consumer's exception is not a reply failure: it
// is kept here and rethrown to the consumer's caller by rethrow_if_thrown().
class PieceSink {
 public:
  explicit PieceSink(const std::function<bool(std::string_view piece)>& sink) : sink_(sink) {}
  // False when the consumer wants no more pieces (or threw).
  bool operator()(std::string_view piece);
  bool stopped() const { return stopped_; }
  void rethrow_if_thrown() const;

 private:
  const std::function<bool(std::string_view)>& sink_;
  bool stopped_ = false;
  std::exception_ptr thrown_;
};

// JSON text for a request body; invalid UTF-8 in strings is replaced, never thrown on.
std::string wire_json(const Json& value);

// The payload of an SSE "data:" line (one leading blank removed); false for
// any other line (event names, comments, blank lines).
bool sse_data(std::string_view line, std::string_view& data);

// `text` with every occurrence of `secret` replaced by "[redacted]"; an empty
// secret changes nothing.
std::string scrub_secret(std::string_view text, std::string_view secret);

// The "user:pass" part of a URL: from the start of its authority (after
// "<scheme>://", or the address's start without one) to the authority's
// last '@' (to the address's last '@' when no plain "host[:port]" ends the
// authority: a password may hold '/', '?' or '#'); empty when there is none.
std::string url_userinfo(std::string_view url);
// `url` without that user part ("https://u:p@host/x" -> "https://host/x",
// "u:p@host:1" -> "host:1"); unchanged when it has none.
std::string url_without_userinfo(std::string_view url);
// `url` without its user part, query and fragment: what is left names the
// server and the path ("https://u:p@host/x?key=k#f" -> "https://host/x").
std::string url_without_userinfo_query_fragment(std::string_view url);
// `text` with `url`'s credentials removed ("user:pass@" and the bare pair).
std::string scrub_url_credentials(std::string_view text, std::string_view url);

// True when `url` begins with "http://" or "https://" (any letter case).
bool is_http_url(std::string_view url);

}  // namespace zirn
