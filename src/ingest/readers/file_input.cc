/*
 * Loads whole files for the readers under the caps that reader_limits reads from the environment.
 * open_regular_file stats the path, opens it through open_checked and checks the result again on
 * the descriptor. read_opened then reads by offset and refuses to grow past max_file_bytes.
 * load_file chains the two. Every failure becomes a LoadError whose message quotes the path, in
 * the errno style the readers append to their tags.
 */
#include "ingest/readers/file_input.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "common/files.h"
#include "ingest/checked_open.h"

namespace zirn::readers {
namespace {

// Parses decimal digits only: "123" gives 123, while any non-digit character, "0", or a value with
// no digits keeps the fallback.
std::size_t env_size(const char* name, std::size_t fallback) {
  const std::optional<std::string> value = env_var(name);
  if (!value) return fallback;
  std::size_t parsed = 0;
  for (const char c : *value) {
    if (c < '0' || c > '9') return fallback;
    // Refuses before multiplying: while parsed is at most (SIZE_MAX - 9) / 10, parsed * 10 + 9
    // still fits.
    if (parsed > (SIZE_MAX - 9) / 10) return fallback;
    parsed = parsed * 10 + static_cast<std::size_t>(c - '0');
  }
  return parsed == 0 ? fallback : parsed;
}

std::string quoted(const std::string& path) { return "'" + path + "'"; }

// Formats as "[Errno 2] No such file or directory: 'x'", the style the header promises.
LoadError errno_error(int error, const std::string& path) {
  return LoadError{"[Errno " + std::to_string(error) + "] " + std::strerror(error) + ": " +
                   quoted(path)};
}

LoadError not_regular(const std::string& path) {
  return LoadError{"not a regular file: " + quoted(path)};
}

LoadError too_large(const std::string& path, const ReaderLimits& limits) {
  return LoadError{"file larger than the reader limit of " + std::to_string(limits.max_file_bytes) +
                   " bytes: " + quoted(path)};
}

// Files under /proc and /sys can report regular by stat yet are made by the kernel, so they are
// refused by file system type. A failing fstatfs lets the file through.
bool on_virtual_file_system(int fd) {
  struct statfs info {};
  if (::fstatfs(fd, &info) != 0) return false;
  return info.f_type == PROC_SUPER_MAGIC || info.f_type == SYSFS_MAGIC;
}

std::variant<std::string, LoadError> read_all(int fd, const std::string& path, std::size_t expected,
                                              const ReaderLimits& limits) {
  std::string data;
  // st_size is only a hint for the reservation; the loop reads until pread returns zero.
  data.reserve(expected);
  char buffer[1 << 16];
  for (;;) {
    // By offset: the descriptor's own position is left alone.
    const ssize_t got = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(data.size()));
    if (got < 0) {
      // An interrupted read is retried rather than reported.
      if (errno == EINTR) continue;
      return errno_error(errno, path);
    }
    // Ends at the first zero-byte read, so a file that grew after the stat is read to its real
    // end, still under the cap.
    if (got == 0) return data;
    // Checked before appending, so data never exceeds the cap: with a limit of 100, 90 bytes held
    // and 20 more read, the load is refused.
    if (data.size() + static_cast<std::size_t>(got) > limits.max_file_bytes) {
      return too_large(path, limits);
    }
    data.append(buffer, static_cast<std::size_t>(got));
  }
}

}  // namespace

ReaderLimits reader_limits() {
  ReaderLimits limits;
  // Each limit falls back to its default on its own.
  limits.max_file_bytes = env_size("ZIRN_READER_MAX_FILE_BYTES", ReaderLimits::DEFAULT_MAX_FILE_BYTES);
  limits.max_text_bytes = env_size("ZIRN_READER_MAX_TEXT_BYTES", ReaderLimits::DEFAULT_MAX_TEXT_BYTES);
  return limits;
}

std::variant<OpenedFile, LoadError> open_regular_file(const std::string& path, const ReaderLimits& limits) {
  OpenedFile file;
  const HandedFileScope* handed = handed_file();
  // A handed file was checked by whoever opened it; its failure is theirs.
  if (handed != nullptr && handed->fd() < 0 && handed->path() == path) return LoadError{handed->failure()};
  // stat before open: opening a device can have side effects of its own.
  if (handed == nullptr) {
    // stat follows symbolic links, so the type checked is that of the final target.
    if (::stat(path.c_str(), &file.info) != 0) return errno_error(errno, path);
    // A directory is reported as EISDIR in the errno style, not as "not a regular file".
    if (S_ISDIR(file.info.st_mode)) return errno_error(EISDIR, path);
    if (!S_ISREG(file.info.st_mode)) return not_regular(path);
  }
  // Opened non-blocking: should the path be swapped for a FIFO after the
  // stat, the open does not wait for a writer; the check below catches it.
  std::variant<UniqueFd, OpenRefusal> opened = open_checked(path, file.info);
  if (const auto* refused = std::get_if<OpenRefusal>(&opened)) {
    // A refusal with error 0 comes from a rule rather than the OS, so its own reason is used.
    if (refused->error != 0) return errno_error(refused->error, path);
    return LoadError{refused->reason + ": " + quoted(path)};
  }
  file.fd = std::move(std::get<UniqueFd>(opened));
  // Checked again after opening, against file.info as open_checked left it and against the
  // descriptor's own file system, so a path changed after the stat is still caught.
  if (!S_ISREG(file.info.st_mode) || on_virtual_file_system(file.fd.get())) return not_regular(path);
  // This early refusal uses the stat size; read_all enforces the cap again as bytes arrive.
  if (static_cast<std::size_t>(file.info.st_size) > limits.max_file_bytes) return too_large(path, limits);
  return file;
}

std::variant<std::string, LoadError> read_opened(const OpenedFile& file, const std::string& path,
                                                 const ReaderLimits& limits) {
  try {
    return read_all(file.fd.get(), path, static_cast<std::size_t>(file.info.st_size), limits);
  } catch (const std::bad_alloc&) {
    return LoadError{"out of memory while reading " + quoted(path)};
  }
}

std::variant<std::string, LoadError> load_file(const std::string& path, const ReaderLimits& limits) {
  std::variant<OpenedFile, LoadError> opened = open_regular_file(path, limits);
  if (auto* failure = std::get_if<LoadError>(&opened)) return std::move(*failure);
  return read_opened(std::get<OpenedFile>(opened), path, limits);
}

std::string text_too_large_message(const ReaderLimits& limits) {
  return "text longer than the reader limit of " + std::to_string(limits.max_text_bytes) + " bytes";
}

}  // namespace zirn::readers
