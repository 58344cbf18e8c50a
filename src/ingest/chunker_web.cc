// Placeholder until the web harvester is built.

#include <stdexcept>

#include "ingest/chunker.h"

namespace zirn {

std::vector<ChunkRecord> chunk_web(const std::string& url, const std::string& /*source_name*/,
                                   int /*max_depth*/, int /*max_pages*/) {
  throw std::runtime_error("web harvesting is not available: " + url);
}

}  // namespace zirn
