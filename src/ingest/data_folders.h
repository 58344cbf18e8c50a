#pragma once
// The folders that hold a program's own data: its databases, key file,
// source list, backups and whatever log an operator keeps there. Nothing in
// them is ever read as a document, whatever path leads there: the folder
// itself, a file in it, a folder that holds it, a symbolic link into it, a
// ".." spelling, a hard link to a file in it, a bind mount of it. Every
// corpus keeper protects its data folder when it opens; the folder walk and
// the ingest roads ask here, by path and by the identity of what they opened.
//
// Thread-safe.

#include <sys/stat.h>
#include <sys/types.h>

#include <compare>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zirn {

// Protects `folder` from now on, by its real path (by its absolute, normal
// spelling while it does not exist). Protecting a folder twice is harmless.
void protect_data_folder(const std::string& folder);

// The protected folders' real paths, in the order protected.
std::vector<std::string> protected_data_folders();

// `path` resolved through symbolic links and "..", relative to the working
// folder; nullopt when it does not exist (or can't be resolved).
std::optional<std::string> real_path_of(const std::string& path);

// True when the real path `real` is `folder` or lies inside it.
bool path_within(std::string_view real, std::string_view folder);

// The folder of `folders` that the real path `real` is or lies in.
std::optional<std::string> folder_holding(std::string_view real, const std::vector<std::string>& folders);

// The protected data folder that `path` (resolved as real_path_of does) is
// or lies in, or whose tree holds what `path` names by identity (see
// data_folder_of); nullopt when none, or when `path` does not exist.
std::optional<std::string> data_folder_holding(const std::string& path);

// What a file is, whatever its name: its device and inode.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  // Spelled out, not a defaulted <=>: the files that include qpdf, and
  // this through file_input.h, are built as C++17 under clang.
  friend bool operator==(const FileIdentity& a, const FileIdentity& b) {
    return a.device == b.device && a.inode == b.inode;
  }
  friend bool operator!=(const FileIdentity& a, const FileIdentity& b) { return !(a == b); }
  friend bool operator<(const FileIdentity& a, const FileIdentity& b) {
    return a.device != b.device ? a.device < b.device : a.inode < b.inode;
  }
};
FileIdentity identity_of(const struct stat& info);

// The protected data folder whose tree holds the file or folder `id`: the
// folder itself, a folder below it, or any entry of them (so a hard link to
// a data file and a bind mount of the folder are known whatever their path).
// Entries made later are seen: the folders' listing is taken again whenever
// one of them changed since (or changed too recently to tell). At most
// MAX_DATA_FOLDER_ENTRIES entries per folder are known.
std::optional<std::string> data_folder_of(const FileIdentity& id);
inline constexpr std::size_t MAX_DATA_FOLDER_ENTRIES = 100000;

}  // namespace zirn
