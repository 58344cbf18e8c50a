#pragma once
// Whole-file reads and atomic rewrites.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zirn {

// Whole file as bytes; nullopt when it can't be read.
std::optional<std::string> read_file(const std::filesystem::path& path);
// Writes a temp file in the same folder, fsyncs it, renames it over `path`
// and fsyncs the folder: readers see the old or the new file, never half.
// Throws std::system_error on failure (the temp file is removed).
void write_file_atomic(const std::filesystem::path& path, std::string_view data, unsigned mode = 0600);
// Creates the folder (and parents) with `mode` for the leaf; no-op when present.
void ensure_directory(const std::filesystem::path& path, unsigned mode = 0700);
// getenv as an optional; empty values count as absent when `empty_is_absent`.
std::optional<std::string> env_var(const char* name, bool empty_is_absent = true);

// A unique temporary directory (mode 0700) removed, recursively, by the
// destructor; in the system's temporary folder unless `parent` is given.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "zirn-");
  TempDir(std::string_view prefix, const std::filesystem::path& parent);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace zirn
