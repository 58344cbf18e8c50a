/*
 * Keeps the process-wide list of protected folders, by real path, and tells whether a path or a
 * file identity belongs to one of them. Path questions compare real paths as text. Identity
 * questions look in a cached listing of each folder's tree that holds every entry's device and
 * inode, taken by descriptor without following links. A listing is reused only while each folder
 * it saw keeps the same identity, mtime and ctime, and those times lie more than the time grain
 * before the listing began; otherwise it is taken again.
 */
#include "ingest/data_folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>

namespace zirn {

namespace {

std::mutex& folders_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::vector<std::string>& folders() {
  static std::vector<std::string> protected_folders;  // GUARDED_BY(folders_mutex())
  return protected_folders;
}

// ---- identities of the data folders' trees --------------------------------

// A folder of a scan as it was when it was listed; a scan holds while every
// folder still is so.
struct ScannedDir {
  std::string path;
  // False when the folder could not be opened as a folder at listing time; the listing then holds
  // only while it still can't be.
  bool present = false;
  FileIdentity id;
  timespec mtime{};
  timespec ctime{};
};

// One protected folder's tree: its folders and every entry's identity.
struct FolderScan {
  std::string folder;
  std::vector<ScannedDir> dirs;
  std::set<FileIdentity> ids;
  timespec taken{};  // when the listing began
};

// File times are coarse: a change within this long of a listing may carry
// the very time the listing saw, so such a listing is not trusted.
constexpr time_t TIME_GRAIN_SECONDS = 1;

std::mutex& scans_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Held listings line up with protected_data_folders() by index; each keeps its folder's path, so a
// mismatch forces a new listing.
std::vector<FolderScan>& scans() {
  static std::vector<FolderScan> held;  // GUARDED_BY(scans_mutex())
  return held;
}

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// Only seconds are compared. With taken at 101 s, a time of 100 s gives 100 + 1 >= 101, so it is
// untrusted; a time of 99 s is trusted.
bool too_recent(const timespec& changed, const timespec& taken) {
  return changed.tv_sec + TIME_GRAIN_SECONDS >= taken.tv_sec;
}

ScannedDir dir_state(const std::string& path, const struct stat* info) {
  ScannedDir dir;
  dir.path = path;
  if (info == nullptr) return dir;
  dir.present = true;
  dir.id = identity_of(*info);
  dir.mtime = info->st_mtim;
  dir.ctime = info->st_ctim;
  return dir;
}

bool still_as_scanned(const ScannedDir& dir, const timespec& taken) {
  struct stat info {};
  // A folder swapped for a link or a file counts as absent, so the listing no longer holds.
  const bool present = ::lstat(dir.path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
  if (present != dir.present) return false;
  if (!present) return true;
  if (identity_of(info) != dir.id) return false;
  if (!same_time(info.st_mtim, dir.mtime) || !same_time(info.st_ctim, dir.ctime)) return false;
  // Unchanged times that lay too close to the listing still fail, so such a listing is taken again
  // on each question until its times age past the grain.
  return !too_recent(dir.mtime, taken) && !too_recent(dir.ctime, taken);
}

bool scan_holds(const FolderScan& scan) {
  // Only folders are checked, since adding, removing or renaming an entry changes its folder's
  // mtime.
  for (const ScannedDir& dir : scan.dirs) {
    if (!still_as_scanned(dir, scan.taken)) return false;
  }
  return true;
}

// Lists the folder open as `fd` (taken over) into `scan`, folders below it
// too, by handle: no link is followed.
void scan_dir(int fd, const std::string& path, FolderScan& scan) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    ::close(fd);
    return;
  }
  // The folder is recorded before its entries are read, so a change made while listing shows in
  // its times.
  scan.dirs.push_back(dir_state(path, &info));
  scan.ids.insert(identity_of(info));
  // The DIR stream owns fd from here; only when fdopendir fails is fd still to be closed by hand.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(fd), &::closedir);
  if (!dir) {
    ::close(fd);
    return;
  }
  std::vector<std::string> subdirs;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // Once the set holds MAX_DATA_FOLDER_ENTRIES identities, the rest of this folder's names are
    // not looked at.
    if (scan.ids.size() >= MAX_DATA_FOLDER_ENTRIES) break;
    struct stat entry_info {};
    if (::fstatat(::dirfd(dir.get()), entry->d_name, &entry_info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    scan.ids.insert(identity_of(entry_info));
    if (S_ISDIR(entry_info.st_mode)) subdirs.emplace_back(name);
  }
  for (const std::string& name : subdirs) {
    // O_NOFOLLOW: a subfolder swapped for a link since it was listed fails to open and is left
    // out.
    const int child = ::openat(::dirfd(dir.get()), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child >= 0) scan_dir(child, path + "/" + name, scan);
  }
}

FolderScan scan_folder(const std::string& folder) {
  FolderScan scan;
  scan.folder = folder;
  ::clock_gettime(CLOCK_REALTIME, &scan.taken);
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    scan.dirs.push_back(dir_state(folder, nullptr));  // taken again once it exists
    return scan;
  }
  scan_dir(fd, folder, scan);
  return scan;
}

}  // namespace

