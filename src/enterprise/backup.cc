#include "enterprise/backup.h"

#include <zip.h>

#include <fstream>
#include <memory>
#include <set>

#include "common/files.h"
#include "common/restore_journal.h"
#include "common/sqlite.h"
#include "common/sqlite_schema.h"
#include "common/text.h"
#include "corpus_keeper/corpus_keeper.h"
#include "corpus_keeper/corpus_schema.h"
#include "corpus_keeper/secret_box.h"
#include "corpus_keeper/source_files.h"
#include "corpus_keeper/source_rules.h"
#include "corpus_keeper/sources_manifest.h"
#include "enterprise/account_rules.h"
#include "enterprise/enterprise_db.h"
#include "enterprise/stored_rows.h"
#include "ingest/readers/zip_archive.h"
#include "models/requests.h"
#include "models/validation.h"
#include "ranking/term_widener.h"

namespace zirn::enterprise {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view SQLITE_HEADER{"SQLite format 3\0", 16};
// A regular file, read and write for its owner only (the Unix mode that
// unzip gives the member).
constexpr zip_uint32_t MEMBER_MODE = 0100600;

bool is_database(std::string_view name) { return name.ends_with(".db"); }

// libzip writes no file for an archive without members: an empty archive is
// its end-of-central-directory record alone.
void write_empty_zip(const fs::path& archive) {
  static constexpr char END_RECORD[22] = {'P', 'K', 5, 6};
  std::ofstream out(archive, std::ios::binary | std::ios::trunc);
  out.write(END_RECORD, sizeof END_RECORD);
  if (!out.flush()) throw std::runtime_error("cannot write " + archive.string());
}

struct ZipDiscard {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};

void zip_files(const fs::path& archive, const std::vector<std::pair<std::string, fs::path>>& members) {
  if (members.empty()) {
    write_empty_zip(archive);
    return;
  }
  int code = 0;
  std::unique_ptr<zip_t, ZipDiscard> zip(zip_open(archive.c_str(), ZIP_CREATE | ZIP_EXCL, &code));
  if (!zip) throw std::runtime_error("cannot create " + archive.string());
  for (const auto& [name, file] : members) {
    zip_source_t* source = zip_source_file(zip.get(), file.c_str(), 0, -1);
    if (source == nullptr) throw std::runtime_error("cannot read " + file.string());
    const zip_int64_t index = zip_file_add(zip.get(), name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(source);
      throw std::runtime_error("cannot add " + name + " to the backup: " + zip_strerror(zip.get()));
    }
    // The members hold password and key hashes: unpacked, they are the
    // owner's alone.
    if (zip_file_set_external_attributes(zip.get(), static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                         MEMBER_MODE << 16) != 0) {
      throw std::runtime_error("cannot set the mode of " + name + ": " + zip_strerror(zip.get()));
    }
  }
  if (zip_close(zip.get()) != 0) throw std::runtime_error("cannot write the backup: " + std::string(zip_strerror(zip.get())));
  (void)zip.release();  // closed: nothing left to discard
}

std::uint64_t env_bytes(const char* name, std::uint64_t fallback) {
  auto raw = env_var(name);
  if (!raw) return fallback;
  auto value = parse_py_int(*raw);
  if (!value || *value <= 0) return fallback;
  return static_cast<std::uint64_t>(*value);
}

// The member's bytes, streamed into `target` under the archive's budgets.
void extract(readers::ZipArchive& zip, std::uint64_t index, const std::string& name, const fs::path& target) {
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + target.string());
  auto failure = zip.read_stream(index, [&out](std::string_view chunk) {
    out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    return static_cast<bool>(out);
  });
  if (failure) throw InvalidBackup("Invalid backup: " + name + ": " + failure->message);
  if (!out.flush()) throw std::runtime_error("cannot write " + target.string());
}

bool has_table(Database& db, std::string_view table) {
  Statement st = db.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
  st.bind(1, table);
  return st.step();
}

// `text` with the work file's path put as the member's name: refusals
// answer the caller, who has no business with the server's folders.
std::string without_path(std::string text, const fs::path& file, const std::string& name) {
  for (const std::string& path : {file.string(), file.parent_path().string()}) {
    for (std::size_t at = text.find(path); at != std::string::npos; at = text.find(path, at + name.size())) {
      text.replace(at, path.size(), name);
    }
  }
  return text;
}

