/*
 * Coordinates restores of a data folder with its writers, and undoes a restore cut short. A
 * RestoreLock is an exclusive flock on the folder itself. A WritersLock is a flock on a lock file
 * inside the folder, shared by writers and exclusive for a restore, and a writer takes it after
 * its WriteGate pass. A writer that still finds a journal throws RestoreNotUndone. The journal
 * lists files the restore kept copies of in the previous-files folder and files to remove. Under
 * the RestoreLock, finish_interrupted_restore puts the copies back, removes the listed files, ends
 * the journal, and then sweeps away work folders and rename temp files that no one holds locked.
 */
#include "common/restore_journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "common/console.h"
#include "common/files.h"
#include "common/json.h"
#include "common/rename_temp.h"
#include "common/sqlite.h"

namespace zirn {

namespace fs = std::filesystem;

namespace {

void sync_folder(const fs::path& folder) {
  // fsync on the folder makes the creations, renames and removals within it durable.
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + folder.string());
  const int synced = ::fsync(fd);
  // errno is saved before close, which could change it.
  const int error = errno;
  ::close(fd);
  if (synced != 0) throw std::system_error(error, std::generic_category(), "fsync " + folder.string());
}

// Names ending ".db" are put back with copy_database_from instead of a byte copy.
bool is_database(const std::string& name) { return name.ends_with(".db"); }

// A journal names bare files of the folder, nothing else.
bool is_bare_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// Throws when the key is missing or not an array, or when any entry is not a bare name, so each
// name joined to the folder stays one entry of it.
std::vector<std::string> names_of(const Json& journal, const char* key) {
  auto it = journal.find(key);
  if (it == journal.end() || !it->is_array()) throw std::runtime_error("the restore journal lists no " + std::string(key));
  std::vector<std::string> names;
  for (const Json& name : *it) {
    if (!name.is_string() || !is_bare_name(name.get<std::string>())) {
      throw std::runtime_error("the restore journal names something other than a file of the data folder");
    }
    names.push_back(name.get<std::string>());
  }
  return names;
}

// Test seams, empty unless set.
std::function<void(const fs::path&)> sweep_removal_hook;
std::function<void()> writers_lock_wait_hook;

// Removes `path` (a folder with what it holds when `folder`) unless someone
// holds a lock on it. The sweep's own lock is let go only once it is gone:
// a writer that locks its file after that finds it unlinked and makes
// another, so none is removed after its writer locked it.
void remove_if_unheld(const fs::path& path, bool folder) {
  // O_NOFOLLOW keeps a symlink at the name from being followed. When the open fails, for example
  // because the entry is already gone, nothing is done.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (folder ? O_DIRECTORY : 0));
  if (fd < 0) return;
  struct stat locked {};
  struct stat named {};
  // The name must still be the file locked: a writer may have renamed it meanwhile.
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &locked) == 0 && ::lstat(path.c_str(), &named) == 0 &&
      locked.st_dev == named.st_dev && locked.st_ino == named.st_ino) {
    // LOCK_NB makes any lock a writer holds, shared or exclusive, fail the test above, so a held
    // entry is passed over. Removal errors are ignored.
    if (sweep_removal_hook) sweep_removal_hook(path);
    std::error_code ignored;
    if (folder) {
      fs::remove_all(path, ignored);
    } else {
      fs::remove(path, ignored);
    }
  }
  ::close(fd);
}

// ".<name>.tmp-XXXXXX": mkstemp's temp file of a file rewritten by rename.
bool is_rename_temp(const std::string& name) {
  // Example: ".a.tmp-123456" has ".tmp-" at 2 and a size of 13, so 13 - 2 = 11, which is the five
  // characters of ".tmp-" plus six. at > 0 rejects a name that is only ".tmp-" and six characters.
  const std::size_t at = name.rfind(".tmp-");
  return name.size() > 1 && name[0] == '.' && at != std::string::npos && at > 0 && name.size() - at == 11;
}

void remove_stale_work(const fs::path& data_dir) {
  std::error_code error;
  // An error opening the folder leaves the loop with nothing to visit.
  for (const auto& entry : fs::directory_iterator(data_dir, error)) {
    const std::string name = entry.path().filename().string();
    std::error_code kind;
    // Symlinks are skipped, so the sweep removes only real folders and files.
    if (entry.is_symlink(kind)) continue;
    // These prefixes match WorkFolder names made with the purposes "restore" and "backup".
    if ((name.starts_with(".restore-") || name.starts_with(".backup-")) && entry.is_directory(kind)) {
      remove_if_unheld(entry.path(), true);
    } else if (is_rename_temp(name) && entry.is_regular_file(kind)) {
      remove_if_unheld(entry.path(), false);
    }
  }
}

}  // namespace

void set_sweep_removal_hook(std::function<void(const fs::path& removed)> hook) { sweep_removal_hook = std::move(hook); }

void set_writers_lock_wait_hook(std::function<void()> hook) { writers_lock_wait_hook = std::move(hook); }

