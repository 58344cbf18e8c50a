#pragma once
// Whole-file reads and atomic rewrites.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zirn {

// Whole file as bytes; nullopt when it can't be read.
std::optional<std::string> read_file(const std::filesystem::path& path);
// Whether an atomic rewrite waits until the new file is on the disk.
enum class Durability { synced, unsynced };
// Writes a temp file in the same folder, renames it over `path`: readers see
// the old or the new file, never half. `synced` fsyncs the file before the
// rename and the folder after it, so the new file survives a power loss too;
// `unsynced` leaves that to the system (a crash of the process loses nothing).
// Throws std::system_error on failure (the temp file is removed).
void write_file_atomic(const std::filesystem::path& path, std::string_view data, unsigned mode = 0600,
                       Durability durability = Durability::synced);
// Creates the folder (and parents) with `mode` for the leaf; no-op when present.
void ensure_directory(const std::filesystem::path& path, unsigned mode = 0700);
// getenv as an optional; empty values count as absent when `empty_is_absent`.
// Secrets taken out of the environment at start-up (common/secret_env.h)
// are answered from their in-memory copies.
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
