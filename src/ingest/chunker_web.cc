// Web sources: crawl a web address and cut every page into web records.

#include <optional>

#include "ingest/chunker.h"
#include "ingest/web_harvester.h"

namespace zirn {

// Crawls once from the start address, then chunks each returned page on its own and joins the
// results in crawl order, so record indexes restart for every page.
std::vector<ChunkRecord> chunk_web(const std::string& url, const std::string& source_name, int max_depth,
                                   int max_pages, std::shared_ptr<const IngestContext> context) {
  CrawlOptions options;
  options.max_depth = max_depth;
  options.max_pages = max_pages;
  // A null context leaves the crawl without a cancel hook.
  if (context) options.cancel = context->cancel;
  const std::vector<CrawledPage> pages = crawl(url, options);
  std::vector<ChunkRecord> records;
  for (const CrawledPage& page : pages) {
    std::vector<ChunkRecord> page_records = chunk_web_page(page.url, page.title, page.text, source_name);
    // Move iterators let each page's records be moved rather than copied into the result.
    records.insert(records.end(), std::make_move_iterator(page_records.begin()),
                   std::make_move_iterator(page_records.end()));
  }
  return records;
}

}  // namespace zirn
