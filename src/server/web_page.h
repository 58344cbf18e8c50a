#pragma once
// The web page served at GET /: one self-contained document (style sheet
// and script inline) built into the program from src/server/web/. Its fixed
// text is split once, at three markers, into four pieces; each request joins
// them with the version (twice) and, when the built-in model is available,
// the built-in provider option.
//
// Thread-safe: the pieces are made once (on first use) and never change.

#include <string>
#include <string_view>
#include <vector>

namespace zirn {

// The option offered first in the provider list when the built-in model can run.
inline constexpr std::string_view LOCAL_PROVIDER_OPTION = R"(<option value="local">Built-in (no setup)</option>)";

// The page for `version`; the provider list begins with the built-in option
// when `local_llm_available`.
std::string landing_page(std::string_view version, bool local_llm_available);

// The Content-Security-Policy sent with the page: the inline script and
// style sheet only by their build-time SHA-256, requests and fonts to the
// same origin only, no inline handlers, no framing.
const std::string& landing_page_csp();

// The fixed pieces of a page text split at its markers, in order:
// "<!--ZIRN:VERSION-->", "<!--ZIRN:LOCAL_OPTION-->", "<!--ZIRN:VERSION-->".
// Throws std::invalid_argument when a marker is missing, extra or out of order.
std::vector<std::string_view> split_page_markers(std::string_view page);

// Throws std::logic_error when the embedded page or its policy is unusable
// (a build that lost a marker or a hash); called when the route is registered.
void check_landing_page();

}  // namespace zirn
