/*
 * Splits, recomposes and resolves URLs, driven by scheme lists that decide which schemes take a
 * network location, relative resolution and ";params". url_parse cleans the text and peels off, in
 * order, the scheme, a "//" network location (bracket-checked), the fragment, the query, and the
 * params of schemes that use them; url_unparse puts the pieces back. url_join parses both sides
 * with the base scheme as default and returns the reference unchanged for a different or
 * non-relative scheme. Otherwise it fills netloc, path, params and query from the base where the
 * reference leaves them empty, merging paths with dot-segment removal.
 */
#include "ingest/web_url.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

#include "common/text.h"

namespace zirn {
namespace {

// Each list includes "", so scheme-less text is resolvable, may carry a netloc and has its params
// split.
constexpr std::array<std::string_view, 20> USES_RELATIVE = {
    "",     "ftp",  "http",  "gopher", "nntp",  "imap",  "wais", "file", "https", "shttp",
    "mms",  "prospero", "rtsp", "rtsps", "rtspu", "sftp", "svn", "svn+ssh", "ws", "wss"};
constexpr std::array<std::string_view, 27> USES_NETLOC = {
    "",      "ftp",   "http",  "gopher", "nntp",  "telnet", "imap",    "wais", "file",
    "mms",   "https", "shttp", "snews",  "prospero", "rtsp", "rtsps", "rtspu", "rsync",
    "svn",   "svn+ssh", "sftp", "nfs",   "git",   "git+ssh", "ws",    "wss",  "itms-services"};
constexpr std::array<std::string_view, 16> USES_PARAMS = {
    "",    "ftp",  "hdl",  "prospero", "http", "imap", "https", "shttp",
    "rtsp", "rtsps", "rtspu", "sip", "sips", "mms", "sftp", "tel"};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Only leading bytes up to 0x20 are dropped, never trailing ones; tab, CR and LF are removed
// anywhere, so "  /b\t/c" becomes "/b/c". UTF-8 bytes compare above 0x20 as unsigned and stay.
std::string clean_input(std::string_view url) {
  std::size_t start = 0;
  while (start < url.size() && static_cast<unsigned char>(url[start]) <= 0x20) ++start;
  std::string out;
  out.reserve(url.size() - start);
  for (char c : url.substr(start)) {
    if (c != '\t' && c != '\r' && c != '\n') out.push_back(c);
  }
  return out;
}

bool valid_ipv6(std::string_view text) {
  // Dropping the zone id first lets "fe80::1%eth0" pass, while "%eth0" alone leaves an empty host
  // and is rejected; a dotted IPv4 address fails inet_pton for AF_INET6.
  std::string host(text.substr(0, text.find('%')));  // a zone id may follow
  in6_addr v6{};
  return !host.empty() && inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

// Only called for hosts starting with "v", so the scan starts after it; at least one hex digit, a
// ".", and one more character are required: "v1.x" passes, "v1." and "v.x" fail.
bool valid_ip_future(std::string_view host) {
  // "v" hex-digits "." anything
  std::size_t pos = 1;
  while (pos < host.size() && std::isxdigit(static_cast<unsigned char>(host[pos]))) ++pos;
  return pos > 1 && pos < host.size() && host[pos] == '.' && pos + 1 < host.size();
}

// Brackets anywhere in the netloc must come as a pair; the host after the last "@" must start with
// "[" ("a[::1]" fails), and after "]" only nothing or ":port" may follow ("[::1]x" fails).
void check_brackets(std::string_view netloc) {
  bool open = netloc.find('[') != std::string_view::npos;
  bool close = netloc.find(']') != std::string_view::npos;
  if (open != close) throw std::invalid_argument("Invalid IPv6 URL");
  if (!open) return;
  std::size_t at = netloc.rfind('@');
  std::string_view host_port = at == std::string_view::npos ? netloc : netloc.substr(at + 1);
  std::size_t bracket = host_port.find('[');
  if (bracket != 0) throw std::invalid_argument("Invalid IPv6 URL");
  std::size_t end = host_port.find(']');
  if (end == std::string_view::npos) throw std::invalid_argument("Invalid IPv6 URL");
  std::string_view host = host_port.substr(1, end - 1);
  std::string_view port = host_port.substr(end + 1);
  if (!port.empty() && port.front() != ':') throw std::invalid_argument("Invalid IPv6 URL");
  // The && binds before ?:, so an empty host goes to valid_ipv6, which rejects it.
  bool ok = !host.empty() && host.front() == 'v' ? valid_ip_future(host) : valid_ipv6(host);
  if (!ok) throw std::invalid_argument("Invalid IPv6 URL");
}

// Python-style split of "path;params": the ";" searched from the last "/".
void split_params(std::string& path, std::string& params) {
  // For "/a/b;x=1" the search starts at the last "/" and yields params "x=1" and path "/a/b"; a
  // ";" in an earlier segment, as in "/a;b/c", is left alone.
  std::size_t slash = path.rfind('/');
  std::size_t semicolon = path.find(';', slash == std::string::npos ? 0 : slash);
  if (semicolon == std::string::npos) return;
  params = path.substr(semicolon + 1);
  path.resize(semicolon);
}

// A leading empty segment yields a leading "/" and a trailing one a trailing "/": {"", "a", ""}
// gives "/a/".
std::string join_segments(const std::vector<std::string>& segments) {
  std::string out;
  for (std::size_t idx = 0; idx < segments.size(); ++idx) {
    if (idx > 0) out.push_back('/');
    out += segments[idx];
  }
  return out;
}

std::vector<std::string> resolve_dots(const std::vector<std::string>& segments) {
  std::vector<std::string> resolved;
  for (const std::string& segment : segments) {
    // Excess ".." is ignored once nothing is left; it can also pop the leading empty root segment,
    // and url_unparse then restores the "/" when a netloc is present ("/a/b/c" + "../../../../x"
    // yields "x", written as "//h/x").
    if (segment == "..") {
      if (!resolved.empty()) resolved.pop_back();
    } else if (segment != ".") {
      resolved.push_back(segment);
    }
  }
  // A final "." or ".." names a directory, so an empty segment keeps the trailing slash: "/a/b/" +
  // ".." gives {"", "a", "b", ".."}, then {"", "a", ""}, i.e. "/a/".
  if (!segments.empty() && (segments.back() == "." || segments.back() == "..")) resolved.emplace_back();
  return resolved;
}

std::string merge_paths(const std::string& base_path, const std::string& path) {
  std::vector<std::string> segments;
  if (!path.empty() && path.front() == '/') {
    segments = split(path, "/");
  } else {
    std::vector<std::string> base_parts = split(base_path, "/");
    // The base's last segment is a file name and is replaced, unless it is empty because the base
    // ends in "/": "/docs/page" keeps {"", "docs"}.
    if (!base_parts.back().empty()) base_parts.pop_back();
    std::vector<std::string> rel = split(path, "/");
    segments = base_parts;
    segments.insert(segments.end(), rel.begin(), rel.end());
    // Empty inner segments would give doubled slashes when joined again.
    if (segments.size() > 2) {
      std::vector<std::string> kept{segments.front()};
      for (std::size_t idx = 1; idx + 1 < segments.size(); ++idx) {
        if (!segments[idx].empty()) kept.push_back(segments[idx]);
      }
      kept.push_back(segments.back());
      segments = std::move(kept);
    }
  }
  std::string joined = join_segments(resolve_dots(segments));
  // Everything resolved away, as with "/a/" + "..", still yields the root path.
  return joined.empty() ? "/" : joined;
}

}  // namespace

UrlParts url_parse(std::string_view raw, std::string_view default_scheme) {
  std::string url = clean_input(raw);
  UrlParts parts;
  parts.scheme = clean_input(default_scheme);
  std::size_t colon = url.find(':');
  // A scheme needs a leading letter and only scheme characters before the first ":"; otherwise the
  // whole text stays and default_scheme, cleaned but not lower-cased, remains.
  if (colon != std::string::npos && colon > 0 && is_ascii_alpha(url[0]) &&
      std::all_of(url.begin(), url.begin() + static_cast<std::ptrdiff_t>(colon), is_scheme_char)) {
    parts.scheme = ascii_lower(std::string_view(url).substr(0, colon));
    url.erase(0, colon + 1);
  }
  // A netloc exists only after "//" and ends at the first "/", "?" or "#", so "//h?x" gives netloc
  // "h".
  if (url.compare(0, 2, "//") == 0) {
    std::size_t end = url.find_first_of("/?#", 2);
    if (end == std::string::npos) end = url.size();
    parts.netloc = url.substr(2, end - 2);
    url.erase(0, end);
    check_brackets(parts.netloc);
  }
  // The fragment is cut before the query, so a "?" after "#" stays in the fragment: "a#b?c" has
  // fragment "b?c".
  if (std::size_t hash = url.find('#'); hash != std::string::npos) {
    parts.fragment = url.substr(hash + 1);
    url.resize(hash);
  }
  if (std::size_t question = url.find('?'); question != std::string::npos) {
    parts.query = url.substr(question + 1);
    url.resize(question);
  }
  parts.path = std::move(url);
  if (contains(USES_PARAMS, parts.scheme)) split_params(parts.path, parts.params);
  return parts;
}

std::string url_unparse(const UrlParts& parts) {
  std::string url = parts.path;
  if (!parts.params.empty()) url += ";" + parts.params;
  // The "//" is not added when the path already begins with it, which would otherwise double it.
  bool wants_netloc = !parts.scheme.empty() && contains(USES_NETLOC, parts.scheme) && url.compare(0, 2, "//") != 0;
  if (!parts.netloc.empty() || wants_netloc) {
    // Restores the slash between netloc and a relative path, e.g. merged path "x" with netloc "h"
    // gives "//h/x".
    if (!url.empty() && url.front() != '/') url = "/" + url;
    url = "//" + parts.netloc + url;
  }
  if (!parts.scheme.empty()) url = parts.scheme + ":" + url;
  if (!parts.query.empty()) url += "?" + parts.query;
  if (!parts.fragment.empty()) url += "#" + parts.fragment;
  return url;
}

std::string url_join(std::string_view base, std::string_view reference) {
  // These shortcuts skip parsing, so empty input never throws.
  if (base.empty()) return std::string(reference);
  if (reference.empty()) return std::string(base);
  UrlParts base_parts = url_parse(base);
  // Passing the base scheme as default lets scheme-less references count as the same scheme.
  UrlParts parts = url_parse(reference, base_parts.scheme);
  if (parts.scheme != base_parts.scheme || !contains(USES_RELATIVE, parts.scheme)) {
    return std::string(reference);
  }
  if (contains(USES_NETLOC, parts.scheme)) {
    // A reference with its own netloc, including a protocol-relative "//other/p", is taken whole
    // apart from the inherited scheme.
    if (!parts.netloc.empty()) return url_unparse(parts);
    parts.netloc = base_parts.netloc;
  }
  // "?r=2" replaces the base query, while "#top" keeps "q=1" and only adds the fragment.
  if (parts.path.empty() && parts.params.empty()) {
    parts.path = base_parts.path;
    parts.params = base_parts.params;
    if (parts.query.empty()) parts.query = base_parts.query;
    return url_unparse(parts);
  }
  // The reference's params replace the base's: "/a;p=1" + "b;q=2" gives "/b;q=2".
  parts.path = merge_paths(base_parts.path, parts.path);
  return url_unparse(parts);
}

std::string_view last_path_segment(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string path_suffix(std::string_view path) {
  std::string_view segment = last_path_segment(path);
  std::size_t dot = segment.rfind('.');
  if (dot == std::string_view::npos) return "";
  // True when every character before the last dot is a dot or none exist: ".pdf" and "..pdf" give
  // "", "a." gives ".", and ".." gives "" through npos.
  bool only_dots_before = segment.find_first_not_of('.') >= dot;
  if (only_dots_before) return "";
  return std::string(segment.substr(dot));
}

}  // namespace zirn
