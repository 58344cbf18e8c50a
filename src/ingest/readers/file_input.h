#pragma once
// Bounded whole-file reads for the readers: regular files only, a size cap,
// and failure messages in one style ("[Errno 2] No such file or directory:
// 'x.json'") that the readers put after their error tags.

#include <sys/stat.h>

#include <cstddef>
#include <string>
#include <variant>

#include "ingest/checked_open.h"

namespace zirn::readers {

// Caps that keep one hostile or huge file from exhausting the process.
struct ReaderLimits {
  // Largest file a reader loads: $ZIRN_READER_MAX_FILE_BYTES, default 200 MiB.
  std::size_t max_file_bytes = DEFAULT_MAX_FILE_BYTES;
  // Largest text (UTF-8 bytes) a reader returns for one document:
  // $ZIRN_READER_MAX_TEXT_BYTES, default 256 MiB.
  std::size_t max_text_bytes = DEFAULT_MAX_TEXT_BYTES;

  static constexpr std::size_t DEFAULT_MAX_FILE_BYTES = 200u << 20;
  static constexpr std::size_t DEFAULT_MAX_TEXT_BYTES = 256u << 20;
};

// The limits in force now, read from the environment on each call (a value
// that is not a positive whole number keeps the default).
ReaderLimits reader_limits();

// Why a file could not be loaded; `message` is ready to follow an error tag.
struct LoadError {
  std::string message;
};

// A regular file opened for reading, checked: what a reader, or a program it
// runs (handed `fd`), reads is this file and no other.
struct OpenedFile {
  UniqueFd fd;
  struct stat info {};
};

// The regular file at `path`, opened as open_checked opens it
// (ingest/checked_open.h: never a data folder's file, and only what the
// thread's read rules allow). Refuses directories, FIFOs, sockets, devices
// and the kernel's virtual files (/proc, /sys), and files larger than
// `limits.max_file_bytes`; never blocks on a FIFO. Never throws.
std::variant<OpenedFile, LoadError> open_regular_file(const std::string& path, const ReaderLimits& limits);

// The whole content of `file` from its start (`path` names it in messages).
// Never throws (a failed allocation included: it becomes a LoadError).
std::variant<std::string, LoadError> read_opened(const OpenedFile& file, const std::string& path,
                                                 const ReaderLimits& limits);

// open_regular_file, then read_opened.
std::variant<std::string, LoadError> load_file(const std::string& path, const ReaderLimits& limits);

// The message for a text that outgrew `limits.max_text_bytes`.
std::string text_too_large_message(const ReaderLimits& limits);

}  // namespace zirn::readers
