#pragma once
// Moves WAL checkpoints off the commit path of the writer connection.
//
// SQLite's automatic checkpoint runs inside the COMMIT that pushes the log
// past its limit: that commit then copies every logged page into the
// database file and waits for two fsyncs, all while the writer holds its
// lock. Instead, a commit hook on the writer only notes the log size, and
// a thread ("zirn-checkpoint") on its own connection runs a PASSIVE
// checkpoint once the log holds `log_bytes` bytes of pages. Commits stay as
// durable as before (the log is the same); only who copies it changes.
//
// While it lives it replaces the writer's automatic checkpoints; the
// destructor restores them (SQLite also checkpoints when the last
// connection closes). Thread-safe.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "common/sqlite.h"

namespace zirn {

class WalCheckpointer {
 public:
  static constexpr std::int64_t DEFAULT_LOG_BYTES = 32 << 20;

  // `writer` must be in WAL mode and outlive this object. Throws SqliteError
  // when the checkpoint connection can't be opened.
  explicit WalCheckpointer(Database& writer, std::int64_t log_bytes = DEFAULT_LOG_BYTES);
  // Restores the writer's automatic checkpoints, then stops the thread
  // (a checkpoint in progress finishes first).
  ~WalCheckpointer();
  WalCheckpointer(const WalCheckpointer&) = delete;
  WalCheckpointer& operator=(const WalCheckpointer&) = delete;

  // Checkpoints run so far.
  std::int64_t checkpoints_run() const;

 private:
  static int on_commit(void* self, struct sqlite3* db, const char* schema, int pages);
  void run();

  Database& writer_;
  int pages_threshold_;
  int previous_autocheckpoint_;
  std::unique_ptr<Database> connection_;  // used only by the thread

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool requested_ = false;          // GUARDED_BY(mutex_)
  bool stopping_ = false;           // GUARDED_BY(mutex_)
  std::int64_t checkpoints_ = 0;    // GUARDED_BY(mutex_)
  std::thread thread_;
};

}  // namespace zirn
