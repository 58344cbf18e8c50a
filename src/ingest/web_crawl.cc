// Bounded breadth-first crawl over same-host links.

#include <algorithm>
#include <deque>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <utility>

#include "common/console.h"
#include "common/http_client.h"
#include "common/text.h"
#include "ingest/web_harvester.h"
#include "ingest/web_url.h"

namespace zirn {
namespace {

// Upper bound on link depth; a larger requested depth is lowered to this.
constexpr int MAX_DEPTH = 3;
constexpr int MAX_PAGES = 5000;

struct QueuedAddress {
  std::string url;
  int depth;
};

std::string document_title(const std::string& final_url) {
  try {
    const UrlParts parts = url_parse(final_url);
    std::string_view segment = last_path_segment(parts.path);
    if (!segment.empty()) return std::string(segment);
  } catch (const std::invalid_argument&) {
  }
  return final_url;
}

bool has_visible_text(std::string_view text) { return !strip(text).empty(); }

class Crawl {
 public:
  // Limits are clamped, not rejected: a max_depth of 7 becomes 3, -1 becomes 0, and a max_pages of
  // 0 becomes 1. The request budget scales with the clamped page cap, so failed fetches cannot run
  // on without end.
  Crawl(const std::string& start_url, const CrawlOptions& options)
      : start_url_(start_url),
        max_depth_(std::clamp(options.max_depth, 0, MAX_DEPTH)),
        max_pages_(static_cast<std::size_t>(std::clamp(options.max_pages, 1, MAX_PAGES))),
        max_requests_(max_pages_ * MAX_REQUESTS_PER_PAGE),
        fetch_options_{options.timeout, options.fetch_deadline_seconds},
        cancel_(options.cancel) {}

  // The deque is used first in, first out, so every page at one depth is taken before any page at
  // the next. The loop ends when the queue is empty, when max_pages_ results are held, or when the
  // request budget is used up.
  std::vector<CrawledPage> run() {
    enqueue(start_url_, 0);
    while (!queue_.empty() && results_.size() < max_pages_) {
      QueuedAddress next = std::move(queue_.front());
      queue_.pop_front();
      // An address can turn visited after it was queued, when an earlier redirect ended on it;
      // such a copy is dropped here without a request.
      if (visited_.contains(next.url)) continue;
      // The budget is checked before each fetch, so at most max_requests_ fetches are made,
      // whether they succeed or fail.
      if (requests_ >= max_requests_) {
        console_line("  Crawl stopped after " + std::to_string(requests_) + " requests");
        break;
      }
      cancel_.throw_if_cancelled();
      // Marked before fetching, so an address that fails is never tried again.
      visited_.insert(next.url);
      visit(next);
    }
    return std::move(results_);
  }

 private:
  // Progress is printed only when links may be followed, so a depth-zero crawl prints nothing. The
  // number shown is results_.size() + 1, so fetches that fail or give no text do not move it
  // forward.
  void visit(const QueuedAddress& address) {
    if (max_depth_ > 0) {
      console_line("  Fetching page " + std::to_string(results_.size() + 1) + "/" + std::to_string(max_pages_) +
                   ": " + redact_url_credentials(address.url));
    }
    std::optional<FetchResult> fetched = fetch(address.url);
    if (!fetched) return;
    // Recording the redirect target keeps later queued copies of it from being fetched. This
    // response is still handled even when the target was already taken, so a redirect to a seen
    // page gives a second result.
    if (fetched->final_url != address.url) visited_.insert(fetched->final_url);
    // An error while processing one page is only warned about; the crawl goes on.
    try {
      handle(address, *fetched);
    } catch (const std::exception& error) {
      console_line("  Warning: failed to process " + redact_url_credentials(fetched->final_url) + ": " +
                   redact_url_credentials(error.what()));
    }
  }

