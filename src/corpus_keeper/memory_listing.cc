// Agent memories: listing, deletion and the expiry sweep.
#include "common/clock.h"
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
  Statement st = db_.prepare(sql);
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
  int deleted = 0;
  {
    std::lock_guard lock(write_mutex_);
    Transaction tx(db_);
    db_.prepare("DELETE FROM chunks WHERE doc_id = ? AND source_name = 'agent_memory'").bind(1, memory_id).run();
    db_.prepare("DELETE FROM memories WHERE memory_id = ?").bind(1, memory_id).run();
    deleted = db_.changes();
    tx.commit();
    recount_chunks_locked();
  }
  apply_index_op({IndexOp::Kind::remove, memory_id, "", ""});
  return deleted > 0;
}

int CorpusKeeper::cleanup_expired_memories() {
  std::string now = utc_now_iso();
  std::vector<std::string> expired;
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
                                     ") AND source_name = 'agent_memory'");
      Statement memories = db_.prepare("DELETE FROM memories WHERE memory_id IN (" + in_list + ")");
      for (std::size_t i = 0; i < count; ++i) {
        chunks.bind(static_cast<int>(i + 1), expired[start + i]);
        memories.bind(static_cast<int>(i + 1), expired[start + i]);
      }
      chunks.run();
      memories.run();
    }
    tx.commit();
    recount_chunks_locked();
  }
  for (const std::string& id : expired) apply_index_op({IndexOp::Kind::remove, id, "", ""});
  return static_cast<int>(expired.size());
}

}  // namespace zirn
