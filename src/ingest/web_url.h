#pragma once
// URL splitting, recomposing and relative resolution for the web harvester,
// with the common scripting-library rules: scheme lower-cased, network
// location taken between "//" and the first "/", "?" or "#", ";parameters"
// split off the last path segment, and RFC 3986 resolution of references.
// Nothing is percent-decoded or otherwise normalised. Pure functions; safe on
// any number of threads.

#include <stdexcept>
#include <string>
#include <string_view>

namespace zirn {

struct UrlParts {
  std::string scheme;    // lower case; empty when the text has none
  std::string netloc;    // user info, host and port as written
  std::string path;
  std::string params;    // after ";" in the last path segment
  std::string query;     // after "?", without it
  std::string fragment;  // after "#", without it

  bool operator==(const UrlParts&) const = default;
};

// Splits `url`. Leading C0 controls and blanks are dropped and tabs and line
// breaks removed first. `default_scheme` is used when the text names none.
// Throws std::invalid_argument for a network location with unbalanced or
// invalid square brackets (e.g. "http://[::1/").
UrlParts url_parse(std::string_view url, std::string_view default_scheme = "");

// Recomposes parts; empty query and fragment leave no "?" or "#".
std::string url_unparse(const UrlParts& parts);

// Resolves `reference` against `base` (RFC 3986 with the usual leniencies:
// a reference with a scheme other than the base's is returned unchanged).
// Throws std::invalid_argument like url_parse.
std::string url_join(std::string_view base, std::string_view reference);

// Extension of the last segment of `path`: from its last "." to the end,
// dot included; "" when the segment has no dot or only dots before it.
std::string path_suffix(std::string_view path);

// The text after the last "/" of `path`.
std::string_view last_path_segment(std::string_view path);

}  // namespace zirn
