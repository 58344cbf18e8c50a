#pragma once
// Console output: whole lines, thread-safe, flushed at once.

#include <string>
#include <string_view>
#include <vector>

namespace zirn {

// Writes `line` and a newline to stdout under one lock, then flushes.
void console_line(std::string_view line);
// Writes `text` without a newline and flushes (for "Building... done" lines).
void console_write(std::string_view text);
// Same for stderr.
void console_error(std::string_view line);

// A box drawn with box-drawing characters around `lines`:
//   ╔══...══╗ / ║ text ║ / ╚══...══╝, width fitting the longest line (code points)
// plus `padding` spaces on each side. Returns the lines of the box.
std::vector<std::string> boxed_banner(const std::vector<std::string>& lines, int padding = 2);

}  // namespace zirn
