/*
 * Builds the landing page and its Content-Security-Policy from the embedded page text and the
 * embedded hash lines. The page text is split into four pieces only once, on first use, at the
 * markers VERSION, LOCAL_OPTION, VERSION. landing_page then joins those pieces with the version
 * and, when asked, the built-in provider option. The policy takes its script-src and style-src
 * sources from web::page_html_csp and is also built only once. check_landing_page forces both, so
 * a broken embedding fails with a logic_error when the route is registered rather than on a
 * request.
 */
#include "server/web_page.h"

#include <array>
#include <stdexcept>

#include "embedded/zirn_web.h"

namespace zirn {

namespace {

constexpr std::string_view VERSION_MARKER = "<!--ZIRN:VERSION-->";
constexpr std::string_view LOCAL_OPTION_MARKER = "<!--ZIRN:LOCAL_OPTION-->";
constexpr std::string_view MARKER_PREFIX = "<!--ZIRN:";
// VERSION_MARKER is listed twice, so a good page always splits into four pieces, which
// landing_page indexes 0 to 3.
constexpr std::array<std::string_view, 3> MARKER_ORDER = {VERSION_MARKER, LOCAL_OPTION_MARKER, VERSION_MARKER};

// The value of `directive` in the build's "<directive> <sources>" lines.
std::string hash_sources(std::string_view lines, std::string_view directive) {
  std::size_t at = 0;
  while (at < lines.size()) {
    std::size_t end = lines.find('\n', at);
    if (end == std::string_view::npos) end = lines.size();
    const std::string_view line = lines.substr(at, end - at);
    // The first line with the directive followed by a space wins, and the rest of that line is
    // returned. For example, "script-src A B" gives "A B" for the directive "script-src", while a
    // line holding only "script-src" is skipped.
    if (line.size() > directive.size() && line.substr(0, directive.size()) == directive &&
        line[directive.size()] == ' ')
      return std::string(line.substr(directive.size() + 1));
    at = end + 1;
  }
  // This is a logic_error, not an invalid_argument, so check_landing_page passes it on unwrapped.
  throw std::logic_error("the embedded page has no " + std::string(directive) + " hash");
}

std::string build_csp() {
  const std::string script = hash_sources(web::page_html_csp, "script-src");
  const std::string style = hash_sources(web::page_html_csp, "style-src");
  return "default-src 'none'; script-src " + script + "; style-src " + style +
         "; font-src 'self'; connect-src 'self'; img-src 'self' data:; base-uri 'none'; form-action 'none'; "
         "frame-ancestors 'none'";
}

const std::vector<std::string_view>& pieces() {
  static const std::vector<std::string_view> split = split_page_markers(web::page_html);
  return split;
}

}  // namespace

std::vector<std::string_view> split_page_markers(std::string_view page) {
  std::vector<std::string_view> split;
  std::size_t at = 0;
  for (std::string_view marker : MARKER_ORDER) {
    // The next text starting with the marker prefix must be the expected marker, so a stray or
    // out-of-order marker fails here instead of being skipped over.
    const std::size_t found = page.find(MARKER_PREFIX, at);
    if (found == std::string_view::npos || page.substr(found, marker.size()) != marker)
      throw std::invalid_argument("page markers: expected " + std::string(marker));
    split.push_back(page.substr(at, found - at));
    at = found + marker.size();
  }
  if (page.find(MARKER_PREFIX, at) != std::string_view::npos)
    throw std::invalid_argument("page markers: an extra marker follows the last one");
  split.push_back(page.substr(at));
  return split;
}

std::string landing_page(std::string_view version, bool local_llm_available) {
  const std::vector<std::string_view>& fixed = pieces();
  // With the empty view, pieces 1 and 2 are joined directly.
  const std::string_view option = local_llm_available ? LOCAL_PROVIDER_OPTION : std::string_view();
  std::string page;
  page.reserve(fixed[0].size() + fixed[1].size() + fixed[2].size() + fixed[3].size() + 2 * version.size() +
               option.size());
  page.append(fixed[0]).append(version).append(fixed[1]).append(option).append(fixed[2]).append(version).append(
      fixed[3]);
  return page;
}

const std::string& landing_page_csp() {
  static const std::string csp = build_csp();
  return csp;
}

void check_landing_page() {
  try {
    pieces();
    landing_page_csp();
  } catch (const std::invalid_argument& error) {
    throw std::logic_error(std::string("the embedded web page is broken: ") + error.what());
  }
}

}  // namespace zirn
