#pragma once
// A restore replaces several files of a data folder one after another
// (corpus.db, sources.json, enterprise.db, secret.key). Before it replaces
// the first, it keeps what each file was in RESTORE_PREVIOUS_DIR and writes
// the journal, which names them; once every file is replaced and taken up,
// or put back after a failure, the journal goes. A process that opens the
// folder while a journal is left (a restore cut short by a crash or a kill)
// puts the previous files back before it opens any store: the folder is
// then as it was before that restore began.
//
// The folder's restore lock (an advisory lock on the folder itself) is held
// by a restore from before it writes anything until it is over, and by the
// opening check, so a process that opens the folder meanwhile waits for the
// restore instead of undoing it.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/write_gate.h"

namespace zirn {

inline constexpr std::string_view RESTORE_JOURNAL_FILE = ".restore-journal.json";
inline constexpr std::string_view RESTORE_PREVIOUS_DIR = ".restore-previous";
inline constexpr std::string_view WRITERS_LOCK_FILE = ".writers.lock";

// Holds the data folder's restore lock for its lifetime (waits for it).
// Throws std::system_error when the folder can't be opened.
class RestoreLock {
 public:
  explicit RestoreLock(const std::filesystem::path& data_dir);
  ~RestoreLock();
  RestoreLock(const RestoreLock&) = delete;
  RestoreLock& operator=(const RestoreLock&) = delete;
  RestoreLock(RestoreLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

  // The lock if no one holds it now, else nullopt (it does not wait: a
  // restore bounds its own wait). Throws std::system_error.
  static std::optional<RestoreLock> try_take(const std::filesystem::path& data_dir);

 private:
  RestoreLock() = default;
  int fd_ = -1;
};

// The data folder's writers lock (an advisory lock on WRITERS_LOCK_FILE):
// a restore holds it alone over its take-up (from copying the previous
// files until they are taken up or put back); a write that doesn't come
// through the restoring server's request gate (the server's background
// work, another process on the folder) holds it shared. So no such write
// lands in a half-restored folder, nor between the copies and an undo,
// which would lose it. The kernel lets go of a killed holder's lock.
// Writers of this process pass the folder's WriteGate first and hold the
// lock only while they hold their pass, so a restore that holds the gate
// finds the lock held by other processes alone.
// Waits for the lock. Throws std::system_error when the lock file can't be
// opened; for_write throws RestoreNotUndone besides.
class WritersLock {
 public:
  enum class Role : bool { write, restore };
  WritersLock(const std::filesystem::path& data_dir, Role role);
  ~WritersLock();
  WritersLock(const WritersLock&) = delete;
  WritersLock& operator=(const WritersLock&) = delete;

  // The lock held shared for one write, once no restore's journal is left
  // (one that failed and could not be undone, or one a kill cut short):
  // the next opening puts that restore's previous files back, so a write
  // now would be thrown away. Throws RestoreNotUndone then. Passes the
  // folder's WriteGate first: waits while a restore of this process asks
  // for it or holds it.
  // On the thread that holds this process's restore (its take-up), the
  // folder is the restore's already: only the gate is passed.
  static WritersLock for_write(const std::filesystem::path& data_dir);

  // As for_write for a request's write, which waits at the gate only while
  // fewer than `may_wait` writes wait there (see WriteGate::try_enter_write):
  // nullopt, at once, when that many wait already.
  static std::optional<WritersLock> for_request_write(const std::filesystem::path& data_dir, std::size_t may_wait);

  // As for_write, but never waits: nullopt while a restore of this process
  // asks for the gate or holds it, while another process holds the lock
  // alone, and once a restore's journal is left. For the bookkeeping of a
  // read (a recall count, an expiry sweep), which is left for later then
  // rather than hold the read up.
  static std::optional<WritersLock> try_for_write(const std::filesystem::path& data_dir);

