#include "ingest/dir_walk.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include "common/text.h"
#include "ingest/readers/registry.h"

namespace zirn {

namespace {

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// Entry names of `dir` (without "." and ".."), sorted; nullopt when it can't be listed.
std::optional<std::vector<std::string>> list_names(const std::string& dir) {
  DirHandle handle(opendir(dir.c_str()));
  if (!handle) return std::nullopt;
  std::vector<std::string> names;
  while (const dirent* entry = readdir(handle.get())) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<std::string> real_path(const std::string& path) {
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string result(resolved);
  free(resolved);
  return result;
}

bool lies_inside(const std::string& real, const std::string& real_root) {
  if (real_root == "/") return true;
  return real.size() > real_root.size() && real.compare(0, real_root.size(), real_root) == 0 &&
         real[real_root.size()] == '/';
}

double mtime_of(const struct stat& info) {
  return static_cast<double>(info.st_mtim.tv_sec) + static_cast<double>(info.st_mtim.tv_nsec) / 1e9;
}

class Walker {
 public:
  explicit Walker(const std::string& root) : root_(root), real_root_(real_path(root)) {}

  WalkResult run() {
    std::vector<std::string> pending{root_};
    bool first = true;
    while (!pending.empty()) {
      std::string dir = std::move(pending.back());
      pending.pop_back();
      const bool listed = visit(dir, pending);
      if (first) result_.root_listed = listed;
      first = false;
    }
    return std::move(result_);
  }

 private:
  // Takes the folder's files and pushes its subfolders (reversed, so that
  // they are visited in name order).
  bool visit(const std::string& dir, std::vector<std::string>& pending) {
    const std::optional<std::vector<std::string>> names = list_names(dir);
    if (!names) {
      result_.unlisted_dirs.push_back(dir);
      return false;
    }
    std::vector<std::string> subdirs;
    for (const std::string& name : *names) {
      if (!is_valid_utf8(name)) continue;
      std::string path = join_walk_path(dir, name);
      struct stat info {};
      if (lstat(path.c_str(), &info) != 0) {
        if (TEXT_EXTENSIONS().contains(ascii_lower(file_suffix(name)))) {
          result_.unstatable_files.push_back(std::move(path));
        }
        continue;
      }
      if (S_ISDIR(info.st_mode)) {
        if (!name.starts_with(".") && !SKIP_DIRS().contains(name)) subdirs.push_back(std::move(path));
        continue;
      }
      if (S_ISLNK(info.st_mode) && !linked_file_allowed(path, info)) continue;
      if (S_ISREG(info.st_mode)) admit(name, std::move(path), info);
    }
    for (auto it = subdirs.rbegin(); it != subdirs.rend(); ++it) pending.push_back(std::move(*it));
    return true;
  }

  // Replaces `info` with the target's status; true for a regular file inside the root.
  bool linked_file_allowed(const std::string& path, struct stat& info) const {
    if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || !real_root_) return false;
    const std::optional<std::string> real = real_path(path);
    return real && lies_inside(*real, *real_root_);
  }

  void admit(const std::string& name, std::string path, const struct stat& info) {
    if (is_bib_file_name(name)) {
      result_.bib_files.push_back(std::move(path));
      return;
    }
    if (!TEXT_EXTENSIONS().contains(ascii_lower(file_suffix(name)))) return;
    result_.files.push_back({std::move(path), mtime_of(info), static_cast<std::uint64_t>(info.st_size)});
  }

  std::string root_;
  std::optional<std::string> real_root_;
  WalkResult result_;
};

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

WalkResult walk_source_files(const std::string& root) { return Walker(root).run(); }

}  // namespace zirn
