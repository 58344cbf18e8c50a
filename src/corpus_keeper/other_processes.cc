// Other processes on the same data folder: noticing their chunk commits and
// bringing the index up to date with them.

#include <algorithm>
#include <unordered_set>

#include "common/console.h"
#include "common/pyfmt.h"
#include "corpus_keeper/corpus_keeper.h"
#include "engine/generation.h"

namespace zirn {
namespace {

// Ids per statement when reading the changed rows.
constexpr std::size_t IDS_PER_READ = 500;

// True when the live document `doc_id` of `gen` already reads as `doc`.
bool indexed_as(const engine::Generation& gen, const engine::SnapshotDoc& doc) {
  std::optional<engine::DocIndex> index = gen.doc_index(doc.doc_id);
  return index && gen.doc_texts[*index] == doc.text && gen.doc_titles[*index] == doc.title;
}

}  // namespace

// REQUIRES: write_mutex_ held (no own commit in flight).
engine::IndexChanges CorpusKeeper::stored_changes_locked(const std::vector<std::string>& doc_ids) {
  engine::IndexChanges changes;
  std::unordered_set<std::string> stored;
  for (std::size_t start = 0; start < doc_ids.size(); start += IDS_PER_READ) {
    const std::size_t count = std::min(IDS_PER_READ, doc_ids.size() - start);
    // In storage order, as a whole index would take them.
    Statement rows = db_.prepare("SELECT doc_id, title, text FROM chunks WHERE doc_id IN (" +
                                 sql_placeholders(count) + ") ORDER BY rowid");
    for (std::size_t i = 0; i < count; ++i) rows.bind(static_cast<int>(i + 1), doc_ids[start + i]);
    while (rows.step()) {
      stored.insert(rows.column_text(0));
      changes.added.push_back({rows.column_text(0), rows.column_text(1), rows.column_text(2)});
    }
  }
  for (const std::string& doc_id : doc_ids)
    if (!stored.contains(doc_id)) changes.removed.push_back(doc_id);

  // Our own changes among them are in the index already. Only while no whole
  // index runs: its corpus may predate them, and it takes the journal only.
  std::lock_guard journal(journal_mutex_);
  if (journal_recording_) return changes;
  std::shared_ptr<const engine::Generation> gen = engine::current_generation();
  std::erase_if(changes.added, [&](const engine::SnapshotDoc& doc) { return indexed_as(*gen, doc); });
  std::erase_if(changes.removed, [&](const std::string& doc_id) { return !gen->doc_index(doc_id); });
  return changes;
}

bool CorpusKeeper::notice_other_writers() {
  std::lock_guard sync(sync_mutex_);
  std::optional<std::size_t> indexed;  // chunks that took the incremental road
  {
    std::lock_guard lock(write_mutex_);
    ChunkChangeCounter::OtherChanges other = chunk_changes_->check_locked();
    if (!other.any) return false;
    recount_chunks_locked();
    // Missed changes (a restore numbers past them all): read everything again.
    if (!other.doc_ids) forget_cached_reads();
    if (other.doc_ids && !whole_index_due()) {
      engine::IndexChanges changes = stored_changes_locked(*other.doc_ids);
      // A batch that outweighs the corpus is built whole; not here, under the write mutex.
      if (changes.added.size() < engine::N()) {
        indexed = changes.added.size() + changes.removed.size();
        apply_index_changes(std::move(changes));
      }
    }
  }
  if (!indexed) {
    console_line("  [SYNC] The corpus was changed by another process; re-indexing");
    rebuild_index();
    return true;
  }
  console_line("  [SYNC] The corpus was changed by another process; " + group_thousands(static_cast<std::int64_t>(*indexed)) +
               " chunks re-indexed");
  finish_index_change(true);
  return true;
}

void CorpusKeeper::start_sync_watch(double interval) {
  std::lock_guard lock(sync_watch_mutex_);
  if (sync_watch_) return;
  sync_watch_ = std::make_unique<PollThread>("zirn-sync", interval, [this] { notice_other_writers(); });
}

}  // namespace zirn