// The term graph's index goes by either of two names (see TermWidener).
const SchemaAliases& graph_aliases() {
  static const SchemaAliases aliases = {
      {std::string(TermWidener::TERM1_INDEX_ALT), std::string(TermWidener::TERM1_INDEX)}};
  return aliases;
}

// Why `db` can't be taken up as corpus.db: a trigger or view the program
// doesn't make (refused before anything runs on the file), a schema that
// can't be completed as the keeper and the term widener complete theirs at
// start-up (older layouts gain their newer columns and tables), or any
// table, column, index, trigger or view besides theirs.
std::optional<std::string> corpus_schema_problem(Database& db) {
  try {
    Database reference(":memory:");
    {
      Transaction tx(reference);
      create_corpus_schema(reference);
      TermWidener::create_schema(reference);
      tx.commit();
    }
    if (auto foreign = foreign_code(db, reference)) return foreign;
    {
      Transaction tx(db);
      TermWidener::settle_schema(db);
      create_corpus_schema(db);
      tx.commit();
    }
    return schema_difference(db, reference, graph_aliases());
  } catch (const SqliteError& error) {
    return std::string("its schema can't be completed (") + error.what() + ")";
  }
}

std::string named(std::string_view text) { return "'" + strip_control(cut_code_points(text, 64)) + "'"; }

// The columns of the account tables not of the types the store writes.
struct AccountTypes {
  const char* table;
  std::string mistyped;  // SQL condition
  const char* why;
};

const std::vector<AccountTypes>& account_types() {
  static const std::vector<AccountTypes> types = {
      {"organizations", any_of({text_column("org_id"), text_column("name"), text_column("created_at")}),
       "an organization whose columns are not text"},
      {"users",
       any_of({text_column("user_id"), text_column("org_id"), text_column("username"), text_column("password_hash"),
               text_column("salt"), text_column("role"), text_column("created_at"), optional_text_column("last_login")}),
       "a user whose columns are not text"},
      {"api_keys",
       any_of({text_column("key_hash"), text_column("key_prefix"), text_column("org_id"), text_column("user_id"),
               text_column("name"), optional_text_column("permissions"), text_column("created_at"),
               optional_text_column("last_used"), "typeof(revoked) != 'integer'"}),
       "an API key whose columns are not of their types (text, and a whole-number revoked flag)"},
      {"audit_log",
       any_of({text_column("timestamp"), text_column("action"), optional_text_column("org_id"),
               optional_text_column("user_id"), optional_text_column("username"), optional_text_column("resource"),
               optional_text_column("detail"), optional_text_column("ip")}),
       "an audit row whose columns are not text"},
  };
  return types;
}

// The rows of `table` its writer would type as it does.
std::string typed_rows(const std::string& table) {
  for (const AccountTypes& types : account_types()) {
    if (table == types.table) return " WHERE NOT (" + types.mistyped + ")";
  }
  return "";
}

// Rows of enterprise.db as the store writes them: every column of the type
// it stores, organisations, users and keys by the store's own rules, and no
// reference to a missing row. Each row that breaks one goes to `sink`
// (false stops the walk).
void account_row_problems(Database& db, const RowProblemSink& sink) {
  for (const AccountTypes& types : account_types()) {
    if (!mistyped_rows(db, types.table, types.mistyped, types.why, sink)) return;
  }
  Statement orgs = db.prepare("SELECT rowid, org_id FROM organizations" + typed_rows("organizations"));
  while (orgs.step()) {
    if (auto problem = org_problem(orgs.column_text(1))) {
      if (!sink(RowProblem{"organizations", orgs.column_int(0),
                           "the organization " + named(orgs.column_text(1)) + ": " + *problem})) {
        return;
      }
    }
  }
  Statement users = db.prepare("SELECT rowid, user_id, org_id, username, password_hash, salt, role FROM users" +
                               typed_rows("users"));
  while (users.step()) {
    UserRow user{users.column_text(1), users.column_text(2), users.column_text(3),
                 users.column_text(4), users.column_text(5), users.column_text(6)};
    if (auto problem = user_problem(user)) {
      if (!sink(RowProblem{"users", users.column_int(0), "the user " + named(user.username) + ": " + *problem})) return;
    }
  }
  Statement keys = db.prepare("SELECT rowid, key_hash, key_prefix, org_id, user_id, permissions, revoked FROM api_keys" +
                              typed_rows("api_keys"));
  while (keys.step()) {
    ApiKeyRow key{keys.column_text(1), keys.column_text(2), keys.column_text(3), keys.column_text(4),
                  keys.column_optional_text(5), keys.column_int(6)};
    if (auto problem = api_key_problem(key)) {
      if (!sink(RowProblem{"api_keys", keys.column_int(0), "an API key: " + *problem})) return;
    }
  }
  Statement dangling = db.prepare("PRAGMA foreign_key_check");
  while (dangling.step()) {
    if (!sink(RowProblem{dangling.column_text(0), dangling.column_int(1),
                         "a row of " + named(dangling.column_text(0)) + " names a missing row of " +
                             named(dangling.column_text(2))})) {
      return;
    }
  }
}

