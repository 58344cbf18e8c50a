#pragma once
// The backup archive of a data folder, and the checks a restore archive
// passes before anything is written.
//
// Archive: ZIP, deflate at the default level, bare member names in the
// order of BACKUP_FILES, only the files that exist; databases are taken
// from consistent snapshots, never copied live.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace zirn::enterprise {

class EnterpriseDB;

// secret.key seals the saved LLM API key in corpus.db: without it a
// restore onto another folder would lose the key.
inline constexpr std::array<std::string_view, 4> BACKUP_FILES = {"corpus.db", "enterprise.db", "sources.json",
                                                                 "secret.key"};
inline constexpr std::size_t SECRET_KEY_BYTES = 32;
// A member a backup adds when it left out rows or sources this version
// refuses (stored by an earlier one): {"left_out": [{"member", "why", ...}]}.
// A restore passes it over.
inline constexpr std::string_view BACKUP_NOTES = "left_out.json";
// The reply header of a backup that left something out (absent when whole):
// what of each member, in one line.
inline constexpr std::string_view BACKUP_LEFT_OUT_HEADER = "X-Zirn-Backup-Left-Out";

struct RestoreLimits {
  // Largest restore upload, and largest decompressed member and sum of
  // members: $ZIRN_RESTORE_MAX_BYTES (default 16 GiB).
  std::uint64_t max_upload_bytes = DEFAULT_MAX_BYTES;
  std::uint64_t max_member_bytes = DEFAULT_MAX_BYTES;
  std::uint64_t max_total_bytes = DEFAULT_MAX_BYTES;
  std::uint64_t max_entries = 64;

  static constexpr std::uint64_t DEFAULT_MAX_BYTES = 16ull << 30;
};

// The limits in force (read from the environment on each call).
RestoreLimits restore_limits();

// An archive that fails the checks; the message says why, and never names
// a path. Status 400 when the upload is no readable archive of readable
// members (not a ZIP, damaged, too large, a member not of its kind), 422
// when a member is readable but this build can't take it up (a database
// schema it can't use, a manifest whose entries aren't sources).
class InvalidBackup : public std::runtime_error {
 public:
  explicit InvalidBackup(const std::string& message, int status = 400)
      : std::runtime_error(message), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

// Writes the backup archive of `data_dir` to `archive` (which must not
// exist), using `work_dir` for the database snapshots. Sources, corpus rows
// and account rows this version refuses (stored by an earlier one) are left
// out and listed in BACKUP_NOTES, with the account rows that name them (and
// the accounts whole when no admin is left), so the archive restores on
// this version. Returns what BACKUP_NOTES lists (an empty array when
// nothing was left out). Throws
// std::runtime_error / SqliteError when a file can't be read or written.
Json write_backup(const std::filesystem::path& data_dir, EnterpriseDB& enterprise,
                  const std::filesystem::path& archive, const std::filesystem::path& work_dir);

// The members of a checked archive, extracted to the work folder.
struct CheckedBackup {
  std::vector<std::string> names;                           // taken, in archive order
  std::map<std::string, std::filesystem::path> files;       // name -> checked file
  std::optional<Json> sources;                              // sources.json, parsed
  // What the restore keeps as an earlier version stored it though this one
  // would not store it new (a user name with blanks at its ends), said in
  // the reply.
  std::vector<std::string> notes;
};

// Reads every member named exactly as in BACKUP_FILES (others are passed
// over) into `work_dir` under the limits, and checks it by the rules its
// readers and writers apply: CRC, sizes, an SQLite header and quick_check
// for databases, which must hold no trigger or view but the program's,
// complete to exactly the program's schema (an older layout gains what it
// lacks, as at start-up), hold rows the program's writers would write
// (source names and origins, the saved LLM settings; organisations, users
// and keys, no dangling reference, an admin), and get their indexes
// rebuilt, every row of corpus.db by its writer's rule (stored_rows.h) and
// what the keeper makes again from them emptied (a store of the current
// layout that lacks its list of files gets it again from its rows; a
// source it holds that the manifest in force lacks, as an earlier version's
// backup taken during a removal or an ingest holds it, is left out as a
// removal leaves it, and a note says so), and the numbering of
// enterprise.db one its writers can go on with; a manifest of sources the
// keeper would write for `data_dir` (the live data folder) for
// sources.json; 32 bytes for secret.key. A name given twice is refused, and
// so is an archive that holds none of the names (422: nothing would be
// restored; the message names a folder that holds them). Nothing outside
// `work_dir` is written. `editor_folders` (ZIRN_INGEST_FOLDERS) bound what
// an editor's source may take of a source left out. Throws InvalidBackup.
CheckedBackup check_backup(const std::filesystem::path& archive, const std::filesystem::path& work_dir,
                           const RestoreLimits& limits, const std::filesystem::path& data_dir,
                           const std::vector<std::string>& editor_folders = {});

// Why the corpus in force after restoring `checked` would list files of a
// source the manifest then in force does not list (the archive's corpus
// against the live manifest, or the live corpus against the archive's
// manifest), or nullopt. It reads the live files: ask it under the locks
// the take-up holds, as the live ones may have changed since check_backup.
// Throws SqliteError.
std::optional<std::string> listing_problem(const CheckedBackup& checked, const std::filesystem::path& data_dir);

// Rewrites the checked database `staged` with the page size of the live
// database `live` when they differ: SQLite copies a database into a live
// one in WAL mode only between equal page sizes. Throws SqliteError.
void match_page_size(const std::filesystem::path& staged, const std::filesystem::path& live);

}  // namespace zirn::enterprise
