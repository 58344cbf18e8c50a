/*
 * Carries reader requests and replies over a socket as frames: an 8-byte little-endian length,
 * then a payload of 64-bit little-endian numbers and length-prefixed strings that opens with a
 * mark naming its kind. Senders build the payload and frame it, and may pass one descriptor along
 * with the frame's first bytes. Receivers call receive_frame, which reads the header and then the
 * payload through receive_exactly. Before each recvmsg, wait_readable polls in slices, so a
 * deadline or cancel token can end the wait. send_reply writes the same layout that decode_reply
 * parses, so a change to one needs the same change to the other.
 */
#include "ingest/reader_wire.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zirn::reader_wire {
namespace {

// The header is the payload's length, not counting these 8 bytes.
constexpr std::size_t HEADER_BYTES = 8;
// A payload whose first string is not the expected mark is rejected, so a request is never taken
// for a reply.
constexpr std::string_view REQUEST_MARK = "zirn-read-request-1";
constexpr std::string_view REPLY_MARK = "zirn-read-reply-1";
// Slices of a wait that looks at a cancel token between them.
constexpr int CANCEL_SLICE_MS = 200;

// Writes the lowest byte first; 300 becomes 2C 01 followed by six zero bytes.
void put_number(std::string& out, std::uint64_t value) {
  for (int byte = 0; byte < 8; ++byte) out.push_back(static_cast<char>((value >> (8 * byte)) & 0xFF));
}

// No terminator is written: "ab" takes 10 bytes, an 8-byte length of 2 and then the two
// characters.
void put_string(std::string& out, std::string_view value) {
  put_number(out, value.size());
  out.append(value);
}

// Reads fields in order; any read past the end fails every later one.
class FieldReader {
 public:
  explicit FieldReader(std::string_view data) : data_(data) {}

  std::optional<std::uint64_t> number() {
    // A failure empties the view, so every later field also fails and a single check at the end
    // catches a short payload.
    if (data_.size() < 8) return fail<std::uint64_t>();
    std::uint64_t value = 0;
    for (int byte = 0; byte < 8; ++byte) {
      value |= static_cast<std::uint64_t>(static_cast<unsigned char>(data_[static_cast<std::size_t>(byte)]))
               << (8 * byte);
    }
    data_.remove_prefix(8);
    return value;
  }

  std::optional<std::string> string() {
    const std::optional<std::uint64_t> size = number();
    // A length larger than the bytes left fails instead of truncating; this check also keeps the
    // cast below in range.
    if (!size || *size > data_.size()) return fail<std::string>();
    std::string value(data_.substr(0, static_cast<std::size_t>(*size)));
    data_.remove_prefix(static_cast<std::size_t>(*size));
    return value;
  }

  bool at_end() const { return data_.empty(); }
  std::size_t left() const { return data_.size(); }
  // Clamped, so skipping past the end leaves the reader empty and the next read fails.
  void skip(std::size_t bytes) { data_.remove_prefix(std::min(bytes, data_.size())); }

 private:
  template <typename T>
  std::optional<T> fail() {
    data_ = {};
    return std::nullopt;
  }
  std::string_view data_;
};

std::string framed(std::string_view payload) {
  std::string frame;
  frame.reserve(HEADER_BYTES + payload.size());
  put_number(frame, payload.size());
  frame.append(payload);
  return frame;
}

bool send_all(int socket, const char* data, std::size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that would end the
    // process; partial sends loop until all bytes are out.
    const ssize_t sent = ::send(socket, data, size, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

// Milliseconds to wait now: -1 for ever, 0 when the deadline has passed.
int wait_ms(const ReceiveLimits& limits) {
  using Clock = std::chrono::steady_clock;
  int wait = -1;
  if (limits.deadline != Clock::time_point::max()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limits.deadline - Clock::now()).count();
    // A passed deadline gives 0; a far one is capped at 2^30 ms so it fits poll's int.
    wait = static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
  }
  // With a cancel token the wait never exceeds one slice: 1500 ms left gives 200, so a cancel is
  // seen within 200 ms.
  if (limits.cancel != nullptr) wait = wait < 0 ? CANCEL_SLICE_MS : std::min(wait, CANCEL_SLICE_MS);
  return wait;
}

// Waits until `socket` has something to read; frame when it has.
Received wait_readable(int socket, const ReceiveLimits& limits) {
  for (;;) {
    if (limits.cancel != nullptr && limits.cancel->cancelled()) return Received::cancelled;
    const int wait = wait_ms(limits);
    if (wait == 0 && limits.deadline != std::chrono::steady_clock::time_point::max()) {
      // One look without waiting: an answer already there still counts.
      pollfd ready{socket, POLLIN, 0};
      return ::poll(&ready, 1, 0) > 0 ? Received::frame : Received::timed_out;
    }
    pollfd ready{socket, POLLIN, 0};
    // A timed-out slice or EINTR loops back to recheck cancel and deadline. A hang-up also counts
    // as readable, and the recvmsg that follows returns 0, which is reported as closed.
    const int got = ::poll(&ready, 1, wait);
    if (got > 0) return Received::frame;
    if (got < 0 && errno != EINTR) return Received::failed;
  }
}

// Receives up to `size` bytes into `out`, taking a descriptor that comes
// with them. 0 bytes: the peer closed.
ssize_t receive_some(int socket, char* out, std::size_t size, UniqueFd* fd) {
  iovec part{out, size};
  // There is room for one descriptor only.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t got;
  do {
    // MSG_CMSG_CLOEXEC keeps a received descriptor out of any program this process later execs.
    got = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
  } while (got < 0 && errno == EINTR);
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
    const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t index = 0; index < count; ++index) {
      int received = -1;
      std::memcpy(&received, CMSG_DATA(header) + index * sizeof(int), sizeof(int));
      // Only the first descriptor is kept, and only if the caller asked for one and holds none
      // yet; every other descriptor is closed so none leaks.
      if (fd != nullptr && fd->get() < 0) {
        *fd = UniqueFd(received);
      } else {
        ::close(received);
      }
    }
  }
  return got;
}