std::optional<std::string> account_rows_problem(Database& db) {
  std::optional<std::string> first;
  account_row_problems(db, [&first](const RowProblem& problem) {
    first = problem.why;
    return false;
  });
  return first;
}

// A database member: the header, a rollback journal (so it opens without
// log files), quick_check, the tables that make it what it claims, exactly
// the schema the program makes, and rows its writers would write. Its
// indexes are rebuilt from its rows first: quick_check doesn't compare
// them, and a crafted index would steer which rows a lookup finds.
// Users whose names an earlier version took and new names can't have: kept
// (they sign in by them), and said.
void note_kept_names(Database& db, std::vector<std::string>& notes) {
  Statement users = db.prepare("SELECT username FROM users ORDER BY rowid");
  while (users.step()) {
    const std::string username = users.column_text(0);
    if (auto problem = username_problem(username)) {
      notes.push_back("the user " + named(username) + " keeps its name, which new names can't have (" + *problem +
                      "); it signs in by it as stored");
    }
  }
}

// Leaves the source `source` out of `db` as a removal would, but by the
// archive alone: each file it lists or holds rows of passes to another
// source that lists (or, on this disk, covers) it, else goes with its rows
// (SourceFileWriter::unlist); a file missing from this disk is no sign that
// it is gone where the archive was made, so no other source loses it. Its
// other rows, its list and its origin go. Returns the files it listed; the
// ids of the rows deleted join `removed`. REQUIRES: a transaction open.
std::int64_t leave_out_source(Database& db, const std::string& source, const std::vector<std::string>& editor_folders,
                              std::vector<std::string>& removed) {
  Statement listed = db.prepare("SELECT COUNT(*) FROM source_files WHERE source_name = ?");
  listed.bind(1, source);
  const std::int64_t files = listed.step() ? listed.column_int(0) : 0;
  SourceFileWriter writer(db, source, editor_folders);
  std::set<std::string> heirs;
  for (const std::string& file : files_of_source(db, source)) writer.unlist(file, removed, heirs);
  Statement rows = db.prepare("SELECT doc_id FROM chunks WHERE source_name = ?");
  rows.bind(1, source);
  while (rows.step()) removed.push_back(rows.column_text(0));
  for (const char* table : {"chunks", "source_files", "source_origins"}) {
    db.prepare(std::string("DELETE FROM ") + table + " WHERE source_name = ?").bind(1, source).run();
  }
  return files;
}

// The sources a store records (in an origin, a listed file or rows under
// their name) that the manifest in force lacks: an earlier version's backup
// taken while a removal or an ingest of one ran. A store of the older
// layout taken with the live manifest (no sources.json in the archive) has
// its entries taken in by its opening instead. Names not stored as text are
// left to the checks of the rows, which refuse them.
std::set<std::string> unlisted_sources(Database& db, const std::set<std::string>& listed_sources,
                                       bool manifest_in_archive) {
  std::set<std::string> unlisted;
  if (!manifest_in_archive && store_layout_step(db) < SOURCES_TAKEN_IN) return unlisted;
  Statement names = db.prepare(
      "SELECT source_name FROM source_files WHERE typeof(source_name) = 'text' UNION "
      "SELECT source_name FROM source_origins WHERE typeof(source_name) = 'text' UNION "
      "SELECT source_name FROM chunks WHERE typeof(source_name) = 'text' AND source_name != ?");
  names.bind(1, MEMORY_SOURCE);
  while (names.step()) {
    std::string source = names.column_text(0);
    if (!listed_sources.contains(source)) unlisted.insert(std::move(source));
  }
  return unlisted;
}

