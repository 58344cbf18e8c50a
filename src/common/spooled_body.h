#pragma once
// A request body kept on disk instead of in memory: an unnamed temporary
// file, created 0600 and unlinked at once, so it is gone when the last
// holder lets go, on every path (a crash included).
//
// Thread-compatible: one writer (the intake), then readers on one worker.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace zirn::http {

class SpooledBody {
 public:
  // Creates the file in `dir`. Throws std::system_error when it can't.
  explicit SpooledBody(const std::filesystem::path& dir);
  ~SpooledBody();
  SpooledBody(const SpooledBody&) = delete;
  SpooledBody& operator=(const SpooledBody&) = delete;

  // Appends `bytes`; false on a write error (a full disk).
  bool append(std::string_view bytes);
  std::uint64_t size() const { return size_; }
  int fd() const { return fd_; }
  // A path that opens this file while the object lives ("/proc/self/fd/N").
  std::filesystem::path path() const;

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

}  // namespace zirn::http
