/*
 * Implements whole-file reads, crash-safe rewrites, folder creation, environment lookups and
 * self-removing temp folders. A rewrite creates a hidden locked temp file beside the target and
 * fills it. It fsyncs it when asked, then renames it over the target and optionally fsyncs the
 * folder. Two hooks let tests step in between the temp file's creation and its lock, and just
 * before the rename.
 */
#include "common/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include "common/rename_temp.h"
#include "common/secret_env.h"

namespace zirn {
namespace {

[[noreturn]] void throw_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Loops because write may take only part of the data, and retries calls interrupted by a signal
// (EINTR).
void write_all(int fd, std::string_view data, const std::string& what) {
  while (!data.empty()) {
    ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      throw_errno(what);
    }
    data.remove_prefix(static_cast<std::size_t>(written));
  }
}

void fsync_directory(const std::filesystem::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;  // some file systems don't allow it; the rename already happened
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::error_code ec;
  // Opening a directory as a stream can succeed on Linux, so directories are refused explicitly.
  if (std::filesystem::is_directory(path, ec)) return std::nullopt;
  std::string data;
  auto size = std::filesystem::file_size(path, ec);
  // The size only pre-sizes the buffer; if it can't be read, the whole stream is still consumed.
  if (!ec) data.reserve(static_cast<std::size_t>(size));
  data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return data;
}

namespace {
// Test hook called with the temp file's name between its creation and its lock; empty means no
// call.
std::function<void(const std::string&)> made_hook;
}  // namespace

void set_made_before_lock_hook(std::function<void(const std::string& made)> hook) { made_hook = std::move(hook); }

void made_before_lock(const std::string& made) {
  if (made_hook) made_hook(made);
}

int make_rename_temp(std::string& pattern) {
  const std::string start = pattern;
  for (int attempt = 0; attempt < 8; ++attempt) {
    // mkstemp overwrites the XXXXXX in place, so every attempt starts again from the original
    // pattern.
    pattern = start;
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) return -1;
    made_before_lock(pattern);
    struct stat made {};
    // A sweep may have taken the file between its making and its lock.
    if (::flock(fd, LOCK_EX) == 0 && ::fstat(fd, &made) == 0 && made.st_nlink > 0) return fd;
    ::close(fd);
  }
  // After 8 attempts that each lost their file, the caller sees EAGAIN.
  errno = EAGAIN;
  return -1;
}

namespace {
std::function<void(const std::string&)> before_rename_hook;
}  // namespace

void set_before_rename_hook(std::function<void(const std::string& temp)> hook) {
  before_rename_hook = std::move(hook);
}

bool rename_temp_over(int fd, const std::string& temp, const std::filesystem::path& target) {
  if (before_rename_hook) before_rename_hook(temp);
  const bool renamed = ::rename(temp.c_str(), target.c_str()) == 0;
  // errno is saved across close so the caller reports the rename's error, not close's.
  const int error = errno;
  // Closed after the rename: a close error can't undo it, and the writers
  // that need the data on disk have synced it already.
  ::close(fd);
  errno = error;
  return renamed;
}

void write_file_atomic(const std::filesystem::path& path, std::string_view data, unsigned mode,
                       Durability durability) {
  const bool synced = durability == Durability::synced;
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  // The temp file sits in the target's folder so the rename stays on one file system. Its leading
  // dot hides it from plain listings.
  std::string temp = (folder / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
  int fd = make_rename_temp(temp);
  if (fd < 0) throw_errno("cannot create temp file for " + path.string());
  try {
    // fchmod sets the exact mode; mkstemp alone gives 0600 and the umask would alter a mode passed
    // at creation.
    if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) throw_errno("chmod " + temp);
    write_all(fd, data, "write " + temp);
    if (synced && ::fsync(fd) != 0) throw_errno("fsync " + temp);
    const bool renamed = rename_temp_over(fd, temp, path);
    // rename_temp_over has closed the descriptor whether or not the rename worked, so the catch
    // block must not close it again.
    fd = -1;
    if (!renamed) throw_errno("rename " + temp + " -> " + path.string());
  } catch (...) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    throw;
  }
  if (synced) fsync_directory(folder);
}

void ensure_directory(const std::filesystem::path& path, unsigned mode) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return;
  // Parents get create_directories' default permissions; only the leaf gets `mode`.
  if (path.has_parent_path() && path.parent_path() != path) {
    std::filesystem::create_directories(path.parent_path(), ec);
  }
  // EEXIST is accepted, so a folder created concurrently by someone else doesn't cause a throw.
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
    throw_errno("mkdir " + path.string());
  }
}

std::optional<std::string> env_var(const char* name, bool empty_is_absent) {
  // An in-memory secret wins over the environment variable of the same name.
  std::optional<std::string> value = taken_secret(name);
  if (!value) {
    const char* raw = std::getenv(name);
    if (raw != nullptr) value = std::string(raw);
  }
  if (value && empty_is_absent && value->empty()) return std::nullopt;
  return value;
}

TempDir::TempDir(std::string_view prefix) : TempDir(prefix, std::filesystem::temp_directory_path()) {}

TempDir::TempDir(std::string_view prefix, const std::filesystem::path& parent) {
  std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).string();
  // mkdtemp creates the folder with mode 0700 and fills in the XXXXXX itself.
  if (::mkdtemp(pattern.data()) == nullptr) throw_errno("mkdtemp " + pattern);
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Errors are ignored so the destructor never throws.
  std::filesystem::remove_all(path_, ec);
}

}  // namespace zirn