  // nullopt when a later address fails; the start address failing ends the crawl.
  std::optional<FetchResult> fetch(const std::string& url) {
    // Counted before the attempt, so failures use up the budget. The start address is always the
    // first request, which is how requests_ == 1 identifies it below.
    ++requests_;
    try {
      return fetch_url(url, fetch_options_);
    } catch (const std::exception& error) {
      if (requests_ > 1) return std::nullopt;
      const auto* failed = dynamic_cast<const FetchError*>(&error);
      // The start page failing ends the whole crawl; the flag records whether the fetch was
      // refused by the address check.
      throw StartPageError("Failed to fetch " + redact_url_credentials(url) + ": " + redact_url_credentials(error.what()),
                           failed != nullptr && failed->address_refused());
    }
  }

  void handle(const QueuedAddress& address, const FetchResult& page) {
    // A document suffix on either the final or the requested address sends the body to the
    // document readers, whatever its content type.
    if (_is_file_url(page.final_url) || _is_file_url(address.url)) {
      std::string text = _read_file_url(page.body, page.final_url, page.content_type, address.url);
      if (!text.empty()) results_.push_back({page.final_url, document_title(page.final_url), std::move(text)});
      return;  // a document's links are never followed
    }
    const std::string content_type = ascii_lower(page.content_type);
    // An empty content type counts as HTML. Other types count as text only when they contain
    // "text/"; images, JSON and PDF without a document suffix give nothing.
    if (content_type.empty() || content_type.find("html") != std::string::npos) {
      handle_html(address, page);
    } else if (content_type.find("text/") != std::string::npos) {
      std::string text = repair_utf8(page.body);
      if (has_visible_text(text)) results_.push_back({page.final_url, page.final_url, std::move(text)});
    }
  }

  // Text is stored only when visible, but links are still followed, so a page made only of links
  // still leads onward.
  void handle_html(const QueuedAddress& address, const FetchResult& page) {
    PageText extracted = strip_html(page.body, page.content_type);
    if (has_visible_text(extracted.text)) {
      std::string title = extracted.title.empty() ? page.final_url : std::move(extracted.title);
      results_.push_back({page.final_url, std::move(title), std::move(extracted.text)});
    }
    // No links are taken at the depth limit, or once the page cap is already reached.
    if (address.depth >= max_depth_ || results_.size() >= max_pages_) return;
    std::vector<std::string> links = extract_links(page.body, page.final_url, page.content_type);
    // Only the first MAX_LINKS_PER_PAGE links are kept, in the order extract_links returns them.
    if (links.size() > MAX_LINKS_PER_PAGE) links.resize(MAX_LINKS_PER_PAGE);
    for (std::string& link : links) enqueue(std::move(link), address.depth + 1);
  }

  // Addresses already taken or waiting are not queued again: the copy would
  // be dropped when taken anyway.
  void enqueue(std::string url, int depth) {
    // Once the queue holds MAX_QUEUE addresses, new links are dropped without notice.
    if (visited_.contains(url) || queued_.contains(url) || queue_.size() >= MAX_QUEUE) return;
    queued_.insert(url);
    queue_.push_back({std::move(url), depth});
  }

  const std::string start_url_;
  const int max_depth_;
  const std::size_t max_pages_;
  const std::size_t max_requests_;
  const FetchOptions fetch_options_;
  const CancelToken cancel_;
  std::deque<QueuedAddress> queue_;
  std::unordered_set<std::string> visited_;
  // Every address ever queued; together with visited_ it keeps one address from being queued
  // twice.
  std::unordered_set<std::string> queued_;
  std::vector<CrawledPage> results_;
  std::size_t requests_ = 0;
};

}  // namespace

std::vector<CrawledPage> crawl(const std::string& start_url, const CrawlOptions& options) {
  return Crawl(start_url, options).run();
}

std::vector<CrawledPage> crawl(const std::string& start_url, int max_depth, int max_pages, int timeout) {
  CrawlOptions options;
  options.max_depth = max_depth;
  options.max_pages = max_pages;
  options.timeout = timeout;
  return crawl(start_url, options);
}

}  // namespace zirn