Received receive_exactly(int socket, char* out, std::size_t size, UniqueFd* fd, const ReceiveLimits& limits) {
  while (size > 0) {
    const Received ready = wait_readable(socket, limits);
    if (ready != Received::frame) return ready;
    const ssize_t got = receive_some(socket, out, size, fd);
    if (got == 0) return Received::closed;
    // A reset connection counts as the peer closing, like a 0-byte read, not as a failure.
    if (got < 0) return errno == ECONNRESET ? Received::closed : Received::failed;
    out += got;
    size -= static_cast<std::size_t>(got);
  }
  return Received::frame;
}

}  // namespace

std::string encode(const Request& request) {
  std::string out;
  put_string(out, REQUEST_MARK);
  put_string(out, request.path);
  put_number(out, request.ocr_seconds);
  return out;
}

std::optional<Request> decode_request(std::string_view payload) {
  FieldReader fields(payload);
  // A failed string read compares unequal to the mark, so a short payload also lands here.
  if (fields.string() != REQUEST_MARK) return std::nullopt;
  Request request;
  std::optional<std::string> path = fields.string();
  std::optional<std::uint64_t> ocr_seconds = fields.number();
  // Trailing bytes reject the request, as does a missing field.
  if (!path || !ocr_seconds || !fields.at_end()) return std::nullopt;
  request.path = std::move(*path);
  request.ocr_seconds = *ocr_seconds;
  return request;
}

// The payload is taken by value so the text can be cut out of it in place, without copying.
std::optional<Reply> decode_reply(std::string payload) {
  FieldReader fields(payload);
  if (fields.string() != REPLY_MARK) return std::nullopt;
  Reply reply;
  std::optional<std::string> tag = fields.string();
  const std::optional<std::uint64_t> text_size = fields.number();
  if (!tag || !text_size || *text_size > fields.left()) return std::nullopt;
  // Offset of the text: with the 17-byte mark and the tag "json" it is 25 + 12 + 8 = 45.
  const std::size_t text_at = payload.size() - fields.left();
  fields.skip(static_cast<std::size_t>(*text_size));
  std::optional<std::uint64_t> notes = fields.number();
  if (!notes) return std::nullopt;
  for (std::uint64_t index = 0; index < *notes; ++index) {
    std::optional<std::string> note = fields.string();
    if (!note) return std::nullopt;
    reply.notes.push_back(std::move(*note));
  }
  std::optional<std::uint64_t> resident_kb = fields.number();
  if (!resident_kb || !fields.at_end()) return std::nullopt;
  reply.tag = std::move(*tag);
  reply.resident_kb = *resident_kb;
  // Dropping the fields after the text and then the ones before it leaves only the text bytes.
  payload.resize(text_at + static_cast<std::size_t>(*text_size));
  payload.erase(0, text_at);
  reply.text = std::move(payload);
  return reply;
}

bool send_frame(int socket, std::string_view payload, int fd) {
  const std::string frame = framed(payload);
  if (fd < 0) return send_all(socket, frame.data(), frame.size());
  // The descriptor rides on the frame's first bytes.
  iovec part{const_cast<char*>(frame.data()), frame.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &fd, sizeof(int));
  ssize_t sent;
  do {
    sent = ::sendmsg(socket, &message, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return false;
  return send_all(socket, frame.data() + sent, frame.size() - static_cast<std::size_t>(sent));
}

// The text goes out between head and tail in its own send rather than being copied into one
// buffer; the length covers all three parts.
bool send_reply(int socket, const Reply& reply) {
  std::string head;
  put_string(head, REPLY_MARK);
  put_string(head, reply.tag);
  put_number(head, reply.text.size());
  std::string tail;
  put_number(tail, reply.notes.size());
  for (const std::string& note : reply.notes) put_string(tail, note);
  put_number(tail, reply.resident_kb);
  std::string length;
  put_number(length, head.size() + reply.text.size() + tail.size());
  return send_all(socket, length.data(), length.size()) && send_all(socket, head.data(), head.size()) &&
         send_all(socket, reply.text.data(), reply.text.size()) && send_all(socket, tail.data(), tail.size());
}

Received receive_frame(int socket, std::string& payload, UniqueFd* fd, const ReceiveLimits& limits) {
  char header[HEADER_BYTES];
  const Received head = receive_exactly(socket, header, sizeof header, fd, limits);
  if (head != Received::frame) return head;
  std::uint64_t size = 0;
  for (std::size_t byte = 0; byte < HEADER_BYTES; ++byte) {
    size |= static_cast<std::uint64_t>(static_cast<unsigned char>(header[byte])) << (8 * byte);
  }
  // The size is checked before anything is allocated, so a bogus header cannot make the receiver
  // reserve a huge buffer.
  if (size > limits.max_bytes) return Received::too_large;
  // A zero size gives an empty payload, and receive_exactly returns frame at once.
  payload.assign(static_cast<std::size_t>(size), '\0');
  return receive_exactly(socket, payload.data(), payload.size(), fd, limits);
}

}  // namespace zirn::reader_wire
