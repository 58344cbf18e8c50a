#pragma once
// What the connection intake needs to know of an HTTP/1.x request before it
// hands the request to a worker: where the head ends, how long the body is,
// and whether it is complete. The full parse (request line, every header,
// the body itself) stays with the HTTP library.
//
// Pure functions and a small state machine; thread-compatible.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zirn::http {

// Offset just past the blank line that ends the head ("\r\n\r\n"), or
// nullopt while the head is incomplete.
std::optional<std::size_t> head_end(std::string_view buffer);

enum class BodyKind { none, length, chunked };

struct RequestHead {
  std::string method;
  std::string target;
  BodyKind body = BodyKind::none;
  std::uint64_t content_length = 0;  // when body == length
  bool framed = false;               // a Content-Length or Transfer-Encoding header was sent
  bool expects_continue = false;     // "Expect: 100-continue"
  bool keep_alive = true;            // false for "Connection: close" and plain HTTP/1.0
  // Set when the head can't be served: the status (400, 414, 501) and why.
  int refusal_status = 0;
  std::string refusal;
};

// Reads the request line and the headers that frame the body. A missing
// Content-Length on a request without Transfer-Encoding means no body (what
// `curl -X POST URL` sends), never "read until the client closes".
RequestHead parse_head(std::string_view head, std::size_t max_target_bytes);

// The head as the library should see it: "Expect: 100-continue" removed
// (the intake answers it), and "Content-Length: 0" added when the request
// declares no body, so nothing waits for bytes that will never come. With
// `body_elsewhere` (a body the intake kept in a file) the body's framing
// headers go and the library sees "Content-Length: 0".
std::string head_for_library(std::string_view head, const RequestHead& parsed, bool body_elsewhere = false);

// The header fields of a whole head, in order (the request line skipped;
// names as sent, values trimmed).
std::vector<std::pair<std::string, std::string>> head_fields(std::string_view head);

// Follows a chunked body as its bytes arrive, to find where it ends.
class ChunkedScanner {
 public:
  enum class State { more, done, bad, too_large };

  explicit ChunkedScanner(std::uint64_t max_body_bytes) : max_body_bytes_(max_body_bytes) {}
  // Feeds the next bytes of the body. After `done`, consumed() is the length
  // of the body (trailers included); bytes past it belong to the next request.
  State feed(std::string_view bytes);
  std::size_t consumed() const { return consumed_; }

 private:
  enum class Step { size, size_extension, size_lf, data, data_cr, data_lf, trailer_start, trailer, trailer_lf,
                    final_lf };
  State step_byte(char byte);

  std::uint64_t max_body_bytes_;
  std::uint64_t body_bytes_ = 0;   // decoded bytes so far
  std::uint64_t chunk_left_ = 0;   // of the current chunk
  std::uint64_t chunk_size_ = 0;   // being read
  int size_digits_ = 0;
  Step step_ = Step::size;
  State state_ = State::more;
  std::size_t consumed_ = 0;
};

}  // namespace zirn::http
