#pragma once
// The one way a document is opened for reading: by what the opened file is,
// not by how its path is spelt. Whatever the path led to is refused when it
// belongs to a protected data folder (ingest/data_folders.h); when the
// reading thread has rules in force, also when it is not the file the walk
// saw at that path, or when it does not lie in the folders an editor may
// read from.
//
// Thread-safe: rules are per thread; AllowedFolders is immutable.

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ingest/data_folders.h"

namespace zirn {

// Owns one descriptor; closes it when it goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// Folders whose files an editor may read (ZIRN_INGEST_FOLDERS), held by what
// they are when made. A file lies in one when, opened, its real place is in
// the folder and on the folder's own mount (so a bind mount or another file
// system mounted inside it does not count), and it has no other hard link (a
// hard link can't be told from its other names, which may be anywhere).
class AllowedFolders {
 public:
  // The folders of `paths` that exist now; the others allow nothing.
  explicit AllowedFolders(const std::vector<std::string>& paths);

  // True when the open `fd` (of status `info`) lies in one of the folders.
  bool hold(int fd, const struct stat& info) const;
  // True when what `path` leads to (links followed) lies in one of the
  // folders; false when it does not exist.
  bool hold(const std::string& path) const;

 private:
  struct Folder {
    std::string real_path;
    std::optional<std::uint64_t> mount_id;
  };
  std::vector<Folder> folders_;
};

// What a read on this thread must hold to besides the data folders.
struct ReadRules {
  // The file the walk saw at the path: anything else found there is refused.
  std::optional<FileIdentity> expected;
  // When set, only files these folders hold are read.
  std::shared_ptr<const AllowedFolders> allowed;
};

// Puts `rules` in force for reads on this thread while it lives (the rules
// before it come back after), and keeps why an open was refused meanwhile.
class ReadRulesScope {
 public:
  explicit ReadRulesScope(ReadRules rules);
  ~ReadRulesScope();
  ReadRulesScope(const ReadRulesScope&) = delete;
  ReadRulesScope& operator=(const ReadRulesScope&) = delete;

  // Why the last refused open under this scope was refused; "" when none was.
  const std::string& refusal() const { return refusal_; }

 private:
  friend struct ReadRulesAccess;
  ReadRules rules_;
  std::string refusal_;
  ReadRulesScope* previous_;
};

// The rules in force on this thread (none: an empty set).
ReadRules current_read_rules();

// Why a path was not opened: `error` is the errno of a failed open, or 0 when
// the opened file was refused (then `reason` says why).
struct OpenRefusal {
  int error = 0;
  std::string reason;
};

// The refusal reasons, as the console shows them.
inline constexpr std::string_view DATA_FOLDER_REFUSAL = "a data folder of ZIRN, never ingested";
inline constexpr std::string_view CHANGED_REFUSAL = "replaced by another file after the folder was listed";
inline constexpr std::string_view NOT_ALLOWED_REFUSAL =
    "not in the folders editors may ingest from (ZIRN_INGEST_FOLDERS)";

// Opens `path` read-only and non-blocking (a FIFO put there does not stall
// the open), following links, then checks what was opened against the data
// folders and the thread's rules. `info` gets the opened file's status.
// Never throws for file-system errors.
std::variant<UniqueFd, OpenRefusal> open_checked(const std::string& path, struct stat& info);

// The refusal of the opened `fd` of status `info` by the same checks; nullopt
// when it may be read.
std::optional<std::string> refusal_of_opened(int fd, const struct stat& info);

// The one file a read on this thread may open, handed to it by the program
// that opened (and checked) it: while a scope lives, open_checked and the
// readers' loads open nothing by path. The path the scope names gives a
// copy of the handed descriptor, read from its start (or, when the caller's
// open failed, that failure, word for word); every other path is refused
// with HANDED_ONLY_REFUSAL. Scopes nest; the innermost wins.
class HandedFileScope {
 public:
  // `fd` is borrowed: it must stay open while the scope lives.
  HandedFileScope(std::string path, int fd);
  // The caller's open of `path` failed with `failure` (a reader's load message).
  HandedFileScope(std::string path, std::string failure);
  ~HandedFileScope();
  HandedFileScope(const HandedFileScope&) = delete;
  HandedFileScope& operator=(const HandedFileScope&) = delete;

  const std::string& path() const { return path_; }
  int fd() const { return fd_; }
  const std::string& failure() const { return failure_; }

 private:
  std::string path_;
  int fd_ = -1;
  std::string failure_;
  HandedFileScope* previous_;
};

// The scope in force on this thread, or nullptr.
const HandedFileScope* handed_file();

inline constexpr std::string_view HANDED_ONLY_REFUSAL = "a reader opens no file but the one it reads";

}  // namespace zirn