// Leaves `unlisted` out (leave_out_source), each with a note that says so.
void leave_out_sources(Database& db, const std::set<std::string>& unlisted, const std::vector<std::string>& editor_folders,
                       std::vector<std::string>& notes) {
  if (unlisted.empty()) return;
  Transaction tx(db);
  for (const std::string& source : unlisted) {
    std::vector<std::string> removed;
    const std::int64_t files = leave_out_source(db, source, editor_folders, removed);
    notes.push_back("corpus.db held the source " + named(source) + ", which sources.json does not list (a backup "
                    "taken while it was removed or stored): left out, with the " + std::to_string(files) +
                    " files it listed and " + std::to_string(removed.size()) + " chunks no other source keeps");
  }
  tx.commit();
}

void check_database(const std::string& name, const fs::path& file, const fs::path& data_dir,
                    const std::set<std::string>& listed_sources, bool manifest_in_archive,
                    const std::vector<std::string>& editor_folders, std::vector<std::string>& notes) {
  std::string head(SQLITE_HEADER.size(), '\0');
  std::ifstream in(file, std::ios::binary);
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  if (in.gcount() != static_cast<std::streamsize>(head.size()) || head != SQLITE_HEADER) throw InvalidBackup("Invalid backup: " + name + " is not an SQLite database");
  try {
    Database db(file);
    db.exec("PRAGMA trusted_schema=OFF");
    db.exec("PRAGMA journal_mode=DELETE");
    const std::string verdict = quick_check(file);
    if (verdict != "ok") {
      throw InvalidBackup("Invalid backup: " + name + " fails its integrity check: " + without_path(verdict, file, name));
    }
    if (name == "corpus.db") {
      if (!has_table(db, "chunks")) throw InvalidBackup("Invalid backup: corpus.db holds no chunks table");
      if (auto problem = corpus_schema_problem(db)) {
        throw InvalidBackup("Invalid backup: corpus.db can't serve as the corpus: " + *problem, 422);
      }
      db.exec("REINDEX");  // before the rows are read through the indexes
      // A source the manifest lacks is left out, but only once its rows
      // are what a server writes: held to every other rule, as if listed.
      const std::set<std::string> unlisted = unlisted_sources(db, listed_sources, manifest_in_archive);
      std::set<std::string> held_to_rules = listed_sources;
      held_to_rules.insert(unlisted.begin(), unlisted.end());
      if (auto problem = first_corpus_row_problem(db, data_dir, held_to_rules)) {
        throw InvalidBackup("Invalid backup: corpus.db holds what the server never writes: " + *problem, 422);
      }
      leave_out_sources(db, unlisted, editor_folders, notes);
      // Made again from the rows on take-up, never taken from the archive.
      reset_derived_tables(db);
    }
    if (name == "enterprise.db") {
      for (const char* table : {"organizations", "users", "api_keys", "audit_log"}) {
        if (!has_table(db, table)) throw InvalidBackup("Invalid backup: enterprise.db lacks the table " + std::string(table));
      }
      if (auto problem = enterprise_schema_problem(db)) {
        throw InvalidBackup("Invalid backup: enterprise.db can't serve as the accounts: " + *problem, 422);
      }
      db.exec("REINDEX");
      if (auto problem = sequence_problem(db)) {
        throw InvalidBackup("Invalid backup: enterprise.db holds what the server never writes: " + *problem, 422);
      }
      if (auto problem = account_rows_problem(db)) {
        throw InvalidBackup("Invalid backup: enterprise.db holds what the server never writes: " + *problem, 422);
      }
      // Restoring accounts without an admin would lock every admin out and
      // leave the first-run route open to the network.
      Statement admins = db.prepare("SELECT 1 FROM users WHERE role = 'admin' LIMIT 1");
      if (!admins.step()) throw InvalidBackup("Invalid backup: enterprise.db holds no admin user");
      note_kept_names(db, notes);
    }
  } catch (const SqliteError& error) {
    throw InvalidBackup("Invalid backup: " + name + " can't be read as a database: " +
                        without_path(error.what(), file, name));
  }
}

