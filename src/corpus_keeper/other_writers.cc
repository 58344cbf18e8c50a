#include "corpus_keeper/other_writers.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <unordered_set>
#include <utility>

#include "common/console.h"
#include "common/sqlite.h"
#include "common/thread_pool.h"

namespace zirn {

namespace {

constexpr const char* COUNTER_SCHEMA[] = {
    "CREATE TABLE IF NOT EXISTS chunk_changes (id INTEGER PRIMARY KEY CHECK (id = 1), total INTEGER NOT NULL)",
    "INSERT OR IGNORE INTO chunk_changes (id, total) VALUES (1, 0)",
    "CREATE TRIGGER IF NOT EXISTS chunk_changes_insert AFTER INSERT ON chunks "
    "BEGIN UPDATE chunk_changes SET total = total + 1 WHERE id = 1; END",
    "CREATE TRIGGER IF NOT EXISTS chunk_changes_update AFTER UPDATE ON chunks "
    "BEGIN UPDATE chunk_changes SET total = total + 1 WHERE id = 1; END",
    "CREATE TRIGGER IF NOT EXISTS chunk_changes_delete AFTER DELETE ON chunks "
    "BEGIN UPDATE chunk_changes SET total = total + 1 WHERE id = 1; END",
    // AUTOINCREMENT: numbers are never reused, even when pruning empties the
    // log, so a reader's last number stays meaningful.
    "CREATE TABLE IF NOT EXISTS chunk_change_log (seq INTEGER PRIMARY KEY AUTOINCREMENT, doc_id TEXT NOT NULL)",
    "CREATE TRIGGER IF NOT EXISTS chunk_change_log_insert AFTER INSERT ON chunks "
    "BEGIN INSERT INTO chunk_change_log (doc_id) VALUES (NEW.doc_id); END",
    "CREATE TRIGGER IF NOT EXISTS chunk_change_log_update AFTER UPDATE ON chunks "
    "BEGIN INSERT INTO chunk_change_log (doc_id) VALUES (OLD.doc_id); "
    "INSERT INTO chunk_change_log (doc_id) SELECT NEW.doc_id WHERE NEW.doc_id IS NOT OLD.doc_id; END",
    "CREATE TRIGGER IF NOT EXISTS chunk_change_log_delete AFTER DELETE ON chunks "
    "BEGIN INSERT INTO chunk_change_log (doc_id) VALUES (OLD.doc_id); END",
    // Pruned in steps of 4096 rows, so writes pay for it once per 4096 rows.
    "CREATE TRIGGER IF NOT EXISTS chunk_change_log_prune AFTER INSERT ON chunk_change_log "
    "WHEN NEW.seq % 4096 = 0 BEGIN DELETE FROM chunk_change_log WHERE seq <= NEW.seq - 65536; END",
};
static_assert(ChunkChangeCounter::LOG_KEPT_ROWS == 65536, "the prune trigger keeps this many rows");

// SQLite's hooks, forwarded to the counter. They run inside the statement
// that changes, commits or rolls back, on the thread that runs it.
void update_hook(void* self, int, const char*, const char* table, sqlite3_int64) {
  static_cast<ChunkChangeCounter*>(self)->note_row_change(table);
}
int commit_hook(void* self) {
  static_cast<ChunkChangeCounter*>(self)->note_commit();
  return 0;  // go on with the commit
}
void rollback_hook(void* self) { static_cast<ChunkChangeCounter*>(self)->note_rollback(); }

}  // namespace

void ChunkChangeCounter::create_schema(Database& db) {
  for (const char* statement : COUNTER_SCHEMA) db.exec(statement);
}

ChunkChangeCounter::Numbering ChunkChangeCounter::numbering(Database& db) {
  Numbering at;
  Statement log = db.prepare("SELECT seq FROM sqlite_sequence WHERE name = 'chunk_change_log'");
  if (log.step()) at.log_end = log.column_int(0);
  Statement total = db.prepare("SELECT total FROM chunk_changes WHERE id = 1");
  if (total.step()) at.total = total.column_int(0);
  return at;
}

void ChunkChangeCounter::number_past(Database& db, const Numbering& before) {
  Transaction tx(db);
  const Numbering now = numbering(db);
  const std::int64_t log_end = std::max(before.log_end, now.log_end) + 1;
  db.exec("DELETE FROM chunk_change_log");
  Statement numbered = db.prepare("UPDATE sqlite_sequence SET seq = ? WHERE name = 'chunk_change_log'");
  numbered.bind(1, log_end).run();
  if (db.changes() == 0) {
    db.prepare("INSERT INTO sqlite_sequence (name, seq) VALUES ('chunk_change_log', ?)").bind(1, log_end).run();
  }
  db.prepare("INSERT OR REPLACE INTO chunk_changes (id, total) VALUES (1, ?)")
      .bind(1, std::max(before.total, now.total) + 1)
      .run();
  tx.commit();
}

ChunkChangeCounter::ChunkChangeCounter(Database& db) : db_(db) {
  db_.exec("BEGIN");
  try {
    seen_log_ = read_log_end();
    data_version_ = read_data_version();
    seen_counter_ = read_counter();
    db_.exec("COMMIT");
  } catch (...) {
    db_.exec("ROLLBACK");
    throw;
  }
  sqlite3_update_hook(db_.handle(), update_hook, this);
  sqlite3_commit_hook(db_.handle(), commit_hook, this);
  sqlite3_rollback_hook(db_.handle(), rollback_hook, this);
}

ChunkChangeCounter::~ChunkChangeCounter() {
  sqlite3_update_hook(db_.handle(), nullptr, nullptr);
  sqlite3_commit_hook(db_.handle(), nullptr, nullptr);
  sqlite3_rollback_hook(db_.handle(), nullptr, nullptr);
}

// Our own changes are counted the way the triggers count them: one per row
// inserted, updated or deleted (rows that REPLACE deletes fire neither).
void ChunkChangeCounter::note_row_change(const char* table) {
  if (table != nullptr && std::strcmp(table, "chunks") == 0) ++pending_;
}

void ChunkChangeCounter::note_commit() {
  own_.fetch_add(pending_);
  pending_ = 0;
}

void ChunkChangeCounter::note_rollback() { pending_ = 0; }

std::int64_t ChunkChangeCounter::read_data_version() {
  Statement st = db_.prepare("PRAGMA data_version");
  return st.step() ? st.column_int(0) : 0;
}

std::int64_t ChunkChangeCounter::read_counter() {
  Statement st = db_.prepare("SELECT total FROM chunk_changes WHERE id = 1");
  return st.step() ? st.column_int(0) : 0;
}

std::int64_t ChunkChangeCounter::read_log_end() {
  Statement st = db_.prepare("SELECT seq FROM sqlite_sequence WHERE name = 'chunk_change_log'");
  return st.step() ? st.column_int(0) : 0;
}

std::optional<std::vector<std::string>> ChunkChangeCounter::read_log_since_seen() {
  const std::int64_t end = read_log_end();
  const std::int64_t after = std::exchange(seen_log_, end);
  if (end <= after) return std::vector<std::string>{};
  // Numbers are consecutive (one writer at a time; a rollback takes its
  // numbers back) and pruning takes the oldest, so the log holds every row
  // after `after` exactly when it holds the next one.
  Statement next = db_.prepare("SELECT seq FROM chunk_change_log WHERE seq = ?");
  next.bind(1, after + 1);
  if (!next.step()) return std::nullopt;
  std::vector<std::string> doc_ids;
  std::unordered_set<std::string> listed;
  Statement rows = db_.prepare("SELECT doc_id FROM chunk_change_log WHERE seq > ? AND seq <= ? ORDER BY seq");
  rows.bind(1, after).bind(2, end);
  while (rows.step()) {
    std::string doc_id = rows.column_text(0);
    if (listed.insert(doc_id).second) doc_ids.push_back(std::move(doc_id));
  }
  return doc_ids;
}

ChunkChangeCounter::OtherChanges ChunkChangeCounter::check_locked() {
  // One read snapshot for all of it: its first read fixes the version, the
  // counter and the log it sees, so they agree.
  db_.exec("BEGIN");
  try {
    OtherChanges changes = check_in_snapshot();
    db_.exec("COMMIT");
    return changes;
  } catch (...) {
    db_.exec("ROLLBACK");
    throw;
  }
}

ChunkChangeCounter::OtherChanges ChunkChangeCounter::check_in_snapshot() {
  const std::int64_t log_end = read_log_end();
  const std::int64_t version = read_data_version();
  if (version == data_version_) {
    // Only our own commits since the last look: their log rows are no news.
    seen_log_ = log_end;
    return {};
  }
  data_version_ = version;
  const std::int64_t counter = read_counter();
  const std::int64_t own = own_.load();
  const std::int64_t others = (counter - seen_counter_) - (own - seen_own_);
  seen_counter_ = counter;
  seen_own_ = own;
  if (others == 0) {
    seen_log_ = log_end;
    return {};
  }
  return {true, read_log_since_seen()};
}

PollThread::PollThread(std::string name, double interval, std::function<void()> poll) {
  const auto period = std::chrono::duration<double>(interval > 0 ? interval : 1.0);
  thread_ = start_thread(std::move(name), [this, period, poll = std::move(poll)] {
    std::unique_lock lock(mutex_);
    while (!wake_.wait_for(lock, period, [this] { return stop_; })) {
      lock.unlock();
      try {
        poll();
      } catch (const std::exception& error) {
        console_line(std::string("  [SYNC] ") + error.what());
      } catch (...) {
        console_line("  [SYNC] unknown error");
      }
      lock.lock();
    }
  });
}

PollThread::~PollThread() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

}  // namespace zirn
