#pragma once
// The order in which a folder's files are read, and which may be read at once.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace zirn {

// A file whose reading costs many times its size in memory: a PDF of this
// size or more (the content measure holds every object of the file, about
// 25 bytes per byte of the file).
constexpr std::uint64_t HEAVY_READ_BYTES = 1024 * 1024;

bool is_heavy_read(std::string_view path, std::uint64_t size);

// Hands out file indices, larger files first, so that no thread is left with
// a big one at the end; heavy files one at a time, so two of them never hold
// their memory at once: while one is read, the other threads take the light
// files. Thread-safe.
class ReadSchedule {
 public:
  // `sizes[i]` and `heavy[i]` describe file i.
  ReadSchedule(const std::vector<std::uint64_t>& sizes, const std::vector<bool>& heavy);

  // The next file to read, or nullopt when none is left for this thread: every
  // file is handed out, or only heavy ones are left while one is being read
  // (the thread that reads it takes the next).
  std::optional<std::size_t> take();

  // File `index`, handed out by take(), is read.
  void done(std::size_t index);

 private:
  std::mutex mutex_;
  std::vector<std::size_t> heavy_;  // GUARDED_BY(mutex_); largest last
  std::vector<std::size_t> light_;  // GUARDED_BY(mutex_); largest last
  std::vector<bool> is_heavy_;
  bool heavy_reading_ = false;      // GUARDED_BY(mutex_)
};

}  // namespace zirn