void check_member(const std::string& name, const fs::path& file, CheckedBackup& checked, const fs::path& data_dir,
                  const std::set<std::string>& listed_sources, const std::vector<std::string>& editor_folders) {
  if (is_database(name)) {
    return check_database(name, file, data_dir, listed_sources, checked.sources.has_value(), editor_folders,
                          checked.notes);
  }
  std::string bytes = read_file(file).value_or("");
  if (name == "sources.json") {
    auto parsed = parse_json(bytes);
    if (!parsed || !parsed->is_object()) throw InvalidBackup("Invalid backup: sources.json is not a JSON object");
    if (auto problem = SourcesManifest::problem_of(*parsed)) {
      throw InvalidBackup("Invalid backup: sources.json is not a sources manifest: " + *problem, 422);
    }
    for (auto it = parsed->begin(); it != parsed->end(); ++it) {
      if (auto problem = source_entry_problem(it.key(), it.value(), data_dir)) {
        throw InvalidBackup("Invalid backup: sources.json lists a source the server never writes: " +
                                named(it.key()) + ": " + *problem,
                            422);
      }
    }
    checked.sources = std::move(*parsed);
    return;
  }
  if (bytes.size() != SECRET_KEY_BYTES) throw InvalidBackup("Invalid backup: secret.key is not a 32-byte key");
}

// Rows an earlier version stored that this one refuses: out of the
// snapshot (so the archive restores here), each noted with why.
void leave_out_refused_rows(const fs::path& snapshot, const fs::path& data_dir,
                            const std::set<std::string>& listed_sources, Json& left_out) {
  Database db(snapshot);
  std::vector<RowProblem> refused;
  corpus_row_problems(db, data_dir, listed_sources, [&refused](const RowProblem& problem) {
    refused.push_back(problem);
    return true;
  });
  if (refused.empty()) return;
  Transaction tx(db);
  for (const RowProblem& problem : refused) {
    delete_row(db, problem);
    left_out.push_back(Json{{"member", "corpus.db"}, {"table", problem.table}, {"why", problem.why}});
  }
  tx.commit();
}

// Account rows an earlier version stored that this one refuses: out of the
// snapshot, each noted with why, and so are the rows that name one of them
// (a left-out user's keys), so the accounts stay whole. False when no admin
// is left then: a restore takes no accounts without one, so the member is
// left out whole (and noted).
bool leave_out_refused_accounts(const fs::path& snapshot, Json& left_out) {
  Database db(snapshot);
  db.exec("PRAGMA foreign_keys=OFF");  // rows go one by one, the ones that name them after
  Transaction tx(db);
  auto leave_out = [&](const RowProblem& problem) {
    delete_row(db, problem);
    left_out.push_back(Json{{"member", "enterprise.db"}, {"table", problem.table}, {"why", problem.why}});
  };
  std::vector<RowProblem> refused;
  auto collect = [&refused](const RowProblem& problem) {
    refused.push_back(problem);
    return true;
  };
  account_row_problems(db, collect);
  if (refused.empty()) return true;
  for (const RowProblem& problem : refused) leave_out(problem);
  // What named a row left out, until nothing does (each round removes rows).
  for (;;) {
    refused.clear();
    Statement dangling = db.prepare("PRAGMA foreign_key_check");
    while (dangling.step()) {
      collect(RowProblem{dangling.column_text(0), dangling.column_int(1),
                         "a row of " + named(dangling.column_text(0)) + " that names a row of " +
                             named(dangling.column_text(2)) + " left out"});
    }
    if (refused.empty()) break;
    for (const RowProblem& problem : refused) leave_out(problem);
  }
  Statement admins = db.prepare("SELECT 1 FROM users WHERE role = 'admin' LIMIT 1");
  const bool has_admin = admins.step();
  tx.commit();
  if (!has_admin) {
    left_out.push_back(Json{{"member", "enterprise.db"},
                            {"why", "no admin is left once the rows above are out, and a restore takes no accounts "
                                    "without one: the accounts are not in this backup"}});
  }
  return has_admin;
}

// The source names of the manifest `text`; none when it is no manifest.
std::set<std::string> source_names(const std::string& text) {
  std::set<std::string> names;
  std::optional<Json> parsed = parse_json(text);
  if (!parsed || !parsed->is_object()) return names;
  for (auto it = parsed->begin(); it != parsed->end(); ++it) names.insert(it.key());
  return names;
}

