/*
 * Keeps an in-memory copy of sources.json in step with a file that several processes share. A
 * change takes a Hold (an flock on a ".lock" file beside the manifest), then the mutex, re-reads
 * the file, applies the change and writes the file atomically, then records the file's stamp.
 * Reads compare the current stamp with the last one seen and re-parse only when it differs. A file
 * that fails problem_of is renamed aside under a timestamped name instead of being overwritten.
 * load runs once at start-up under the hold.
 */
#include "corpus_keeper/sources_manifest.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <system_error>

#include "common/clock.h"
#include "common/console.h"
#include "common/files.h"
#include "common/text.h"

namespace zirn {
namespace fs = std::filesystem;
namespace {

// Locking a separate file keeps the lock on one inode while atomic writes replace the manifest's
// inode by rename.
fs::path lock_file_of(const fs::path& manifest_file) { return manifest_file.string() + ".lock"; }

// One hook for the whole process, shared by every manifest and set through set_hold_wait_hook.
std::function<void()> hold_wait_hook;

fs::path aside_path(const fs::path& file) {
  std::string stem = file.string() + ".corrupt-" + std::to_string(static_cast<long long>(now_epoch_seconds()));
  fs::path candidate = stem;
  for (int attempt = 1; fs::exists(candidate); ++attempt) candidate = stem + "-" + std::to_string(attempt);
  return candidate;
}

bool is_count(const Json& value) {
  // Accepts whole numbers from 0 that fit in int64. Unsigned values above INT64_MAX fail, and so
  // do negative values and non-integers such as 3.5.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX);
  return value.is_number_integer() && value.get<std::int64_t>() >= 0;
}

// Returns the first missing or mistyped field found; problem_of prefixes the message with the
// source's name.
std::optional<std::string> entry_problem(const Json& entry) {
  if (!entry.is_object()) return "is not an object";
  for (const char* key : {"type", "path", "ingested_at"}) {
    auto it = entry.find(key);
    if (it == entry.end() || !it->is_string()) return "has no text '" + std::string(key) + "'";
  }
  for (const char* key : {"chunks", "files"}) {
    auto it = entry.find(key);
    if (it == entry.end() || !is_count(*it)) return "has no count '" + std::string(key) + "'";
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> SourcesManifest::problem_of(const Json& entries) {
  if (!entries.is_object()) return "it is not a JSON object";
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    if (auto problem = entry_problem(it.value())) {
      // The name is cut to 80 code points and stripped of control characters before it is echoed.
      return "the source '" + strip_control(cut_code_points(it.key(), 80)) + "' " + *problem;
    }
  }
  return std::nullopt;
}

// Exclusive advisory lock on a lock file beside the manifest, held while the
// manifest is re-read, changed and rewritten (and by a hold around such a
// change). Each hold opens the file anew, so two threads of one process
// exclude each other as two processes do.
SourcesManifest::Hold::Hold(const fs::path& manifest_file) {
  const fs::path lock_file = lock_file_of(manifest_file);
  fd_ = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "open " + lock_file.string());
  // With a hook set, a non-blocking try detects contention and calls the hook before the blocking
  // wait. If the try succeeds, the flock below takes the same lock again on the same descriptor
  // and returns at once.
  if (hold_wait_hook && ::flock(fd_, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) hold_wait_hook();
  // Retries when a signal interrupts the wait. On any other error it closes the descriptor itself,
  // because the destructor doesn't run when the constructor throws.
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    const int error = errno;
    ::close(fd_);
    throw std::system_error(error, std::generic_category(), "lock " + lock_file.string());
  }
}

void SourcesManifest::set_hold_wait_hook(std::function<void()> hook) { hold_wait_hook = std::move(hook); }

SourcesManifest::Hold::~Hold() {
  // A moved-from hold has fd_ -1 and releases nothing.
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
}

SourcesManifest::SourcesManifest(fs::path file) : file_(std::move(file)) {}

std::string SourcesManifest::serialise(const Json& entries) { return dumps(entries, 2); }

SourcesManifest::FileStamp SourcesManifest::stamp_of_file() const {
  struct stat info {};
  // When stat fails, the default stamp has exists false, so every missing file compares equal.
  if (::stat(file_.c_str(), &info) != 0) return {};
  // Inode, size and nanosecond mtime together change when a rename replaces the file, even if its
  // size stays the same.
  return {true, static_cast<unsigned long long>(info.st_ino), static_cast<long long>(info.st_size),
          static_cast<long long>(info.st_mtim.tv_sec) * 1'000'000'000LL + info.st_mtim.tv_nsec};
}

SourcesManifest::ReadOutcome SourcesManifest::read_file_locked(Json& out) {
  // The stamp is taken before the read, so a write that lands in between leaves seen_ older than
  // the content, and the next sync reads the file again.
  FileStamp stamp = stamp_of_file();
  if (!stamp.exists) return ReadOutcome::missing;
  std::optional<std::string> text = read_file(file_);
  if (!text) return ReadOutcome::unusable;
  std::optional<Json> parsed = parse_json(*text);
  // Text that isn't JSON and JSON of the wrong shape are treated alike. seen_ is left as it was.
  if (!parsed || problem_of(*parsed)) return ReadOutcome::unusable;
  out = std::move(*parsed);
  seen_ = stamp;
  return ReadOutcome::parsed;
}

void SourcesManifest::move_aside_locked() {
  fs::path target = aside_path(file_);
  std::error_code ec;
  fs::rename(file_, target, ec);
  if (ec) {
    console_line("  WARNING: " + strip_control(file_.string()) +
                 " is not a valid sources manifest and could not be moved aside: " + ec.message());
    throw std::system_error(ec, "refusing to overwrite unreadable " + file_.string());
  }
  console_line("  WARNING: " + strip_control(file_.string()) +
               " is not a valid sources manifest; moved aside to " + strip_control(target.string()));
  // Clearing seen_ makes the next sync read whatever file next appears at the path.
  seen_ = {};
}

void SourcesManifest::load() {
  std::error_code ec;
  // With no parent folder, no lock file can be created, so the manifest starts empty without
  // taking the hold.
  if (!file_.parent_path().empty() && !fs::is_directory(file_.parent_path(), ec)) {
    std::lock_guard lock(mutex_);
    entries_ = Json::object();
    return;
  }
  Hold held(file_);
  std::lock_guard lock(mutex_);
  entries_ = Json::object();
  Json read;
  if (read_file_locked(read) == ReadOutcome::parsed) {
    entries_ = std::move(read);
    return;
  }
  // Only a file that exists but failed to read is moved aside; a missing file simply leaves the
  // manifest empty.
  if (stamp_of_file().exists) {
    try {
      move_aside_locked();
    } catch (const std::system_error&) {
      // Warned; the manifest starts empty and the next save will refuse too.
    }
  }
}

void SourcesManifest::update(const std::function<void(Json& entries)>& change) {
  Hold held(file_);
  update(held, change);
}

// The hold is not used in the body; it stands as proof that the caller holds the file lock.
void SourcesManifest::update(const Hold&, const std::function<void(Json& entries)>& change) {
  std::lock_guard lock(mutex_);
  Json read;
  ReadOutcome outcome = read_file_locked(read);
  // When the file is missing, the change applies to the entries already in memory. When it is
  // unusable, it is moved aside first; if that rename throws, the change is never applied.
  if (outcome == ReadOutcome::parsed) entries_ = std::move(read);
  if (outcome == ReadOutcome::unusable) move_aside_locked();
  change(entries_);
  // As durable as the rows it lists: their commits (WAL, synchronous=NORMAL)
  // are not synced either, and start-up restores entries missing for rows.
  // Waiting for the disk here cost every change a few fsyncs.
  write_file_atomic(file_, serialise(entries_), 0600, Durability::unsynced);
  // Recording the stamp after the write keeps this process from re-reading its own save as if
  // another process had changed the file.
  seen_ = stamp_of_file();
}

void SourcesManifest::sync_from_disk_locked() {
  FileStamp stamp = stamp_of_file();
  // An unchanged stamp means nothing was written since the last read or write, so the file is not
  // opened.
  if (stamp == seen_) return;
  Json read;
  if (read_file_locked(read) == ReadOutcome::parsed) {
    entries_ = std::move(read);
    return;
  }
  seen_ = stamp;  // unusable or gone: keep what we have, don't re-read until it changes
}

Json SourcesManifest::entries() {
  std::lock_guard lock(mutex_);
  sync_from_disk_locked();
  return entries_;
}

std::optional<Json> SourcesManifest::entry(std::string_view name) {
  std::lock_guard lock(mutex_);
  sync_from_disk_locked();
  auto it = entries_.find(std::string(name));
  if (it == entries_.end()) return std::nullopt;
  return *it;
}

std::size_t SourcesManifest::size() {
  std::lock_guard lock(mutex_);
  sync_from_disk_locked();
  return entries_.size();
}

}  // namespace zirn
