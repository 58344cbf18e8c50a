#pragma once
// The web harvester: fetches web addresses, turns HTML into a title and
// visible text, lists a page's same-host links, reads linked documents
// through the document readers, and crawls a site breadth-first within a
// depth and page limit.
//
// Only http and https are fetched, for requests and redirects alike (at most
// 10 redirects); TLS certificates are verified; bodies are never
// decompressed. With the setting ZIRN_FETCH_BLOCK_PRIVATE on ("1", "true",
// "yes" or "on"), loopback, private and link-local destinations are refused,
// checked on the address actually connected. Credentials in addresses never
// reach console lines or error texts.
//
// No state is kept between calls: every function may run on any number of
// threads at once. Console lines (progress, warnings) go to standard output.

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/cancel.h"

namespace zirn {

inline constexpr std::string_view _VERSION = "0.3";
inline constexpr std::string_view _USER_AGENT = "ZIRN/0.3";
inline constexpr std::size_t _MAX_BYTES = 52'428'800;  // 50 MB
// Whole-request limit of one fetch, redirects included.
inline constexpr double DEFAULT_FETCH_DEADLINE_SECONDS = 300;
// Crawl bounds besides depth and page cap.
inline constexpr std::size_t MAX_REQUESTS_PER_PAGE = 4;  // requests <= 4 x max_pages
inline constexpr std::size_t MAX_LINKS_PER_PAGE = 1000;   // first links in sorted order
inline constexpr std::size_t MAX_QUEUE = 20'000;          // addresses waiting at once
inline constexpr const char* FETCH_BLOCK_PRIVATE_ENV = "ZIRN_FETCH_BLOCK_PRIVATE";

// ---- Fetching ------------------------------------------------------------

struct FetchResult {
  std::string body;          // raw bytes, at most _MAX_BYTES
  std::string content_type;  // the "Content-Type" header as received; "" when absent
  std::string final_url;     // after redirects
};

// A failed request: no connection, an HTTP error status, a time-out, a
// destination refused by ZIRN_FETCH_BLOCK_PRIVATE.
class FetchError : public std::runtime_error {
 public:
  FetchError(const std::string& message, int status, bool address_refused = false)
      : std::runtime_error(message), status_(status), address_refused_(address_refused) {}
  int status() const { return status_; }  // 0 when no response arrived
  // The setting refused the address (the caller's input, not a fault).
  bool address_refused() const { return address_refused_; }

 private:
  int status_;
  bool address_refused_;
};

// A crawl's start page that could not be fetched: "Failed to fetch <url>:
// <cause>". `address_refused()` when ZIRN_FETCH_BLOCK_PRIVATE refused it.
class StartPageError : public std::invalid_argument {
 public:
  StartPageError(const std::string& message, bool address_refused)
      : std::invalid_argument(message), address_refused_(address_refused) {}
  bool address_refused() const { return address_refused_; }

 private:
  bool address_refused_;
};

struct FetchOptions {
  int timeout = 30;  // seconds, for connecting and for each stall while reading
  double deadline_seconds = DEFAULT_FETCH_DEADLINE_SECONDS;
};

// One GET of `url` with the harvester's User-Agent, redirects followed.
// Throws FetchError (message "HTTP Error <status>: <reason>" for an error
// status) and std::invalid_argument("Response exceeds 50 MB limit") for a
// body over _MAX_BYTES. Never returns a partial body.
FetchResult fetch_url(const std::string& url, const FetchOptions& options = {});

// Whether ZIRN_FETCH_BLOCK_PRIVATE is on now.
bool fetch_blocks_private_addresses();

// The character set to decode a page with: the header's "charset=" value
// (quotes stripped), else a "<meta ... charset=" value in the first 4096
// bytes, else "utf-8". Names are returned as written, unchecked.
std::string _detect_encoding(std::string_view content_type, std::string_view html_bytes);

// `html_bytes` decoded with _detect_encoding's answer, undecodable bytes as
// U+FFFD; UTF-8 when the name is unknown. Always valid UTF-8.
std::string decode_page(std::string_view html_bytes, std::string_view content_type);

// ---- HTML ----------------------------------------------------------------

struct PageText {
  std::string title;  // the title element's text, trimmed
  std::string text;   // visible text; blocks on their own lines, trimmed
};

// Title and visible text of an HTML page. Text in script, style, nav,
// header, footer and noscript elements is dropped; block elements give line
// breaks; runs of blanks and tabs become one blank, three or more line breaks
// two. Never throws on page content.
PageText strip_html(std::string_view html_bytes, std::string_view content_type = "");

// The page's links on its own host (same scheme-independent network
// location, compared without letter case), resolved against `base_url`,
// http/https only, without fragments, each once, in ascending order. Links
// that cannot be parsed are dropped. Throws std::invalid_argument only when
// `base_url` itself cannot be parsed.
std::vector<std::string> extract_links(std::string_view html_bytes, const std::string& base_url,
                                       std::string_view content_type = "");

// ---- Downloaded documents ------------------------------------------------

// Whether the lower-cased path of `url` ends in a downloadable document
// suffix (.pdf, .docx, .csv, .json, ...; not .html). False for an address
// that cannot be parsed.
bool _is_file_url(std::string_view url);

// Reads a downloaded body through the document readers via a private
// temporary file (0600, removed afterwards). The suffix comes from `url`
// when it names a document suffix, else from `requested_url` (an address
// redirected to a name without one), else from the content type (".pdf"
// when it mentions pdf, otherwise ".txt"). Returns the text, or "" when
// nothing could be read; a failure of the temporary file prints
// "  Warning: failed to read <url>: <reason>". Never throws.
std::string _read_file_url(std::string_view data, const std::string& url, std::string_view content_type,
                           const std::string& requested_url = "");

// ---- Crawl ---------------------------------------------------------------

struct CrawledPage {
  std::string url;    // final address after redirects
  std::string title;  // page title, document file name, or the address
  std::string text;   // never empty

  bool operator==(const CrawledPage&) const = default;
};

struct CrawlOptions {
  int max_depth = 0;    // clamped into 0..3; 0 fetches the start address alone
  int max_pages = 500;  // pages collected, clamped into 1..5000
  int timeout = 30;     // per fetch, see FetchOptions
  double fetch_deadline_seconds = DEFAULT_FETCH_DEADLINE_SECONDS;
  CancelToken cancel;  // checked before each fetch
};

// Breadth-first crawl from `start_url` over same-host links. Documents (by
// address suffix) are read through the readers, HTML pages give their text
// and (below the depth limit) their links, other "text/" responses are
// decoded as UTF-8, anything else is passed over. Progress lines
// "  Fetching page N/M: <url>" are printed when max_depth > 0.
// Throws StartPageError("Failed to fetch <url>: <reason>") only when the
// start address itself can't be fetched; later failures, and errors
// while handling one page, skip that page. At most
// MAX_REQUESTS_PER_PAGE x max_pages requests are made. Throws Cancelled
// before the next fetch once `options.cancel` is cancelled.
std::vector<CrawledPage> crawl(const std::string& start_url, const CrawlOptions& options);
std::vector<CrawledPage> crawl(const std::string& start_url, int max_depth = 0, int max_pages = 500,
                               int timeout = 30);

}  // namespace zirn
