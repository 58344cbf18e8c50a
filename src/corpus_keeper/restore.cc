// Taking up a restored corpus.db and sources.json while the keeper runs.
#include "common/console.h"
#include "corpus_keeper/corpus_keeper.h"
#include "corpus_keeper/other_writers.h"

namespace zirn {

std::vector<std::string> CorpusKeeper::take_up_restore(const std::optional<std::filesystem::path>& corpus_db,
                                                       const std::optional<Json>& sources) {
  // No refresh or other write of this process runs (the caller holds the
  // folder's gate alone). An index build may: it waits for nothing here,
  // and the whole index that follows (index_restored) replaces what it
  // built or wrote of the term graph.
  {
    std::lock_guard write(write_mutex_);
    const ChunkChangeCounter::Numbering before = ChunkChangeCounter::numbering(db_);
    if (corpus_db) {
      // Numbered before it is copied in, so no reader sees it otherwise.
      {
        Database restored(*corpus_db);
        if (!ChunkChangeCounter::numbering(restored).past(before)) ChunkChangeCounter::number_past(restored, before);
      }
      copy_database_from(db_, *corpus_db);
    } else {
      ChunkChangeCounter::number_past(db_, before);
    }
  }
  create_schema(sources ? *sources : manifest_.entries());  // a copy from an older build gains the newer columns
  {
    std::lock_guard write(write_mutex_);
    recount_chunks_locked();
    // This process has seen what it restored: only the others read again.
    chunk_changes_.reset();
    chunk_changes_ = std::make_unique<ChunkChangeCounter>(db_);
  }
  if (sources) manifest_.update([&](Json& entries) { entries = *sources; });
  forget_cached_reads();
  return mend_manifest();
}

void CorpusKeeper::index_restored() {
  std::unique_lock index = lock_for_whole_index();
  index_whole_locked("the restored corpus could not be indexed");
  console_line("  Restored corpus: " + std::to_string(total_chunks()) + " chunks");
}

void CorpusKeeper::forget_cached_reads() {
  {
    std::lock_guard state(state_mutex_);
    unchunked_.clear();
  }
  secrets_.forget_key();
}

}  // namespace zirn
