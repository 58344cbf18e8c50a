/*
 * Parses the head of an HTTP/1.x request from raw bytes and scans chunked bodies. head_end finds
 * where the head stops. parse_head splits the head into CRLF lines, reads the request line and the
 * framing-related fields, and records the first problem as a refusal status. head_for_library
 * rewrites the head without Expect fields and, when asked, without the framing fields, and
 * head_fields lists the fields. ChunkedScanner consumes a chunked body byte by byte, counts what
 * it used and refuses oversized totals, so the caller can find where the body ends in a buffer.
 */
#include "common/http_head.h"

#include <algorithm>
#include <vector>

namespace zirn::http {
namespace {

constexpr std::string_view CRLF = "\r\n";

char lower(char byte) { return byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte - 'A' + 'a') : byte; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Lines of the head, without their CRLF; the request line first.
std::vector<std::string_view> head_lines(std::string_view head) {
  std::vector<std::string_view> lines;
  while (!head.empty()) {
    std::size_t end = head.find(CRLF);
    if (end == std::string_view::npos) end = head.size();
    if (end > 0) lines.push_back(head.substr(0, end));
    head.remove_prefix(std::min(head.size(), end + CRLF.size()));
  }
  return lines;
}

// At most 19 digits: the largest, 9999999999999999999, still fits in 64 bits, so the loop cannot
// overflow. Signs, spaces and an empty value are rejected.
std::optional<std::uint64_t> parse_length(std::string_view text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (char digit : text) {
    if (digit < '0' || digit > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(digit - '0');
  }
  return value;
}

int hex_digit(char byte) {
  if (byte >= '0' && byte <= '9') return byte - '0';
  if (byte >= 'a' && byte <= 'f') return byte - 'a' + 10;
  if (byte >= 'A' && byte <= 'F') return byte - 'A' + 10;
  return -1;
}

// Only the first refusal is kept; later problems never overwrite its status or text.
void refuse(RequestHead& head, int status, std::string why) {
  if (head.refusal_status != 0) return;
  head.refusal_status = status;
  head.refusal = std::move(why);
}

// The method ends at the first space, the version starts after the last, and the target is
// everything between. Example: "GET /x HTTP/1.1" splits at spaces 3 and 6 into "GET", "/x" and
// "HTTP/1.1".
void read_request_line(std::string_view line, RequestHead& head, std::size_t max_target_bytes) {
  const std::size_t first = line.find(' ');
  const std::size_t last = line.rfind(' ');
  if (first == std::string_view::npos || first == last) return refuse(head, 400, "Malformed request line");
  head.method = std::string(line.substr(0, first));
  head.target = std::string(line.substr(first + 1, last - first - 1));
  const std::string_view version = line.substr(last + 1);
  // The target length is checked before the version, so an overlong target gets 414 even when the
  // version is also bad.
  if (head.target.size() > max_target_bytes) return refuse(head, 414, "Request URI too long");
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return refuse(head, 400, "Unsupported HTTP version");
  // HTTP/1.0 starts without keep-alive. A later Connection: keep-alive field can turn it back on,
  // because fields are read after this line.
  if (version == "HTTP/1.0") head.keep_alive = false;
}

void read_header(std::string_view name, std::string_view value, RequestHead& head, bool& has_length,
                 bool& has_encoding) {
  if (iequals(name, "Content-Length")) {
    std::optional<std::uint64_t> length = parse_length(value);
    // Repeated Content-Length fields are allowed only when they agree; a different value is
    // refused with 400.
    if (!length || (has_length && *length != head.content_length)) return refuse(head, 400, "Bad Content-Length");
    has_length = true;
    head.content_length = *length;
  } else if (iequals(name, "Transfer-Encoding")) {
    // Only the exact value "chunked" is accepted, so a list such as "gzip, chunked" gets 501.
    if (!iequals(value, "chunked")) return refuse(head, 501, "Only chunked transfer encoding is supported");
    has_encoding = true;
  } else if (iequals(name, "Expect")) {
    if (iequals(value, "100-continue")) head.expects_continue = true;
  } else if (iequals(name, "Connection")) {
    if (iequals(value, "close")) head.keep_alive = false;
    if (iequals(value, "keep-alive")) head.keep_alive = true;
  }
}

}  // namespace

// Returns the offset just past the blank line, which is the head's length including its final CRLF
// CRLF. nullopt means more bytes are needed.
std::optional<std::size_t> head_end(std::string_view buffer) {
  std::size_t end = buffer.find("\r\n\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  return end + 4;
}

RequestHead parse_head(std::string_view head, std::size_t max_target_bytes) {
  RequestHead parsed;
  std::vector<std::string_view> lines = head_lines(head);
  if (lines.empty()) {
    refuse(parsed, 400, "Empty request");
    return parsed;
  }
  read_request_line(lines.front(), parsed, max_target_bytes);
  bool has_length = false;
  bool has_encoding = false;
  // Fields are still read after a refusal, but refuse keeps only the first reason.
  for (std::size_t idx = 1; idx < lines.size(); ++idx) {
    const std::size_t colon = lines[idx].find(':');
    if (colon == std::string_view::npos || colon == 0) {
      refuse(parsed, 400, "Malformed header line");
      continue;
    }
    read_header(trim(lines[idx].substr(0, colon)), trim(lines[idx].substr(colon + 1)), parsed, has_length,
                has_encoding);
  }
  // Both framings at once is how requests are smuggled past proxies.
  if (has_length && has_encoding) refuse(parsed, 400, "Both Content-Length and Transfer-Encoding");
  // framed records whether the client declared any body framing. A Content-Length of 0 counts as
  // framed but leaves body at its default kind.
  parsed.framed = has_length || has_encoding;
  if (has_encoding) {
    parsed.body = BodyKind::chunked;
  } else if (has_length && parsed.content_length > 0) {
    parsed.body = BodyKind::length;
  }
  return parsed;
}

// Copies the head line by line, dropping Expect fields, and dropping framing fields when the body
// is handled elsewhere. "Content-Length: 0" is then added whenever no framing remains, so the
// receiver expects no body.
std::string head_for_library(std::string_view head, const RequestHead& parsed, bool body_elsewhere) {
  std::string out;
  out.reserve(head.size() + 24);
  bool first = true;
  for (std::string_view line : head_lines(head)) {
    if (!first) {
      const std::size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        const std::string_view name = trim(line.substr(0, colon));
        // The 100-continue request is already recorded in expects_continue by parse_head.
        if (iequals(name, "Expect")) continue;
        if (body_elsewhere && (iequals(name, "Content-Length") || iequals(name, "Transfer-Encoding"))) continue;
      }
    }
    first = false;
    out.append(line).append(CRLF);
  }
  if (!parsed.framed || body_elsewhere) out.append("Content-Length: 0\r\n");
  out.append(CRLF);
  return out;
}

// Unlike parse_head, this skips lines without a colon silently.
std::vector<std::pair<std::string, std::string>> head_fields(std::string_view head) {
  std::vector<std::pair<std::string, std::string>> fields;
  bool first = true;
  for (std::string_view line : head_lines(head)) {
    if (first) {
      first = false;
      continue;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    fields.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  }
  return fields;
}

// Stops at the first state other than more and consumes no further bytes, so consumed_ marks where
// the body ended in the input, such as where the next request begins.
ChunkedScanner::State ChunkedScanner::feed(std::string_view bytes) {
  for (char byte : bytes) {
    if (state_ != State::more) return state_;
    ++consumed_;
    state_ = step_byte(byte);
  }
  return state_;
}

ChunkedScanner::State ChunkedScanner::step_byte(char byte) {
  switch (step_) {
    case Step::size: {
      const int digit = hex_digit(byte);
      if (digit >= 0) {
        // At most 15 hex digits, so chunk_size_ stays below 2^60 and cannot overflow.
        if (++size_digits_ > 15) return State::bad;
        chunk_size_ = chunk_size_ * 16 + static_cast<std::uint64_t>(digit);
        return State::more;
      }
      if (size_digits_ == 0) return State::bad;
      // After the size, an extension is skipped up to its CR; its contents are not checked.
      if (byte == ';' || byte == ' ' || byte == '\t') {
        step_ = Step::size_extension;
        return State::more;
      }
      if (byte != '\r') return State::bad;
      step_ = Step::size_lf;
      return State::more;
    }
    case Step::size_extension:
      if (byte == '\r') step_ = Step::size_lf;
      return State::more;
    case Step::size_lf:
      if (byte != '\n') return State::bad;
      if (chunk_size_ == 0) {
        step_ = Step::trailer_start;
        return State::more;
      }
      // The running total is checked when the size line ends, before any of that chunk's data, so
      // an oversized chunk is refused up front.
      body_bytes_ += chunk_size_;
      if (body_bytes_ > max_body_bytes_) return State::too_large;
      chunk_left_ = chunk_size_;
      chunk_size_ = 0;
      size_digits_ = 0;
      step_ = Step::data;
      return State::more;
    // chunk_left_ is at least 1 here, because a zero size goes to the trailer steps instead.
    case Step::data:
      if (--chunk_left_ == 0) step_ = Step::data_cr;
      return State::more;
    case Step::data_cr:
      if (byte != '\r') return State::bad;
      step_ = Step::data_lf;
      return State::more;
    case Step::data_lf:
      if (byte != '\n') return State::bad;
      step_ = Step::size;
      return State::more;
    case Step::trailer_start:
      // An empty line ends the body; anything else is a trailer field.
      if (byte == '\r') {
        step_ = Step::final_lf;
        return State::more;
      }
      step_ = Step::trailer;
      return State::more;
    // Trailer field contents are skipped; only their CRLF framing is checked.
    case Step::trailer:
      if (byte == '\r') step_ = Step::trailer_lf;
      return State::more;
    case Step::trailer_lf:
      if (byte != '\n') return State::bad;
      step_ = Step::trailer_start;
      return State::more;
    case Step::final_lf:
      return byte == '\n' ? State::done : State::bad;
  }
  return State::bad;
}

}  // namespace zirn::http