// The manifest without the entries this version refuses, noted with why.
std::string manifest_without_refused(const std::string& text, const fs::path& data_dir, Json& left_out) {
  std::optional<Json> parsed = parse_json(text);
  if (!parsed || !parsed->is_object() || SourcesManifest::problem_of(*parsed)) return text;  // the restore says why
  Json kept = Json::object();
  bool dropped = false;
  for (auto it = parsed->begin(); it != parsed->end(); ++it) {
    if (auto problem = source_entry_problem(it.key(), it.value(), data_dir)) {
      left_out.push_back(Json{{"member", "sources.json"}, {"source", it.key()}, {"why", *problem}});
      dropped = true;
      continue;
    }
    kept[it.key()] = it.value();
  }
  return dropped ? dumps(kept) : text;
}

}  // namespace

void match_page_size(const fs::path& staged, const fs::path& live) {
  auto page_size = [](Database& db) {
    Statement st = db.prepare("PRAGMA page_size");
    return st.step() ? st.column_int(0) : 0;
  };
  std::int64_t wanted = 0;
  {
    Database live_db(live);
    wanted = page_size(live_db);
  }
  Database db(staged);
  if (wanted <= 0 || page_size(db) == wanted) return;
  db.exec("PRAGMA page_size=" + std::to_string(wanted));
  db.exec("VACUUM");
}

RestoreLimits restore_limits() {
  RestoreLimits limits;
  const std::uint64_t bytes = env_bytes("ZIRN_RESTORE_MAX_BYTES", RestoreLimits::DEFAULT_MAX_BYTES);
  limits.max_upload_bytes = bytes;
  limits.max_member_bytes = bytes;
  limits.max_total_bytes = bytes;
  return limits;
}

Json write_backup(const fs::path& data_dir, EnterpriseDB& enterprise, const fs::path& archive,
                  const fs::path& work_dir) {
  std::vector<std::pair<std::string, fs::path>> members;
  Json left_out = Json::array();
  // The store and the manifest as one state: the copy's read transaction
  // begins, and the manifest is read, while no restore takes up files and
  // no ingest, removal or refresh is between its commit and its manifest
  // write (they hold the manifest's hold across both).
  std::optional<Database> corpus;
  std::string manifest_text;
  {
    WritersLock writing = WritersLock::for_write(data_dir);
    SourcesManifest::Hold held(data_dir / "sources.json");
    std::error_code missing;
    if (fs::exists(data_dir / "corpus.db", missing)) {
      corpus.emplace(data_dir / "corpus.db");
      corpus->exec("BEGIN");
      corpus->exec("SELECT COUNT(*) FROM sqlite_master");  // the read snapshot starts here
    }
    manifest_text = read_file(data_dir / "sources.json").value_or("{}");
  }
  // The manifest first: the corpus lists files only for the sources it keeps.
  const std::string manifest = manifest_without_refused(manifest_text, data_dir, left_out);
  for (std::string_view member : BACKUP_FILES) {
    const std::string name(member);
    const fs::path live = data_dir / name;
    std::error_code missing;
    if (!fs::exists(live, missing)) continue;
    if (name == "enterprise.db") {
      const fs::path copy = work_dir / name;
      enterprise.snapshot_to(copy);
      if (leave_out_refused_accounts(copy, left_out)) members.emplace_back(name, copy);
    } else if (name == "corpus.db") {
      if (!corpus) continue;
      // A connection of its own, in the read transaction begun with the
      // manifest's read: the keeper writes on.
      const fs::path copy = work_dir / name;
      copy_database_to(*corpus, copy);
      corpus.reset();
      {
        Database compact(copy);
        compact.exec("PRAGMA journal_mode=DELETE");
        compact.exec("VACUUM");
      }
      leave_out_refused_rows(copy, data_dir, source_names(manifest), left_out);
      members.emplace_back(name, copy);
    } else if (name == "sources.json") {
      const fs::path copy = work_dir / name;
      write_file_atomic(copy, manifest);
      members.emplace_back(name, copy);
    } else {
      // Rewritten whole by rename, so a read sees one version.
      std::optional<std::string> bytes = read_file(live);
      if (!bytes) throw std::runtime_error("cannot read " + live.string());
      const fs::path copy = work_dir / name;
      write_file_atomic(copy, *bytes);
      members.emplace_back(name, copy);
    }
  }
  if (!left_out.empty()) {
    const fs::path notes = work_dir / std::string(BACKUP_NOTES);
    write_file_atomic(notes, dumps(Json{{"left_out", left_out}}));
    members.emplace_back(std::string(BACKUP_NOTES), notes);
  }
  zip_files(archive, members);
  return left_out;
}

