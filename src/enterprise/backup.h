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
// exist), using `work_dir` for the database snapshots. Throws
// std::runtime_error / SqliteError when a file can't be read or written.
void write_backup(const std::filesystem::path& data_dir, EnterpriseDB& enterprise,
                  const std::filesystem::path& archive, const std::filesystem::path& work_dir);

// The members of a checked archive, extracted to the work folder.
struct CheckedBackup {
  std::vector<std::string> names;                           // taken, in archive order
  std::map<std::string, std::filesystem::path> files;       // name -> checked file
  std::optional<Json> sources;                              // sources.json, parsed
};

// Reads every member named exactly as in BACKUP_FILES (others are passed
// over) into `work_dir` under the limits, and checks it by the rules its
// readers apply when the server starts: CRC, sizes, an SQLite header and
// quick_check for databases, whose schema is completed and must serve the
// server (corpus_schema_problem, enterprise_schema_problem), and an admin
// in enterprise.db; a manifest for sources.json (SourcesManifest::
// problem_of); 32 bytes for secret.key. A name given twice is refused.
// Every member is checked before the caller writes anything. Throws
// InvalidBackup.
CheckedBackup check_backup(const std::filesystem::path& archive, const std::filesystem::path& work_dir,
                           const RestoreLimits& limits);

}  // namespace zirn::enterprise