WorkFolder::WorkFolder(const fs::path& data_dir, std::string_view purpose) {
  const std::string start = (data_dir / ("." + std::string(purpose) + "-XXXXXX")).string();
  // Up to 8 names are tried before giving up with EAGAIN.
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string pattern = start;
    if (::mkdtemp(pattern.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    made_before_lock(pattern);
    // A sweep may take the folder between its making and its lock.
    const int fd = ::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // ENOENT means a sweep removed the folder before it could be opened, so a new name is made.
    if (fd < 0 && errno == ENOENT) continue;
    struct stat made {};
    // If a sweep holds its exclusive lock, this shared lock waits for it. The sweep lets go only
    // after removal, so a link count of 0 then means the folder was taken and another is made.
    if (fd >= 0 && ::flock(fd, LOCK_SH) == 0 && ::fstat(fd, &made) == 0) {
      if (made.st_nlink > 0) {
        path_ = pattern;
        fd_ = fd;
        return;
      }
      ::close(fd);
      continue;
    }
    // Any other failure removes the folder and throws.
    const int error = errno;
    if (fd >= 0) ::close(fd);
    std::error_code ignored;
    fs::remove_all(pattern, ignored);
    throw std::system_error(error, std::generic_category(), "lock " + pattern);
  }
  throw std::system_error(EAGAIN, std::generic_category(), "mkdtemp " + start);
}

WorkFolder::~WorkFolder() {
  std::error_code ignored;
  // The folder is removed before its descriptor is closed, so the lock stays held until the folder
  // is gone.
  fs::remove_all(path_, ignored);
  ::close(fd_);
}

RestoreLock::RestoreLock(const fs::path& data_dir) {
  fd_ = ::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "open " + data_dir.string());
  // Waits for the exclusive lock, retrying when a signal interrupts the wait.
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    const int error = errno;
    ::close(fd_);
    throw std::system_error(error, std::generic_category(), "lock " + data_dir.string());
  }
}

RestoreLock::~RestoreLock() {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
}

