/*
 * Serves font files compiled into the program. A request path under WEB_FONTS_PATH is matched by
 * its remainder against the embedded file names, and web_font_paths() lists every served path.
 * Built without ZIRN_WITH_WEB_FONTS, neither finds anything.
 */
#include "server/web_fonts.h"

#ifdef ZIRN_WITH_WEB_FONTS
#include "embedded/zirn_web_fonts.h"
#endif

namespace zirn {

std::optional<std::string_view> web_font(std::string_view path) {
  // Paths outside the font prefix return nothing before any name is compared.
  if (!path.starts_with(WEB_FONTS_PATH)) return std::nullopt;
#ifdef ZIRN_WITH_WEB_FONTS
  const std::string_view name = path.substr(WEB_FONTS_PATH.size());
  for (const web_fonts::EmbeddedFile& file : web_fonts::files) {
    if (file.name == name) return file.data;
  }
#endif
  return std::nullopt;
}

std::vector<std::string> web_font_paths() {
  std::vector<std::string> paths;
#ifdef ZIRN_WITH_WEB_FONTS
  for (const web_fonts::EmbeddedFile& file : web_fonts::files) paths.push_back(std::string(WEB_FONTS_PATH) + std::string(file.name));
#endif
  return paths;
}

}  // namespace zirn
