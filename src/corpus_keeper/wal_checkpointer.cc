#include "corpus_keeper/wal_checkpointer.h"

#include <sqlite3.h>

#include <algorithm>
#include <string>

#include "common/console.h"
#include "common/thread_pool.h"

namespace zirn {
namespace {

int pragma_int(Database& db, const char* pragma, int fallback) {
  Statement st = db.prepare(pragma);
  return st.step() ? static_cast<int>(st.column_int(0)) : fallback;
}

int pages_in(Database& db, std::int64_t bytes) {
  std::int64_t page_size = std::max(512, pragma_int(db, "PRAGMA page_size", 4096));
  return static_cast<int>(std::clamp<std::int64_t>(bytes / page_size, 1, 1 << 20));
}

}  // namespace

WalCheckpointer::WalCheckpointer(Database& writer, std::int64_t log_bytes)
    : writer_(writer),
      pages_threshold_(pages_in(writer, log_bytes)),
      previous_autocheckpoint_(pragma_int(writer, "PRAGMA wal_autocheckpoint", 1000)),
      connection_(std::make_unique<Database>(writer.path())) {
  // A connection that has read nothing doesn't know the file is in WAL mode
  // yet, and its checkpoints would silently do nothing.
  connection_->exec("SELECT COUNT(*) FROM sqlite_master");
  thread_ = start_thread("zirn-checkpoint", [this] { run(); });
  // Replaces SQLite's own hook, which is what runs the automatic checkpoints.
  sqlite3_wal_hook(writer_.handle(), &WalCheckpointer::on_commit, this);
}

WalCheckpointer::~WalCheckpointer() {
  // Takes the writer's connection mutex, so no hook call is in flight after it.
  sqlite3_wal_autocheckpoint(writer_.handle(), previous_autocheckpoint_);
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::int64_t WalCheckpointer::checkpoints_run() const {
  std::lock_guard lock(mutex_);
  return checkpoints_;
}

// Called by SQLite on the committing thread, after each commit to the log.
int WalCheckpointer::on_commit(void* self, sqlite3*, const char*, int pages) {
  auto* checkpointer = static_cast<WalCheckpointer*>(self);
  if (pages < checkpointer->pages_threshold_) return SQLITE_OK;
  {
    std::lock_guard lock(checkpointer->mutex_);
    checkpointer->requested_ = true;
  }
  checkpointer->wake_.notify_one();
  return SQLITE_OK;
}

void WalCheckpointer::run() {
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [this] { return requested_ || stopping_; });
    if (stopping_) return;
    requested_ = false;
    lock.unlock();
    // PASSIVE: copies what no reader still needs and never blocks the writer.
    int rc = sqlite3_wal_checkpoint_v2(connection_->handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    if (rc != SQLITE_OK && rc != SQLITE_BUSY) {
      console_line(std::string("  WARNING: checkpoint failed: ") + sqlite3_errstr(rc));
    }
    lock.lock();
    ++checkpoints_;
  }
}

}  // namespace zirn
