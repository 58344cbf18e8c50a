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

// While set, the lines console_line writes go to `sink` instead of stdout,
// under the same lock (a reader worker, whose stdout leads nowhere, hands
// them back to the program it reads for). nullptr restores stdout.
using ConsoleSink = void (*)(std::string_view line);
void set_console_sink(ConsoleSink sink);

// A box drawn with box-drawing characters around `lines`:
//   ╔══...══╗ / ║ text ║ / ╚══...══╝, width fitting the longest line (code points)
// plus `padding` spaces on each side. Returns the lines of the box.
std::vector<std::string> boxed_banner(const std::vector<std::string>& lines, int padding = 2);

}  // namespace zirn
