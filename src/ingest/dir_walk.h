#pragma once
// The one folder walk shared by directory ingest and change detection, so that
// both see the same files: pruned folders, admitted suffixes, ".bib" files.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ingest/data_folders.h"

namespace zirn {

// Directory names no folder walk enters (besides every name starting with
// "."); compared case-sensitively with the folder's own name.
const std::set<std::string, std::less<>>& SKIP_DIRS();
// Every suffix the document readers accept (lower-case, with the dot).
const std::set<std::string, std::less<>>& TEXT_EXTENSIONS();

// The suffix of a file name: from the last "." to the end, when that dot is
// neither the first nor the last character; "" otherwise. Not lower-cased.
std::string file_suffix(std::string_view file_name);
// True when the lower-cased name ends in ".bib" (".bib" itself included):
// such files feed the citation map (and are chunked when they have the
// suffix, as any admitted file).
bool is_bib_file_name(std::string_view file_name);
// `dir` and `name` joined by "/", without doubling a trailing "/" of `dir`.
std::string join_walk_path(std::string_view dir, std::string_view name);

struct WalkedFile {
  std::string path;  // root text as given, then the folder names and the file name
  double mtime = 0;  // seconds since the epoch (symbolic links followed)
  std::uint64_t size = 0;  // bytes
  FileIdentity identity;   // what the walk saw there (links followed): a reader opening another file is refused
};

// A file of a listed folder that the walk does not take, and why.
struct PassedOverFile {
  std::string path;
  std::string reason;
  bool operator==(const PassedOverFile&) const = default;
};

struct WalkResult {
  std::vector<WalkedFile> files;           // files to chunk, in walk order (".bib" files too)
  std::vector<std::string> bib_files;      // ".bib" files, in walk order
  std::vector<FileIdentity> bib_identities;  // what the walk saw at each of bib_files
  // Folders that could not be listed, and entries whose status could not
  // be read (a folder among them can't be told from a file).
  std::vector<std::string> unlisted_dirs;
  // Listed files with an admitted suffix whose status could not be read:
  // they exist, but their time is unknown (refresh keeps their chunks).
  std::vector<std::string> unstatable_files;
  // Entries (files or folders) passed over because their names are not
  // valid UTF-8, as raw paths.
  std::vector<std::string> invalid_names;
  // Folders passed over because they are or lie in a program's data folder
  // (ingest/data_folders.h), by path or by identity (a bind mount of one):
  // the root itself when it does.
  std::vector<std::string> data_folders;
  // Every other entry of a listed folder that is neither taken nor a folder
  // walked or pruned, in walk order: suffixes no reader takes
  // ("unsupported"), links to nothing, to folders or out of the root, files
  // of a data folder (a hard link to one, a link into one), FIFOs, sockets
  // and devices.
  std::vector<PassedOverFile> passed_over;
  bool root_listed = false;                // false: `root` itself could not be listed
};

// Walks `root` top-down: a folder's own files first, in code-point order of
// their names, then its subfolders, also in name order (so the order does not
// depend on the file system). Prunes SKIP_DIRS and hidden subfolders (never
// `root` itself). Admits regular files whose lower-cased suffix is in
// TEXT_EXTENSIONS and also lists ".bib" files in `bib_files`. Symbolic links
// to folders are not followed; a linked file is taken only when its real path
// lies inside the real path of `root`. Names that are not valid UTF-8, and files whose
// status can't be read, are passed over. Nothing in a protected data folder
// is taken, by path or by identity: such folders are not entered (a root in
// one is walked as empty), and links and hard links to their files are
// passed over. Folders are listed by handle: each is opened without
// following a link and must be the folder its parent's listing saw, or it
// is left unlisted (a folder swapped for a link meanwhile is not listed).
// Folders of the same depth are listed on up to `threads` threads; the result
// is the same for every value.
// Never throws for file-system errors. Thread-safe (no shared state).
WalkResult walk_source_files(const std::string& root, std::size_t threads = 1);

// Tells which files walk_source_files(root) would pass over, looking at
// each folder on the way once for all the files asked of. Not thread-safe.
class WalkPassOver {
 public:
  explicit WalkPassOver(std::string root);
  // True when the walk would pass over the file `path` that is there now
  // (spelled as that walk spells it: `root`, then the names below it): a
  // folder on the way is pruned, hidden, a link or a data folder, or the
  // walk does not admit the file. False when the walk would take it, and
  // when `path` is not under `root`, is gone or can't be looked at now (the
  // walk itself tells those). Never throws for file-system errors.
  bool operator()(std::string_view path);

 private:
  enum class Reach { walked, passed_over, unknown };
  struct Folder {
    Reach reach = Reach::unknown;
    std::optional<std::string> real;  // its real path, when known
  };
  const Folder& folder(const std::string& below);

  std::string root_;
  std::string prefix_;  // root_ and "/"
  std::vector<std::string> data_folders_;
  std::unordered_map<std::string, Folder> folders_;  // by path below the root ("" the root)
};

// WalkPassOver(root)(path), for one file.
bool walk_passes_over(const std::string& root, std::string_view path);

}  // namespace zirn
