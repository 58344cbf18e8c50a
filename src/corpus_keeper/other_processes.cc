// Other processes on the same data folder: noticing their chunk commits and
// re-indexing.

#include "common/console.h"
#include "corpus_keeper/corpus_keeper.h"

namespace zirn {

bool CorpusKeeper::notice_other_writers() {
  std::lock_guard sync(sync_mutex_);
  {
    std::lock_guard lock(write_mutex_);
    if (!chunk_changes_->check_locked()) return false;
    recount_chunks_locked();
  }
  console_line("  [SYNC] The corpus was changed by another process; re-indexing");
  rebuild_index();
  return true;
}

void CorpusKeeper::start_sync_watch(double interval) {
  std::lock_guard lock(sync_watch_mutex_);
  if (sync_watch_) return;
  sync_watch_ = std::make_unique<PollThread>("zirn-sync", interval, [this] { notice_other_writers(); });
}

}  // namespace zirn
