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
// across anything but reading and writing the file.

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

  // Applies `change` to the freshest entries (an ordered JSON object) and
  // saves them. Throws std::system_error when the file can't be written; the
  // entries in memory then keep the change.
  void update(const std::function<void(Json& entries)>& change);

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
  std::filesystem::path lock_file_;
  std::mutex mutex_;
  Json entries_ = Json::object();  // GUARDED_BY(mutex_)
  FileStamp seen_;                 // GUARDED_BY(mutex_): the file as last read or written
};

}  // namespace zirn