FileIdentity identity_of(const struct stat& info) { return FileIdentity{info.st_dev, info.st_ino}; }

std::optional<std::string> data_folder_of(const FileIdentity& id) {
  // Copied under folders_mutex before scans_mutex is taken, so the two locks are never held at
  // once.
  const std::vector<std::string> folders = protected_data_folders();
  std::lock_guard lock(scans_mutex());
  std::vector<FolderScan>& held = scans();
  for (std::size_t folder_idx = 0; folder_idx < folders.size(); ++folder_idx) {
    if (folder_idx == held.size()) held.push_back(scan_folder(folders[folder_idx]));
    FolderScan& scan = held[folder_idx];
    if (scan.folder != folders[folder_idx] || !scan_holds(scan)) scan = scan_folder(folders[folder_idx]);
    if (scan.ids.contains(id)) return scan.folder;
  }
  return std::nullopt;
}

std::optional<std::string> real_path_of(const std::string& path) {
  if (path.empty()) return std::nullopt;
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string result(resolved);
  ::free(resolved);
  return result;
}

void protect_data_folder(const std::string& folder) {
  // The fallback for a folder that does not exist yet: for example "/srv/data/" normalizes to
  // "/srv/data/" and is trimmed to "/srv/data", while "/" stays.
  std::string real = real_path_of(folder).value_or("");
  if (real.empty()) {
    std::error_code error;
    real = std::filesystem::absolute(folder, error).lexically_normal().string();
    while (real.size() > 1 && real.back() == '/') real.pop_back();
  }
  if (real.empty()) return;
  std::lock_guard lock(folders_mutex());
  if (std::find(folders().begin(), folders().end(), real) == folders().end()) folders().push_back(real);
}

std::vector<std::string> protected_data_folders() {
  std::lock_guard lock(folders_mutex());
  return folders();
}

bool path_within(std::string_view real, std::string_view folder) {
  if (folder == "/") return !real.empty() && real.front() == '/';
  if (!real.starts_with(folder)) return false;
  // For folder "/srv/data": "/srv/data/x" is within it, "/srv/data2" is not, since the next
  // character is '2'.
  return real.size() == folder.size() || real[folder.size()] == '/';
}

std::optional<std::string> folder_holding(std::string_view real, const std::vector<std::string>& candidates) {
  for (const std::string& folder : candidates) {
    if (path_within(real, folder)) return folder;
  }
  return std::nullopt;
}

std::optional<std::string> data_folder_holding(const std::string& path) {
  const std::optional<std::string> real = real_path_of(path);
  if (!real) return std::nullopt;
  if (std::optional<std::string> folder = folder_holding(*real, protected_data_folders())) return folder;
  struct stat info {};
  // stat follows links, so a hard link or a bind mount whose path lies outside every folder is
  // still caught by identity.
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return data_folder_of(identity_of(info));
}

}  // namespace zirn
