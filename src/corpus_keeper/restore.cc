// Taking up a restored corpus.db and sources.json while the keeper runs.
#include "common/console.h"
#include "corpus_keeper/corpus_keeper.h"

namespace zirn {

void CorpusKeeper::take_up_restore(const std::optional<std::filesystem::path>& corpus_db,
                                   const std::optional<Json>& sources) {
  // Lock order: refresh -> index -> write. No refresh, watcher poll or
  // index build runs while the stored corpus changes under it.
  std::lock_guard refresh(refresh_mutex_);
  {
    // A background re-index in progress gives way: the rebuild below covers it.
    std::lock_guard reindex(reindex_mutex_);
    ++full_rebuilds_waiting_;
    reindex_cancel_ = true;
  }
  std::unique_lock index(index_mutex_);
  {
    std::lock_guard reindex(reindex_mutex_);
    if (--full_rebuilds_waiting_ == 0 && !shutting_down_) reindex_cancel_ = false;
  }
  wait_for_background_locked(index);
  if (corpus_db) {
    std::lock_guard write(write_mutex_);
    copy_database_from(db_, *corpus_db);
  }
  create_schema();  // a copy from an older build gains the newer columns
  {
    std::lock_guard write(write_mutex_);
    recount_chunks_locked();
  }
  if (sources) manifest_.update([&](Json& entries) { entries = *sources; });
  {
    std::lock_guard state(state_mutex_);
    unchunked_.clear();
  }
  secrets_.forget_key();
  indexing_ = true;
  std::uint64_t covered = 0;
  try {
    covered = rebuild_index_locked(FullIndex{&shutting_down_});
  } catch (...) {
    set_index_error(std::string("the restored corpus could not be indexed"));
    {
      std::lock_guard state(state_mutex_);
      index_retry_needed_ = true;
    }
    indexing_ = false;
    throw;
  }
  {
    std::lock_guard state(state_mutex_);
    index_retry_needed_ = false;
  }
  indexing_ = false;
  record_covered(Upkeep::index, covered);
  record_covered(Upkeep::graph, covered);
  console_line("  Restored corpus: " + std::to_string(total_chunks()) + " chunks");
}

}  // namespace zirn
