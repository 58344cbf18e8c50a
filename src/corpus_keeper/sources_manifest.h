#pragma once
// The sources manifest: source name -> entry object, mirrored to sources.json.
//
// The file is shared with other processes on the same data directory (the
// server and the tool bridge). Every change takes an advisory lock
// (flock on "sources.json.lock"), re-reads the file, applies the change to
// what it read and writes the result atomically (temp file, rename,
// mode 0600), so neither process erases the other's sources. Reads pick up
// the other process's saves when the file changed on disk. A file that is
// not a manifest (see problem_of) is moved aside with a warning, never
// silently replaced.
//
// Thread-safe: one mutex guards the entries and the file; it is never held
// across anything but reading and writing the file. Lock order: the file
// lock (Hold) before the mutex.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace zirn {

class SourcesManifest {
 public:
  explicit SourcesManifest(std::filesystem::path file);

  // Reads the file once at start-up. Missing: empty manifest. Unreadable or
  // not a manifest: moved aside (warning printed), empty manifest.
  void load();

  // The manifest's file lock, held by a writer from before it changes the
  // store until it has written the manifest to match (an ingest, a removal,
  // a refresh), and by a backup while it begins its copy of the store and
  // reads the manifest: no other holder, in this process or another, sees
  // the one without the other. Reads of the entries don't wait for it.
  // While it is held, the holder changes the manifest through
  // update(held, ...) alone (update(change) would wait for it). Waits for
  // the lock; throws std::system_error when the lock file can't be opened.
  class Hold {
   public:
    explicit Hold(const std::filesystem::path& manifest_file);
    ~Hold();
    Hold(Hold&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    Hold& operator=(Hold&&) = delete;

   private:
    int fd_ = -1;
  };
  Hold hold() { return Hold(file_); }
  // Test seam: called on a thread each time it finds the manifest's lock
  // held and is about to wait for it. Set while no writer runs.
  static void set_hold_wait_hook(std::function<void()> hook);

  // Applies `change` to the freshest entries (an ordered JSON object) and
  // saves them. Throws std::system_error when the file can't be written; the
  // entries in memory then keep the change.
  void update(const std::function<void(Json& entries)>& change);
  // The same, by the holder of `held` (a hold of this manifest).
  void update(const Hold& held, const std::function<void(Json& entries)>& change);

  // A copy of the entries, in manifest order.
  Json entries();
  std::optional<Json> entry(std::string_view name);
  std::size_t size();

  const std::filesystem::path& path() const { return file_; }

  // The text sources.json holds for `entries`: two-space indentation,
  // non-ASCII as \u escapes, no final line break.
  static std::string serialise(const Json& entries);

  // Why `entries` can't be a manifest, or nullopt when it can: a JSON object
  // of source name -> entry object with the texts "type", "path" and
  // "ingested_at" and the counts "chunks" and "files" (whole numbers from 0).
  // Every read of the file applies it; whatever passes can be listed.
  static std::optional<std::string> problem_of(const Json& entries);

 private:
  struct FileStamp {
    bool exists = false;
    unsigned long long inode = 0;
    long long size = 0;
    long long mtime_ns = 0;
    bool operator==(const FileStamp&) const = default;
  };
  enum class ReadOutcome { missing, parsed, unusable };

  FileStamp stamp_of_file() const;
  // REQUIRES: mutex_ held.
  ReadOutcome read_file_locked(Json& out);
  void move_aside_locked();
  void sync_from_disk_locked();

  std::filesystem::path file_;
  std::mutex mutex_;
  Json entries_ = Json::object();  // GUARDED_BY(mutex_)
  FileStamp seen_;                 // GUARDED_BY(mutex_): the file as last read or written
};

}  // namespace zirn
