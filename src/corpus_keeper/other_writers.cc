#include "corpus_keeper/other_writers.h"

#include <sqlite3.h>

#include <chrono>
#include <cstring>
#include <exception>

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
};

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

ChunkChangeCounter::ChunkChangeCounter(Database& db) : db_(db) {
  data_version_ = read_data_version();
  seen_counter_ = read_counter();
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

bool ChunkChangeCounter::check_locked() {
  const std::int64_t version = read_data_version();
  if (version == data_version_) return false;  // nobody else committed anything
  data_version_ = version;
  const std::int64_t counter = read_counter();
  const std::int64_t own = own_.load();
  const std::int64_t others = (counter - seen_counter_) - (own - seen_own_);
  seen_counter_ = counter;
  seen_own_ = own;
  return others != 0;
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