CheckedBackup check_backup(const fs::path& archive, const fs::path& work_dir, const RestoreLimits& limits,
                           const fs::path& data_dir, const std::vector<std::string>& editor_folders) {
  readers::ZipLimits zip_limits;
  zip_limits.max_member_bytes = limits.max_member_bytes;
  zip_limits.max_total_bytes = limits.max_total_bytes;
  zip_limits.max_entries = limits.max_entries;
  auto opened = readers::ZipArchive::open(archive.string(), zip_limits);
  if (auto* failure = std::get_if<readers::ZipError>(&opened)) {
    throw InvalidBackup("Invalid backup: not a ZIP archive (" + failure->message + ")");
  }
  readers::ZipArchive& zip = std::get<readers::ZipArchive>(opened);
  CheckedBackup checked;
  std::optional<std::string> nested;  // a folder holding the files, when they are in one
  for (const readers::ZipEntry& entry : zip.entries()) {
    bool taken = false;
    for (std::string_view name : BACKUP_FILES) {
      taken = taken || entry.name == name;
      if (!nested && entry.name.size() > name.size() + 1 && entry.name.ends_with("/" + std::string(name))) {
        nested = entry.name.substr(0, entry.name.size() - name.size());
      }
    }
    if (!taken) continue;
    if (checked.files.count(entry.name) != 0) throw InvalidBackup("Invalid backup: " + entry.name + " appears twice");
    const fs::path target = work_dir / entry.name;
    extract(zip, entry.index, entry.name, target);
    checked.names.push_back(entry.name);
    checked.files[entry.name] = target;
  }
  if (checked.names.empty()) {
    std::string message = "Invalid backup: the archive holds none of corpus.db, enterprise.db, sources.json and "
                          "secret.key at its top level, so nothing would be restored";
    if (nested) message += "; they are inside the folder " + named(*nested) + ": zip the files, not their folder";
    throw InvalidBackup(message, 422);
  }
  // The manifest first: the corpus's listed files go with the sources of
  // the manifest in force after the restore (the archive's, else the live one).
  std::set<std::string> listed_sources;
  if (auto manifest = checked.files.find("sources.json"); manifest != checked.files.end()) {
    check_member(manifest->first, manifest->second, checked, data_dir, listed_sources, editor_folders);
    for (auto it = checked.sources->begin(); it != checked.sources->end(); ++it) listed_sources.insert(it.key());
  } else {
    listed_sources = source_names(read_file(data_dir / "sources.json").value_or("{}"));
  }
  for (const std::string& name : checked.names) {
    if (name != "sources.json") check_member(name, checked.files.at(name), checked, data_dir, listed_sources, editor_folders);
  }
  return checked;
}

// A sources.json-only restore keeps no copy of corpus.db, so it can't
// remove listings an undo would have to put back: a manifest without a
// source the live corpus lists files of is refused, as a corpus.db that
// lists files of a source the manifest lacks is.
std::optional<std::string> listing_problem(const CheckedBackup& checked, const fs::path& data_dir) {
  const auto corpus = checked.files.find("corpus.db");
  const bool brings_corpus = corpus != checked.files.end();
  if (brings_corpus == checked.sources.has_value()) return std::nullopt;  // both checked together, or neither
  const std::set<std::string> listed = checked.sources ? source_names(dumps(*checked.sources))
                                                       : source_names(read_file(data_dir / "sources.json").value_or("{}"));
  Database db(brings_corpus ? corpus->second : data_dir / "corpus.db");
  if (!has_table(db, "source_files")) return std::nullopt;
  Statement names = db.prepare("SELECT DISTINCT source_name FROM source_files ORDER BY 1");
  while (names.step()) {
    const std::string name = names.column_text(0);
    if (listed.contains(name)) continue;
    return brings_corpus
               ? "corpus.db lists files of the source " + named(name) +
                     ", which sources.json does not list"
               : "sources.json does not list the source " + named(name) +
                     ", whose files the corpus lists: remove that source first, or restore corpus.db with it";
  }
  return std::nullopt;
}

}  // namespace zirn::enterprise
