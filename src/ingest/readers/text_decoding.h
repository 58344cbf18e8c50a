#pragma once
// Plain-text reading shared by the readers: byte decoding, line-end
// translation and `_read_text`. Stateless; safe on any number of threads.

#include <optional>
#include <string>
#include <string_view>

#include "ingest/readers/read_result.h"

namespace zirn::readers {

// Reads the whole file as text and tags it with the path's suffix as written
// ("notes.txt" -> "txt", "Makefile" -> ""). Valid UTF-8 is taken as it is (a
// leading byte-order mark stays as U+FEFF); a file that starts with a UTF-32
// or UTF-16 byte-order mark is decoded as such (the mark dropped); anything
// else is decoded as Latin-1. CR LF and lone CR become LF. A file that cannot be
// loaded (missing, a directory, not a regular file, over the size cap) or
// whose text outgrows the text cap gives ("", "read_error"). Never throws.
ReadResult _read_text(const std::string& path);

// CR LF and lone CR become LF; nothing else changes.
std::string translate_line_ends(std::string_view text);

// Every byte becomes the code point of the same value.
std::string latin1_to_utf8(std::string_view bytes);

// When `bytes` starts with a UTF-16 byte-order mark: the rest decoded as
// UTF-16 in that byte order, unpaired surrogates and a dangling last byte
// turned into U+FFFD. Otherwise nullopt.
std::optional<std::string> decode_utf16_with_bom(std::string_view bytes);

// When `bytes` starts with a UTF-32 byte-order mark (FF FE 00 00 or
// 00 00 FE FF): the rest decoded as UTF-32 in that byte order, surrogates,
// values above U+10FFFF and 1 to 3 dangling bytes turned into U+FFFD.
// Otherwise nullopt.
std::optional<std::string> decode_utf32_with_bom(std::string_view bytes);

// UTF-32, else UTF-16, when `bytes` starts with that byte-order mark (the
// mark dropped); otherwise nullopt.
std::optional<std::string> decode_with_bom(std::string_view bytes);

// UTF-32 or UTF-16 (when it starts with that byte-order mark), else UTF-8 with every
// invalid sequence replaced by U+FFFD; line ends translated. Never fails.
std::string decode_lenient(std::string_view bytes);

// Whether `name` has the shape of a character-set name ("utf-8",
// "ISO-8859-15", "windows-1252", "x-mac-roman"): 1 to 40 letters, digits and
// "._:+-", starting with a letter or digit. Names taken from inside a file
// go to the decoder only when they pass this test.
bool looks_like_charset_name(std::string_view name);

// `bytes` decoded from `charset` to UTF-8, invalid sequences as U+FFFD.
// nullopt when the name does not look like a charset name or the system
// does not know it.
std::optional<std::string> decode_charset(std::string_view bytes, std::string_view charset);

}  // namespace zirn::readers
