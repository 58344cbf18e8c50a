#pragma once
// The code pages of RTF's "\'hh" bytes. Stateless; safe on any thread.

#include <string>
#include <string_view>

namespace zirn::readers {

inline constexpr int RTF_DEFAULT_CODE_PAGE = 1252;

// The Windows code page of an RTF font charset (\fcharsetN); ANSI (0) and
// "default" (1) map to `ansi_code_page`, unknown values too.
int rtf_charset_code_page(int charset, int ansi_code_page);

// `bytes` decoded from Windows code page `code_page` to UTF-8; bytes the
// code page doesn't map become U+FFFD, and a code page the system doesn't
// know is read as Windows-1252. Never fails.
std::string decode_code_page(std::string_view bytes, int code_page);

}  // namespace zirn::readers