  // The lock held alone for a restore if no one holds it now, else nullopt
  // (it does not wait). Throws std::system_error.
  static std::optional<WritersLock> try_restore(const std::filesystem::path& data_dir);

  WritersLock(WritersLock&& other) noexcept : fd_(other.fd_), pass_(std::move(other.pass_)) { other.fd_ = -1; }

 private:
  enum class Wait : bool { no, yes };
  WritersLock() = default;  // holds no lock (the gate's pass alone, when given one)
  WritersLock(const std::filesystem::path& data_dir, Role role, Wait wait);
  // The lock shared after `pass`, as for_write; nullopt where Wait::no
  // found it held. Throws RestoreNotUndone.
  static std::optional<WritersLock> after_pass(const std::filesystem::path& data_dir, WriteGate::Pass pass, Wait wait);
  int fd_ = -1;
  WriteGate::Pass pass_;  // let go after the lock (members go after the destructor's body)
};

class RestoreNotUndone : public std::runtime_error {
 public:
  RestoreNotUndone()
      : std::runtime_error(
            "A failed restore of the data folder could not be undone; nothing is stored until the server restarts "
            "and puts the previous data back") {}
};

// A work folder of a backup or a restore in the data folder
// (".<purpose>-XXXXXX"), removed with the object. While it lives it holds a
// lock on the folder, so the opening sweep leaves it alone; one whose holder
// died (a kill) is swept at the next opening. Throws std::system_error.
class WorkFolder {
 public:
  WorkFolder(const std::filesystem::path& data_dir, std::string_view purpose);
  ~WorkFolder();
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

// What a journal records: the files a restore replaces whose previous
// content is kept under RESTORE_PREVIOUS_DIR (by the same name), and those
// that did not exist.
struct RestoreJournal {
  std::vector<std::string> kept;
  std::vector<std::string> absent;
};

// Writes the journal, synced. REQUIRES: the restore lock held, and every
// file of `journal.kept` complete in RESTORE_PREVIOUS_DIR. Throws
// std::system_error.
void write_restore_journal(const std::filesystem::path& data_dir, const RestoreJournal& journal);

// The journal left in `data_dir`, or nullopt. Throws std::runtime_error for
// a journal that can't be read (nothing may open the stores then).
std::optional<RestoreJournal> read_restore_journal(const std::filesystem::path& data_dir);

// Puts the files of `journal` back from RESTORE_PREVIOUS_DIR: databases
// through SQLite's online backup into the live file (a process that holds
// it open keeps a sound view), other files by rename; files that did not
// exist are removed. REQUIRES: the restore lock held, and no connection of
// this process with a transaction open on the databases. Throws.
void put_back_previous_files(const std::filesystem::path& data_dir, const RestoreJournal& journal);

// Removes the journal (synced), then RESTORE_PREVIOUS_DIR. REQUIRES: the
// restore lock held.
void end_restore_journal(const std::filesystem::path& data_dir);

// For every opening of a data folder, before any store is opened: when a
// journal is left, puts the previous files back and ends the journal (one
// console line says so); removes what a restore cut short left besides,
// and what a kill left of other work: work folders of backups and restores
// and the temp files of files rewritten by rename (".<name>.tmp-XXXXXX"),
// each unless a live writer holds its lock.
// Each is removed while the sweep holds its lock, so a writer that locks it
// after finds it gone and makes another.
// Waits for a restore in progress. True when it put files back. Throws
// when it can't (the journal stays): the caller must not open the stores.
bool finish_interrupted_restore(const std::filesystem::path& data_dir);

// Test seam: called on a writer's thread each time it finds the folder's
// writers lock held alone (a restore of another process) and is about to
// wait for it. Set while no writer runs.
void set_writers_lock_wait_hook(std::function<void()> hook);

// Test seam: called with each temp file or work folder the opening sweep is
// about to remove, its lock taken. Set while no sweep runs.
void set_sweep_removal_hook(std::function<void(const std::filesystem::path& removed)> hook);

}  // namespace zirn
