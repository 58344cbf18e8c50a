/*
 * Serializes all console output through one process-wide mutex so lines from different threads
 * never interleave, and flushes after each write. Only complete stdout lines can be redirected to
 * an installed sink. Partial writes and stderr always reach the real stream. Box banners are sized
 * by code points, so multi-byte text lines up.
 */
#include "common/console.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "common/text.h"

namespace zirn {
namespace {

// A function-local static, so the mutex exists before any caller at static-initialization time can
// lock it.
std::mutex& console_mutex() {
  static std::mutex mutex;
  return mutex;
}

ConsoleSink console_sink = nullptr;  // GUARDED_BY(console_mutex())

void write_locked(std::FILE* stream, std::string_view text, bool newline) {
  std::lock_guard<std::mutex> lock(console_mutex());
  // Only whole stdout lines reach the sink; console_write text and stderr always go to the stream.
  // The sink runs under the lock, so it must not call these console functions itself.
  if (console_sink != nullptr && stream == stdout && newline) {
    console_sink(text);
    return;
  }
  std::fwrite(text.data(), 1, text.size(), stream);
  if (newline) std::fputc('\n', stream);
  std::fflush(stream);
}

std::string repeat(std::string_view piece, std::size_t count) {
  std::string out;
  out.reserve(piece.size() * count);
  // The piece is a string, not a char, because a box-drawing character takes several bytes in
  // UTF-8.
  for (std::size_t i = 0; i < count; ++i) out += piece;
  return out;
}

}  // namespace

void set_console_sink(ConsoleSink sink) {
  std::lock_guard<std::mutex> lock(console_mutex());
  console_sink = sink;
}

void console_line(std::string_view line) { write_locked(stdout, line, true); }

void console_write(std::string_view text) { write_locked(stdout, text, false); }

void console_error(std::string_view line) { write_locked(stderr, line, true); }

std::vector<std::string> boxed_banner(const std::vector<std::string>& lines, int padding) {
  // A negative padding counts as 0.
  std::size_t pad = padding > 0 ? static_cast<std::size_t>(padding) : 0;
  std::size_t longest = 0;
  for (const std::string& line : lines) longest = std::max(longest, code_point_count(line));
  std::size_t width = longest + 2 * pad;
  std::vector<std::string> box;
  box.reserve(lines.size() + 2);
  box.push_back("╔" + repeat("═", width) + "╗");
  for (const std::string& line : lines) {
    // Never underflows: width is at least pad plus this line's code points, so fill is at least
    // pad.
    std::size_t fill = width - pad - code_point_count(line);
    box.push_back("║" + std::string(pad, ' ') + line + std::string(fill, ' ') + "║");
  }
  box.push_back("╚" + repeat("═", width) + "╝");
  return box;
}

}  // namespace zirn
