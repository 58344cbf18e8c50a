// Agent memories: listing, deletion and the expiry sweep.
//
// Mend: deletion and the sweep drop from the live index exactly the mirror
// chunks they deleted, so a search hit's id passed as a memory id neither
// leaves the index nor comes back at the next rebuild. Mend: the sweep runs
// at start-up, on each watcher poll and, once a memory's expiry has passed,
// before the next search or recall, so an expired memory leaves search at
// once.
#include <exception>

#include "common/clock.h"
#include "common/console.h"
#include "common/restore_journal.h"
#include "corpus_keeper/corpus_keeper.h"
#include "corpus_keeper/keeper_text.h"

namespace zirn {
namespace {

constexpr std::size_t IDS_PER_STATEMENT = 500;

}  // namespace

std::vector<MemoryListItem> CorpusKeeper::list_memories(const std::optional<std::string>& session_id,
                                                        const std::optional<std::vector<std::string>>& tags,
                                                        int limit) {
  std::string sql =
      "SELECT memory_id, text, tags, session_id, source, created_at, superseded_by, recall_count, expires_at "
      "FROM memories";
  bool by_session = session_id && !session_id->empty();
  if (by_session) sql += " WHERE session_id = ?";
  sql += " ORDER BY created_at DESC";
  // On a reader of its own: a restore's take-up copies into the writer's
  // connection, which no read may hold open meanwhile.
  ReadPool::Lease lease = readers_.acquire();
  Statement& st = lease.statement(sql);
  if (by_session) st.bind(1, *session_id);

  std::set<std::string> wanted;
  if (tags) wanted.insert(tags->begin(), tags->end());
  std::string now = utc_now_iso();
  std::vector<MemoryListItem> items;
  // The filters run before the limit: stepping stops once `limit` items passed them.
  while ((limit < 0 || items.size() < static_cast<std::size_t>(limit)) && st.step()) {
    std::vector<std::string> row_tags =
        decode_string_list(st.column_optional_text(2)).value_or(std::vector<std::string>{});
    if (!wanted.empty()) {
      bool shared = false;
      for (const std::string& tag : row_tags) shared = shared || wanted.contains(tag);
      if (!shared) continue;
    }
    if (memory_expired(st.column_optional_text(8), now)) continue;
    MemoryListItem item;
    item.memory_id = st.column_text(0);
    item.text = st.column_text(1);
    item.tags = std::move(row_tags);
    item.session_id = st.column_optional_text(3);
    item.source = st.column_optional_text(4);
    item.created_at = st.column_text(5);
    item.superseded_by = st.column_optional_text(6);
    item.recall_count = st.is_null(7) ? 0 : st.column_int(7);
    items.push_back(std::move(item));
  }
  return items;
}

bool CorpusKeeper::delete_memory(const std::string& memory_id) {
  int chunks_deleted = 0;
  int memories_deleted = 0;
  {
    WritersLock writing = lock_for_write();
    std::lock_guard lock(write_mutex_);
    Transaction tx(db_);
    db_.prepare("DELETE FROM chunks WHERE doc_id = ? AND source_name = 'agent_memory'").bind(1, memory_id).run();
    chunks_deleted = db_.changes();
    db_.prepare("DELETE FROM memories WHERE memory_id = ?").bind(1, memory_id).run();
    memories_deleted = db_.changes();
    tx.commit();
    recount_chunks_locked();
  }
  // Only a deleted mirror chunk leaves the index: any other document with
  // this id is not a memory and keeps its row.
  if (chunks_deleted > 0) apply_index_op({IndexOp::Kind::remove, memory_id, "", ""});
  return memories_deleted > 0;
}

int CorpusKeeper::cleanup_expired_memories() {
  std::optional<WritersLock> writing = lock_for_own_write();
  if (!writing) return 0;  // the next start puts the memories back anyway
  return delete_expired_memories();
}

int CorpusKeeper::delete_expired_memories() {
  std::string now = utc_now_iso();
  std::vector<std::string> expired;
  std::vector<std::string> mirrors_deleted;
  {
    std::lock_guard lock(write_mutex_);
    Transaction tx(db_);
    Statement select =
        db_.prepare("SELECT memory_id FROM memories WHERE expires_at IS NOT NULL AND expires_at < ?");
    select.bind(1, now);
    while (select.step()) expired.push_back(select.column_text(0));
    if (expired.empty()) return 0;
    for (std::size_t start = 0; start < expired.size(); start += IDS_PER_STATEMENT) {
      std::size_t count = std::min(IDS_PER_STATEMENT, expired.size() - start);
      std::string in_list = sql_placeholders(count);
      Statement chunks = db_.prepare("DELETE FROM chunks WHERE doc_id IN (" + in_list +
                                     ") AND source_name = 'agent_memory' RETURNING doc_id");
      Statement memories = db_.prepare("DELETE FROM memories WHERE memory_id IN (" + in_list + ")");
      for (std::size_t i = 0; i < count; ++i) {
        chunks.bind(static_cast<int>(i + 1), expired[start + i]);
        memories.bind(static_cast<int>(i + 1), expired[start + i]);
      }
      while (chunks.step()) mirrors_deleted.push_back(chunks.column_text(0));
      memories.run();
    }
    tx.commit();
    recount_chunks_locked();
  }
  if (!mirrors_deleted.empty()) {
    engine::IndexChanges changes;  // one new generation for the whole sweep
    changes.removed = std::move(mirrors_deleted);
    std::lock_guard lock(write_mutex_);
    apply_index_changes(std::move(changes));
  }
  return static_cast<int>(expired.size());
}

void CorpusKeeper::sweep_expired_memories() {
  try {
    int removed = cleanup_expired_memories();
    if (removed > 0) console_line("  Expired memories removed: " + std::to_string(removed));
  } catch (const std::exception& error) {
    console_line(std::string("  Memory expiry sweep failed: ") + error.what());
  }
}

std::optional<std::string> CorpusKeeper::earliest_expiry() {
  ReadPool::Lease lease = readers_.acquire();
  Statement& st =
      lease.statement("SELECT expires_at FROM memories WHERE expires_at IS NOT NULL ORDER BY expires_at LIMIT 1");
  std::optional<std::string> earliest;
  if (st.step()) earliest = st.column_text(0);
  st.reset();
  return earliest;
}

bool CorpusKeeper::sweep_due_memories() {
  try {
    return sweep_due_memories(data_version());
  } catch (const std::exception& error) {
    console_line(std::string("  Memory expiry sweep failed: ") + error.what());
    return false;
  }
}

bool CorpusKeeper::sweep_due_memories(std::uint64_t version) {
  std::lock_guard lock(expiry_mutex_);
  try {
    if (expiry_version_ != version) {
      // Read after the version: at least as new as it.
      next_expiry_ = earliest_expiry();
      expiry_version_ = version;
    }
    // The sweep's own test, so a due sweep always removes that memory.
    const std::string now = utc_now_iso();
    if (!next_expiry_ || !(*next_expiry_ < now)) {
      set_unswept_memories({});
      return false;
    }
    expiry_version_.reset();
    // A read doesn't wait for a restore: while one is due the sweep waits
    // for a later read, and this one leaves the expired memories out.
    std::optional<WritersLock> writing = WritersLock::try_for_write(data_dir_);
    if (!writing) {
      set_unswept_memories(expired_memory_ids(now));
      return false;
    }
    const int removed = delete_expired_memories();
    set_unswept_memories({});
    if (removed > 0) console_line("  Expired memories removed: " + std::to_string(removed));
    return true;
  } catch (const std::exception& error) {
    expiry_version_.reset();
    console_line(std::string("  Memory expiry sweep failed: ") + error.what());
    return false;
  }
}

std::set<std::string> CorpusKeeper::expired_memory_ids(const std::string& now) {
  ReadPool::Lease lease = readers_.acquire();
  Statement& st = lease.statement("SELECT memory_id FROM memories WHERE expires_at IS NOT NULL AND expires_at < ?");
  st.bind(1, now);
  std::set<std::string> ids;
  while (st.step()) ids.insert(st.column_text(0));
  return ids;
}

void CorpusKeeper::set_unswept_memories(std::set<std::string> ids) {
  std::shared_ptr<const std::set<std::string>> kept;
  if (!ids.empty()) kept = std::make_shared<const std::set<std::string>>(std::move(ids));
  std::lock_guard state(state_mutex_);
  unswept_memories_ = std::move(kept);
}

std::shared_ptr<const std::set<std::string>> CorpusKeeper::unswept_memories() const {
  std::lock_guard state(state_mutex_);
  return unswept_memories_;
}

}  // namespace zirn
