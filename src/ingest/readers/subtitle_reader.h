#pragma once
// Subtitles (.srt, .vtt): the spoken lines, without cue numbers, timing
// lines, the WebVTT header or inline tags.

#include <string>
#include <string_view>

#include "ingest/readers/read_result.h"

namespace zirn::readers {

// Reads the file as UTF-8 with invalid bytes as U+FFFD (UTF-16 when it starts
// with that byte-order mark), drops a leading byte-order mark and keeps every
// line that is not blank, not a timing line (it contains "-->"), not a cue
// number (a line of digits right before a timing line) and not the "WEBVTT"
// header, with its tags removed. Lines are trimmed before the tests and not
// after tag removal. Tag: the path's suffix as written ("srt", "VTT").
// When the file cannot be loaded the result is `_read_text`'s. Never throws.
ReadResult read_subtitle(const std::string& path);

// The filtering alone, on decoded text.
std::string subtitle_text(std::string_view text);

}  // namespace zirn::readers
