#pragma once
// The web page's two font families (Plus Jakarta Sans, JetBrains Mono),
// built into the program and served by it under WEB_FONTS_PATH, so the page
// loads nothing from other hosts. A build without the font files serves
// none; the page then falls back to the system's fonts.
//
// Thread-safe: the files are constants of the program.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zirn {

inline constexpr std::string_view WEB_FONTS_PATH = "/static/fonts/";

// The woff2 bytes served at `path` ("/static/fonts/<file>.woff2"), or
// nothing when no font has that exact path.
std::optional<std::string_view> web_font(std::string_view path);

// The paths of every font this build serves, in a fixed order.
std::vector<std::string> web_font_paths();

}  // namespace zirn