std::optional<RestoreLock> RestoreLock::try_take(const fs::path& data_dir) {
  RestoreLock lock;
  lock.fd_ = ::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (lock.fd_ < 0) throw std::system_error(errno, std::generic_category(), "open " + data_dir.string());
  while (::flock(lock.fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    // Another holder means no lock. The returned object's destructor closes the descriptor.
    if (errno == EWOULDBLOCK) return std::nullopt;
    throw std::system_error(errno, std::generic_category(), "lock " + data_dir.string());
  }
  return lock;
}

WritersLock::WritersLock(const fs::path& data_dir, Role role) : WritersLock(data_dir, role, Wait::yes) {}

// With Wait::no, a lock held by another leaves fd_ at -1.
WritersLock::WritersLock(const fs::path& data_dir, Role role, Wait wait) {
  const fs::path file = data_dir / std::string(WRITERS_LOCK_FILE);
  fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "open " + file.string());
  // A restore takes the lock exclusively and writers take it shared. Wait::no adds LOCK_NB.
  const int operation = (role == Role::restore ? LOCK_EX : LOCK_SH) | (wait == Wait::no ? LOCK_NB : 0);
  // The non-blocking probe only detects that the blocking call is about to wait, so the test hook
  // can run first. A probe that succeeds leaves the lock taken, and the flock below then succeeds
  // at once.
  if (wait == Wait::yes && writers_lock_wait_hook && ::flock(fd_, operation | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    writers_lock_wait_hook();
  }
  // A signal interrupting the wait retries it. With Wait::no, a lock held by another returns with
  // fd_ at -1 instead of throwing.
  while (::flock(fd_, operation) != 0) {
    if (errno == EINTR) continue;
    const int error = errno;
    ::close(fd_);
    fd_ = -1;
    if (error == EWOULDBLOCK && wait == Wait::no) return;
    throw std::system_error(error, std::generic_category(), "lock " + file.string());
  }
}

std::optional<WritersLock> WritersLock::try_restore(const fs::path& data_dir) {
  WritersLock lock(data_dir, Role::restore, Wait::no);
  // fd_ is -1 only when another holder had the lock.
  if (lock.fd_ < 0) return std::nullopt;
  return lock;
}

WritersLock::~WritersLock() {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
}

std::optional<WritersLock> WritersLock::after_pass(const fs::path& data_dir, WriteGate::Pass pass, Wait wait) {
  // A restore on this thread already holds the lock exclusively. flock treats each open
  // separately, so a shared lock through a new descriptor would wait on the thread's own lock
  // forever. Instead the lock returned holds only the pass.
  if (WriteGate::of_folder(data_dir).restoring_on_this_thread()) {
    WritersLock within_restore;
    within_restore.pass_ = std::move(pass);
    return within_restore;
  }
  WritersLock lock(data_dir, Role::write, wait);
  // Only Wait::no can leave fd_ at -1, so with Wait::yes this function either returns a lock or
  // throws.
  if (lock.fd_ < 0) return std::nullopt;
  lock.pass_ = std::move(pass);
  // Under the lock: a restore writes its journal only while it holds the
  // lock alone, so one seen here is not of a restore in progress.
  std::error_code error;
  // The lock and the pass are released as the exception leaves.
  if (fs::exists(data_dir / std::string(RESTORE_JOURNAL_FILE), error)) throw RestoreNotUndone();
  return lock;
}

WritersLock WritersLock::for_write(const fs::path& data_dir) {
  // With Wait::yes after_pass never returns nullopt, so the dereference always has a lock.
  return *after_pass(data_dir, WriteGate::of_folder(data_dir).enter_write(), Wait::yes);
}

std::optional<WritersLock> WritersLock::for_request_write(const fs::path& data_dir, std::size_t may_wait) {
  std::optional<WriteGate::Pass> pass = WriteGate::of_folder(data_dir).try_enter_write(may_wait);
  if (!pass) return std::nullopt;
  return after_pass(data_dir, std::move(*pass), Wait::yes);
}

std::optional<WritersLock> WritersLock::try_for_write(const fs::path& data_dir) {
  std::optional<WriteGate::Pass> pass = WriteGate::of_folder(data_dir).try_enter_write(0);
  if (!pass) return std::nullopt;
  try {
    // A leftover journal also becomes nullopt here instead of an exception.
    return after_pass(data_dir, std::move(*pass), Wait::no);
  } catch (const RestoreNotUndone&) {
    return std::nullopt;
  }
}

void write_restore_journal(const fs::path& data_dir, const RestoreJournal& journal) {
  Json text = Json::object();
  text["kept"] = journal.kept;
  text["absent"] = journal.absent;
  // The previous-files folder is synced first, so the copies it holds are durable before the
  // journal that names them exists.
  sync_folder(data_dir / std::string(RESTORE_PREVIOUS_DIR));
  write_file_atomic(data_dir / std::string(RESTORE_JOURNAL_FILE), dumps(text), 0600, Durability::synced);
}

std::optional<RestoreJournal> read_restore_journal(const fs::path& data_dir) {
  const fs::path file = data_dir / std::string(RESTORE_JOURNAL_FILE);
  std::error_code error;
  // No journal means no restore to undo. A journal that exists but can't be read or parsed throws
  // instead.
  if (!fs::exists(file, error)) return std::nullopt;
  std::optional<std::string> text = read_file(file);
  std::optional<Json> parsed = text ? parse_json(*text) : std::nullopt;
  if (!parsed || !parsed->is_object()) throw std::runtime_error("the restore journal can't be read");
  return RestoreJournal{names_of(*parsed, "kept"), names_of(*parsed, "absent")};
}

void put_back_previous_files(const fs::path& data_dir, const RestoreJournal& journal) {
  const fs::path previous = data_dir / std::string(RESTORE_PREVIOUS_DIR);
  for (const std::string& name : journal.kept) {
    if (is_database(name)) {
      // Opens the live database at its name and copies the kept database into it.
      Database live(data_dir / name);
      copy_database_from(live, previous / name);
      continue;
    }
    std::optional<std::string> bytes = read_file(previous / name);
    if (!bytes) throw std::runtime_error("the copy of " + name + " kept by the restore can't be read");
    // Other kept files are rewritten whole, atomically and synced.
    write_file_atomic(data_dir / name, *bytes, 0600, Durability::synced);
  }
  for (const std::string& name : journal.absent) {
    std::error_code error;
    // fs::remove reports no error for a file that is already gone, so a put-back cut short can be
    // run again.
    fs::remove(data_dir / name, error);
    if (error) throw std::system_error(error, "remove " + (data_dir / name).string());
  }
}

void end_restore_journal(const fs::path& data_dir) {
  const fs::path file = data_dir / std::string(RESTORE_JOURNAL_FILE);
  // A journal that is already gone is not an error.
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
    throw std::system_error(errno, std::generic_category(), "remove " + file.string());
  }
  // The journal's removal is made durable before the kept copies are deleted, so a crash never
  // leaves a journal naming copies that no longer exist.
  sync_folder(data_dir);
  std::error_code error;
  fs::remove_all(data_dir / std::string(RESTORE_PREVIOUS_DIR), error);
}

bool finish_interrupted_restore(const fs::path& data_dir) {
  std::error_code error;
  // A folder that doesn't exist yet has nothing to finish.
  if (!fs::is_directory(data_dir, error)) return false;
  // Waits for any restore in progress, so the journal read here is never one still being acted on.
  RestoreLock lock(data_dir);
  std::optional<RestoreJournal> journal = read_restore_journal(data_dir);
  if (journal) {
    put_back_previous_files(data_dir, *journal);
    end_restore_journal(data_dir);
    console_line("  A restore was cut short: the data folder is back as it was before it");
  }
  // Runs on every call, with or without a journal, while the RestoreLock is still held.
  remove_stale_work(data_dir);
  // True only when a journal was found and undone.
  return journal.has_value();
}

}  // namespace zirn
