// Taking up a restored corpus.db and sources.json while the keeper runs.
#include "common/console.h"
#include "corpus_keeper/corpus_keeper.h"
#include "corpus_keeper/other_writers.h"

namespace zirn {

void CorpusKeeper::take_up_restore(const std::optional<std::filesystem::path>& corpus_db,
                                   const std::optional<Json>& sources) {
  // Lock order: refresh -> index -> write. No refresh, watcher poll or
  // index build runs while the stored corpus changes under it.
  std::lock_guard refresh(refresh_mutex_);
  std::unique_lock index = lock_for_whole_index();
  if (corpus_db) {
    std::lock_guard write(write_mutex_);
    copy_database_from(db_, *corpus_db);
  }
  create_schema(sources ? *sources : manifest_.entries());  // a copy from an older build gains the newer columns
  {
    std::lock_guard write(write_mutex_);
    recount_chunks_locked();
    if (corpus_db) {
      // The counters and the log start afresh with the restored store: what
      // was seen of the previous one means nothing in it.
      chunk_changes_.reset();
      chunk_changes_ = std::make_unique<ChunkChangeCounter>(db_);
    }
  }
  if (sources) manifest_.update([&](Json& entries) { entries = *sources; });
  {
    std::lock_guard state(state_mutex_);
    unchunked_.clear();
  }
  secrets_.forget_key();
  index_whole_locked("the restored corpus could not be indexed");
  console_line("  Restored corpus: " + std::to_string(total_chunks()) + " chunks");
}

}  // namespace zirn
