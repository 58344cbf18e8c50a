#include "ingest/dir_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <optional>
#include <utility>

#include "common/text.h"
#include "ingest/checked_open.h"
#include "ingest/chunker_parallel.h"
#include "ingest/data_folders.h"
#include "ingest/readers/registry.h"

namespace zirn {

namespace {

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// Entry names of the open folder `dir` (without "." and ".."), sorted.
std::vector<std::string> list_names(DIR* dir) {
  std::vector<std::string> names;
  while (const dirent* entry = readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool lies_inside(const std::string& real, const std::string& real_root) {
  if (real_root == "/") return true;
  return real.size() > real_root.size() && real.compare(0, real_root.size(), real_root) == 0 &&
         real[real_root.size()] == '/';
}

// What every folder of one walk compares against: the root's real path and
// the data folders, taken once.
struct WalkBounds {
  std::optional<std::string> real_root;
  std::vector<std::string> data_folders;
};

double mtime_of(const struct stat& info) {
  return static_cast<double>(info.st_mtim.tv_sec) + static_cast<double>(info.st_mtim.tv_nsec) / 1e9;
}

// One folder's share of the walk: its own entries, in name order.
struct FolderListing {
  std::string dir;
  std::optional<std::string> real_dir;  // its real path; unknown when the root's is
  std::optional<FileIdentity> seen;     // what the parent's listing saw (none for the root)
  bool listed = false;
  std::vector<WalkedFile> files;
  std::vector<std::string> bib_files;
  std::vector<FileIdentity> bib_identities;
  std::vector<std::string> unstatable_files;
  std::vector<std::string> unstatable_entries;  // perhaps folders
  std::vector<std::string> invalid_names;
  std::vector<std::string> data_folders;
  std::vector<PassedOverFile> passed_over;
  std::vector<std::pair<std::string, FileIdentity>> subdirs;  // to walk, in name order; moved out once queued
  std::size_t first_child = 0;       // index of the first subfolder's listing
  std::size_t child_count = 0;
};

constexpr std::string_view UNSUPPORTED = "unsupported";
constexpr std::string_view DANGLING_LINK = "a symbolic link to nothing";
constexpr std::string_view FOLDER_LINK = "a symbolic link to a folder (not followed)";
constexpr std::string_view OUTSIDE_LINK = "a symbolic link out of the folder";
constexpr std::string_view NOT_REGULAR = "not a regular file";

bool in_data_folder(const struct stat& info) { return data_folder_of(identity_of(info)).has_value(); }

// Replaces `info` with the target's status; nullopt for a regular file
// inside the root and outside every data folder, else why it is not taken.
std::optional<std::string_view> linked_file_refusal(const std::string& path, struct stat& info,
                                                    const WalkBounds& bounds) {
  if (stat(path.c_str(), &info) != 0) return DANGLING_LINK;
  if (S_ISDIR(info.st_mode)) return FOLDER_LINK;
  if (!S_ISREG(info.st_mode)) return NOT_REGULAR;
  const std::optional<std::string> real = real_path_of(path);
  if (!real) return DANGLING_LINK;
  if (folder_holding(*real, bounds.data_folders) || in_data_folder(info)) return DATA_FOLDER_REFUSAL;
  if (!bounds.real_root || !lies_inside(*real, *bounds.real_root)) return OUTSIDE_LINK;
  return std::nullopt;
}

// A ".bib" file feeds the citation map and, having an admitted suffix, is
// chunked as text too (a file named ".bib" alone has no suffix).
void admit(FolderListing& folder, const std::string& name, std::string path, const struct stat& info) {
  const bool bib = is_bib_file_name(name);
  if (bib) {
    folder.bib_files.push_back(path);
    folder.bib_identities.push_back(identity_of(info));
  }
  if (!TEXT_EXTENSIONS().contains(ascii_lower(file_suffix(name)))) {
    if (!bib) folder.passed_over.push_back({std::move(path), std::string(UNSUPPORTED)});
    return;
  }
  folder.files.push_back(
      {std::move(path), mtime_of(info), static_cast<std::uint64_t>(info.st_size), identity_of(info)});
}

bool pruned_folder_name(std::string_view name) { return name.starts_with(".") || SKIP_DIRS().contains(name); }

void note_subfolder(FolderListing& folder, const WalkBounds& bounds, const std::string& name, std::string path,
                    const struct stat& info) {
  if (pruned_folder_name(name)) return;
  // Folders are not followed through links, so the real path is the parent's and the name.
  const bool data_by_path =
      folder.real_dir && folder_holding(join_walk_path(*folder.real_dir, name), bounds.data_folders);
  if (data_by_path || in_data_folder(info)) {
    folder.data_folders.push_back(std::move(path));
    return;
  }
  folder.subdirs.emplace_back(std::move(path), identity_of(info));
}

// Opens `folder.dir` for listing: by its path for the root, else without
// following a link and only when it is still the folder its parent saw.
DirHandle open_folder(const FolderListing& folder) {
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (folder.seen ? O_NOFOLLOW : 0);
  UniqueFd fd(open(folder.dir.c_str(), flags));
  if (fd.get() < 0) return nullptr;
  struct stat info {};
  if (fstat(fd.get(), &info) != 0) return nullptr;
  if (folder.seen && identity_of(info) != *folder.seen) return nullptr;
  DirHandle handle(fdopendir(fd.get()));
  if (handle) fd.release();
  return handle;
}

// Lists `folder.dir`: takes its files and notes its subfolders. Touches
// nothing but `folder`, so folders can be listed on several threads at once.
void list_folder(FolderListing& folder, const WalkBounds& bounds) {
  const DirHandle handle = open_folder(folder);
  if (!handle) return;
  folder.listed = true;
  for (const std::string& name : list_names(handle.get())) {
    if (!is_valid_utf8(name)) {
      folder.invalid_names.push_back(join_walk_path(folder.dir, name));
      continue;
    }
    std::string path = join_walk_path(folder.dir, name);
    struct stat info {};
    if (fstatat(dirfd(handle.get()), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      // Whatever it is (a folder, say, of a folder that lost its search
      // right), what lies under it is not known to be gone.
      folder.unstatable_entries.push_back(path);
      if (TEXT_EXTENSIONS().contains(ascii_lower(file_suffix(name)))) {
        folder.unstatable_files.push_back(std::move(path));
      }
      continue;
    }
    if (S_ISDIR(info.st_mode)) {
      note_subfolder(folder, bounds, name, std::move(path), info);
      continue;
    }
    if (S_ISLNK(info.st_mode)) {
      if (std::optional<std::string_view> refusal = linked_file_refusal(path, info, bounds)) {
        folder.passed_over.push_back({std::move(path), std::string(*refusal)});
        continue;
      }
    }
    if (!S_ISREG(info.st_mode)) {
      folder.passed_over.push_back({std::move(path), std::string(NOT_REGULAR)});
    } else if (in_data_folder(info)) {
      folder.passed_over.push_back({std::move(path), std::string(DATA_FOLDER_REFUSAL)});
    } else {
      admit(folder, name, std::move(path), info);
    }
  }
}

// Lists the tree one depth at a time (the folders of one depth on up to
// `threads` threads); a folder's subfolders get consecutive indices.
// A root in a data folder is walked as an empty folder.
bool data_root(const std::string& root, const WalkBounds& bounds) {
  struct stat root_info {};
  return (bounds.real_root && folder_holding(*bounds.real_root, bounds.data_folders)) ||
         (stat(root.c_str(), &root_info) == 0 && in_data_folder(root_info));
}

std::vector<FolderListing> list_tree(const std::string& root, std::size_t threads) {
  WalkBounds bounds{real_path_of(root), protected_data_folders()};
  std::vector<FolderListing> folders(1);
  folders.front().dir = root;
  folders.front().real_dir = bounds.real_root;
  if (data_root(root, bounds)) {
    folders.front().listed = true;
    folders.front().data_folders.push_back(root);
    return folders;
  }
  for (std::size_t level_begin = 0; level_begin < folders.size();) {
    const std::size_t level_end = folders.size();
    parallel_for_each_index(level_end - level_begin, threads, [&](std::size_t offset) {
      list_folder(folders[level_begin + offset], bounds);
    });
    for (std::size_t folder_idx = level_begin; folder_idx < level_end; ++folder_idx) {
      FolderListing& parent = folders[folder_idx];
      std::vector<std::pair<std::string, FileIdentity>> subdirs = std::move(parent.subdirs);
      const std::optional<std::string> parent_real = parent.real_dir;
      parent.first_child = folders.size();
      parent.child_count = subdirs.size();
      for (auto& [subdir, seen] : subdirs) {
        FolderListing& child = folders.emplace_back();
        if (parent_real) child.real_dir = join_walk_path(*parent_real, subdir.substr(subdir.rfind('/') + 1));
        child.dir = std::move(subdir);
        child.seen = seen;
      }
    }
    level_begin = level_end;
  }
  return folders;
}

// The listings in walk order: a folder, then each subfolder's tree in name order.
WalkResult in_walk_order(std::vector<FolderListing>& folders) {
  WalkResult result;
  result.root_listed = folders.front().listed;
  std::size_t file_count = 0;
  for (const FolderListing& folder : folders) file_count += folder.files.size();
  result.files.reserve(file_count);
  std::vector<std::size_t> pending{0};
  while (!pending.empty()) {
    FolderListing& folder = folders[pending.back()];
    pending.pop_back();
    if (!folder.listed) {
      result.unlisted_dirs.push_back(std::move(folder.dir));
      continue;
    }
    std::move(folder.files.begin(), folder.files.end(), std::back_inserter(result.files));
    std::move(folder.bib_files.begin(), folder.bib_files.end(), std::back_inserter(result.bib_files));
    std::move(folder.bib_identities.begin(), folder.bib_identities.end(), std::back_inserter(result.bib_identities));
    std::move(folder.unstatable_files.begin(), folder.unstatable_files.end(),
              std::back_inserter(result.unstatable_files));
    std::move(folder.unstatable_entries.begin(), folder.unstatable_entries.end(),
              std::back_inserter(result.unlisted_dirs));
    std::move(folder.invalid_names.begin(), folder.invalid_names.end(),
              std::back_inserter(result.invalid_names));
    std::move(folder.data_folders.begin(), folder.data_folders.end(), std::back_inserter(result.data_folders));
    std::move(folder.passed_over.begin(), folder.passed_over.end(), std::back_inserter(result.passed_over));
    for (std::size_t child = folder.first_child + folder.child_count; child > folder.first_child;) {
      pending.push_back(--child);
    }
  }
  return result;
}

}  // namespace

const std::set<std::string, std::less<>>& SKIP_DIRS() {
  static const std::set<std::string, std::less<>> dirs = {
      ".git", "__pycache__", "node_modules", ".venv", "venv", ".tox",
      ".mypy_cache", ".pytest_cache", "dist", "build", ".eggs"};
  return dirs;
}

const std::set<std::string, std::less<>>& TEXT_EXTENSIONS() {
  static const std::set<std::string, std::less<>> suffixes(readers::ALL_EXTENSIONS.begin(),
                                                           readers::ALL_EXTENSIONS.end());
  return suffixes;
}

std::string file_suffix(std::string_view file_name) {
  const std::size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == file_name.size()) return "";
  return std::string(file_name.substr(dot));
}

bool is_bib_file_name(std::string_view file_name) {
  return file_name.size() >= 4 && ascii_lower(file_name.substr(file_name.size() - 4)) == ".bib";
}

std::string join_walk_path(std::string_view dir, std::string_view name) {
  std::string path(dir);
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path.append(name);
  return path;
}

WalkResult walk_source_files(const std::string& root, std::size_t threads) {
  std::vector<FolderListing> folders = list_tree(root, threads);
  return in_walk_order(folders);
}

WalkPassOver::WalkPassOver(std::string root)
    : root_(std::move(root)), prefix_(join_walk_path(root_, "")), data_folders_(protected_data_folders()) {
  const WalkBounds bounds{real_path_of(root_), data_folders_};
  struct stat info {};
  Folder top{Reach::unknown, bounds.real_root};
  if (stat(root_.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    top.reach = data_root(root_, bounds) ? Reach::passed_over : Reach::walked;
  }
  folders_.emplace("", std::move(top));
}

// `below`: the folder's path under the root ("" the root itself).
const WalkPassOver::Folder& WalkPassOver::folder(const std::string& below) {
  if (auto known = folders_.find(below); known != folders_.end()) return known->second;
  const std::size_t slash = below.rfind('/');
  const std::string name = slash == std::string::npos ? below : below.substr(slash + 1);
  const Folder& parent = folder(slash == std::string::npos ? std::string() : below.substr(0, slash));
  Folder here{parent.reach, std::nullopt};
  if (parent.reach == Reach::walked) {
    // As note_subfolder walks it (links are not followed).
    struct stat info {};
    if (name.empty() || !is_valid_utf8(name) || pruned_folder_name(name)) {
      here.reach = Reach::passed_over;
    } else if (lstat((prefix_ + below).c_str(), &info) != 0) {
      here.reach = Reach::unknown;  // can't be told now: neither is it by the walk
    } else {
      if (parent.real) here.real = join_walk_path(*parent.real, name);
      const bool data = (here.real && folder_holding(*here.real, data_folders_)) || in_data_folder(info);
      if (!S_ISDIR(info.st_mode) || data) here.reach = Reach::passed_over;
    }
  }
  return folders_.emplace(below, std::move(here)).first->second;
}

bool WalkPassOver::operator()(std::string_view path) {
  if (path.size() <= prefix_.size() || !path.starts_with(prefix_)) return false;
  const std::string at(path);
  struct stat info {};
  if (lstat(at.c_str(), &info) != 0) return false;  // gone: the walk finds that itself
  const std::string_view below = path.substr(prefix_.size());
  const std::size_t slash = below.rfind('/');
  const Folder& holder = folder(slash == std::string_view::npos ? std::string() : std::string(below.substr(0, slash)));
  if (holder.reach != Reach::walked) return holder.reach == Reach::passed_over;
  // The file itself, as list_folder takes it.
  const std::string name(slash == std::string_view::npos ? below : below.substr(slash + 1));
  if (!is_valid_utf8(name)) return true;
  if (S_ISLNK(info.st_mode) && linked_file_refusal(at, info, WalkBounds{folders_.at("").real, data_folders_})) {
    return true;
  }
  return !S_ISREG(info.st_mode) || in_data_folder(info) ||
         !TEXT_EXTENSIONS().contains(ascii_lower(file_suffix(name)));
}

bool walk_passes_over(const std::string& root, std::string_view path) { return WalkPassOver(root)(path); }

}  // namespace zirn
