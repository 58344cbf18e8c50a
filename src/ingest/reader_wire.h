#pragma once
// What a reader worker and the program it reads for say to each other over
// their Unix stream socket. A frame is an 8-byte little-endian length and
// that many bytes; a request carries the file's descriptor with its first
// byte (SCM_RIGHTS). Fields are strings (8-byte length, bytes) and 8-byte
// numbers, in a fixed order.
//
// Stateless; safe on any number of threads, one socket per thread.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/cancel.h"
#include "ingest/checked_open.h"

namespace zirn::reader_wire {

// One file to read: the descriptor travels beside it.
struct Request {
  std::string path;
  std::uint64_t ocr_seconds = 0;  // the most OCR of this file may take; 0: its own budget
};

struct Reply {
  std::string tag;
  std::string text;
  std::vector<std::string> notes;  // console lines the read wrote
  std::uint64_t resident_kb = 0;   // the worker's resident size after the read
};

std::string encode(const Request& request);
// Nothing when `payload` is not a whole frame of that kind. The reply's
// text is cut out of `payload` in place, not copied.
std::optional<Request> decode_request(std::string_view payload);
std::optional<Reply> decode_reply(std::string payload);

// Sends one frame (and `fd` with it unless negative). False when the peer
// is gone or the socket fails; never raises SIGPIPE.
bool send_frame(int socket, std::string_view payload, int fd = -1);
// Sends `reply` as one frame, its text straight from where it lies.
bool send_reply(int socket, const Reply& reply);

enum class Received { frame, closed, timed_out, cancelled, too_large, failed };

struct ReceiveLimits {
  std::size_t max_bytes = 0;  // a longer frame is too_large
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  const CancelToken* cancel = nullptr;  // looked at a few times a second
};

// Receives one frame into `payload`; a descriptor that came with it lands
// in `fd` (close-on-exec) when `fd` is given, and is closed otherwise.
Received receive_frame(int socket, std::string& payload, UniqueFd* fd, const ReceiveLimits& limits);

}  // namespace zirn::reader_wire
