#include "ingest/data_folders.h"

#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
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

}  // namespace

std::optional<std::string> real_path_of(const std::string& path) {
  if (path.empty()) return std::nullopt;
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string result(resolved);
  ::free(resolved);
  return result;
}

void protect_data_folder(const std::string& folder) {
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
  return folder_holding(*real, protected_data_folders());
}

}  // namespace zirn
