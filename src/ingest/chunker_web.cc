// Web sources: crawl a web address and cut every page into web records.

#include "ingest/chunker.h"
#include "ingest/web_harvester.h"

namespace zirn {

std::vector<ChunkRecord> chunk_web(const std::string& url, const std::string& source_name, int max_depth,
                                   int max_pages) {
  const std::vector<CrawledPage> pages = crawl(url, max_depth, max_pages);
  std::vector<ChunkRecord> records;
  for (const CrawledPage& page : pages) {
    std::vector<ChunkRecord> page_records = chunk_web_page(page.url, page.title, page.text, source_name);
    records.insert(records.end(), std::make_move_iterator(page_records.begin()),
                   std::make_move_iterator(page_records.end()));
  }
  return records;
}

}  // namespace zirn
