#pragma once
// Notices rows of `chunks` committed by other connections: another process
// on the same data folder (the server beside the tool bridge), so that its
// ingests and removals reach this process's index without a restart.
//
// Triggers on `chunks` count every inserted, updated and deleted row in the
// one-row table `chunk_changes`, whoever writes. This connection counts its
// own row changes through SQLite's update, commit and rollback hooks. The
// other connections' share is the counter's growth less our own; SQLite's
// data_version (which moves only on other connections' commits) makes the
// check one pragma when nothing else was committed.
//
// Which rows changed: triggers also append each changed row's doc_id to
// `chunk_change_log`, numbered in commit order. A reader remembers the last
// number it looked at and reads the ids after it. The log keeps only its
// newest rows (about LOG_KEPT_ROWS), so a reader that fell further behind
// learns that it missed some and must read everything again.
//
// Thread-safety: the hooks run inside this connection's statements.
// check_locked() REQUIRES the owner's write mutex held (so no own commit is
// in flight) and is not safe to call from two threads at once.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zirn {

class Database;

class ChunkChangeCounter {
 public:
  // The counter table and its triggers; REQUIRES a write transaction open.
  static void create_schema(Database& db);

  // Installs the hooks on `db` and takes the current state as seen.
  // REQUIRES: create_schema has run; `db` outlives this object.
  explicit ChunkChangeCounter(Database& db);
  ~ChunkChangeCounter();  // removes the hooks
  ChunkChangeCounter(const ChunkChangeCounter&) = delete;
  ChunkChangeCounter& operator=(const ChunkChangeCounter&) = delete;

  // Rows older than this many changes leave the log.
  static constexpr std::int64_t LOG_KEPT_ROWS = 65536;

  // Where the log's numbering and the counter of a store stand.
  struct Numbering {
    std::int64_t log_end = 0;  // the number of the newest log row ever written
    std::int64_t total = 0;    // chunk_changes
    bool past(const Numbering& other) const { return log_end > other.log_end && total > other.total; }
  };
  static Numbering numbering(Database& db);
  // After the rows of `db` were replaced whole (a restore): the log emptied
  // and numbered on past both `before` and its own numbers, the counter
  // moved past both. A reader of either store then sees changes by others
  // and a log that no longer holds the ones it missed, so it reads
  // everything again; starting again from 0 would read as "nothing
  // changed". REQUIRES: create_schema has run on `db`; no transaction open.
  static void number_past(Database& db, const Numbering& before);

  struct OtherChanges {
    bool any = false;  // another connection changed chunk rows
    // Ids of the chunk rows changed since the previous look, each once, in
    // change order (ours made meanwhile among them); nullopt when the log
    // no longer holds them all.
    std::optional<std::vector<std::string>> doc_ids;
  };
  // What other connections changed in chunk rows since the previous call
  // (or construction); doc_ids are read only when they changed some.
  // Throws SqliteError.
  OtherChanges check_locked();

  // Called by the connection's hooks.
  void note_row_change(const char* table);
  void note_commit();
  void note_rollback();

 private:
  OtherChanges check_in_snapshot();  // REQUIRES: a read transaction open
  std::int64_t read_data_version();
  std::int64_t read_counter();
  std::int64_t read_log_end();  // the number of the newest log row ever written
  // The ids logged after seen_log_; nullopt when some of them were pruned.
  std::optional<std::vector<std::string>> read_log_since_seen();

  Database& db_;
  std::int64_t pending_ = 0;            // own row changes of the open transaction (hook thread only)
  std::atomic<std::int64_t> own_{0};    // own row changes committed
  std::int64_t data_version_ = 0;       // as last seen by check_locked
  std::int64_t seen_counter_ = 0;
  std::int64_t seen_own_ = 0;
  std::int64_t seen_log_ = 0;           // the last log row looked at
};

// A thread that calls `poll` every `interval` seconds until stopped.
class PollThread {
 public:
  PollThread(std::string name, double interval, std::function<void()> poll);
  ~PollThread();  // stops and joins
  PollThread(const PollThread&) = delete;
  PollThread& operator=(const PollThread&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;  // GUARDED_BY(mutex_)
  std::thread thread_;
};

}  // namespace zirn
