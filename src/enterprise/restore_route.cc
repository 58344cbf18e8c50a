#include "enterprise/restore_route.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <thread>

#include "common/console.h"
#include "common/files.h"
#include "common/restore_journal.h"
#include "common/sqlite.h"
#include "common/text.h"
#include "corpus_keeper/corpus_keeper.h"
#include "corpus_keeper/other_writers.h"
#include "engine/engine.h"
#include "enterprise/backup.h"
#include "enterprise/enterprise.h"
#include "llm/answer_forge.h"
#include "server/http_app.h"
#include "server/management_common.h"
#include "server/services.h"
#include "common/spooled_body.h"
#include "server/startup.h"

namespace zirn::enterprise {

namespace fs = std::filesystem;

namespace {

using http::Request;
using http::Response;

constexpr std::size_t DOWNLOAD_CHUNK_BYTES = 1 << 16;

// Work folders live in the data folder: the same file system as the live
// files, and as private.
std::shared_ptr<WorkFolder> work_dir(const Enterprise& enterprise, std::string_view purpose) {
  return std::make_shared<WorkFolder>(fs::path(enterprise.db.data_dir()), purpose);
}

// What a backup left out, in one line (ASCII: it goes in a header too):
// how many entries of each member, and where the archive says why; "" when
// it is whole.
std::string left_out_summary(const Json& left_out) {
  if (left_out.empty()) return "";
  std::map<std::string, std::size_t> per_member;
  bool accounts_whole = false;
  for (const Json& entry : left_out) {
    const std::string member = entry.value("member", "");
    if (member == "enterprise.db" && !entry.contains("table")) {
      accounts_whole = true;
    } else {
      ++per_member[member];
    }
  }
  std::string text = "left out what this version refuses:";
  std::string separator = " ";
  for (const auto& [member, count] : per_member) {
    text += separator + std::to_string(count) + " of " + member;
    separator = ", ";
  }
  if (accounts_whole) text += separator + "the accounts (enterprise.db) whole, as no admin would be left";
  return text + "; " + std::string(BACKUP_NOTES) + " in the archive says why";
}

Response admin_backup(Enterprise& enterprise) {
  std::shared_ptr<WorkFolder> work = work_dir(enterprise, "backup");
  const fs::path archive = work->path() / "zirn_backup.zip";
  const Json left_out = write_backup(enterprise.db.data_dir(), enterprise.db, archive, work->path());
  const std::string partial = left_out_summary(left_out);
  if (!partial.empty()) console_line("  [ADMIN] backup: " + partial);
  // The producer owns the work folder and removes it once the archive is sent.
  Response response = Response::event_stream([work, archive](http::StreamSink& sink) mutable {
    {
      std::ifstream in(archive, std::ios::binary);
      std::string buffer(DOWNLOAD_CHUNK_BYTES, '\0');
      while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const auto got = static_cast<std::size_t>(in.gcount());
        if (got == 0 || !sink.write(std::string_view(buffer.data(), got))) break;
      }
    }
    work.reset();
  });
  response.content_type = "application/zip";
  response.headers.clear();
  response.headers.emplace_back("Content-Disposition", "attachment; filename=zirn_backup.zip");
  if (!partial.empty()) response.headers.emplace_back(std::string(BACKUP_LEFT_OUT_HEADER), partial);
  return response;
}

bool is_archive_type(const Request& request) {
  const std::string type = ascii_lower(strip(split(request.header("Content-Type"), ";").front()));
  return type == "application/zip" || type == "application/octet-stream" || type == "application/x-zip-compressed";
}

// Files for the live ones, as a restore takes them up: the checked members
// on the way in, the copies of what was there on the way back.
struct FileSet {
  std::map<std::string, fs::path> files;  // name -> file holding its new content
  std::optional<Json> sources;            // sources.json, parsed
  std::vector<std::string> absent;        // names to remove (they did not exist)

  std::optional<fs::path> file(const std::string& name) const {
    auto it = files.find(name);
    if (it == files.end()) return std::nullopt;
    return it->second;
  }
  bool touches(const std::string& name) const {
    return files.count(name) != 0 || std::find(absent.begin(), absent.end(), name) != absent.end();
  }
};

enum class Direction : bool { forward, back };

// Audit rows and key stamps stay queued while held, and are written once
// the store is what the restore leaves.
class AuditHeld {
 public:
  explicit AuditHeld(EnterpriseDB& db) : db_(db) { db_.hold_audit(); }
  ~AuditHeld() { db_.release_audit(); }
  AuditHeld(const AuditHeld&) = delete;
  AuditHeld& operator=(const AuditHeld&) = delete;

 private:
  EnterpriseDB& db_;
};

void step_done(const Enterprise& enterprise, Direction direction, std::string_view step) {
  if (!enterprise.restore_step_hook) return;
  enterprise.restore_step_hook(direction == Direction::forward ? std::string(step) : "undo " + std::string(step));
}

// Takes up `set` in the running server: the secret key first (the keeper
// reads the saved LLM key with it), then the corpus and its manifest, then
// the accounts (whose login sessions end), then the saved settings. Returns
// what the keeper changed of the manifest to bring it in line with the store.
std::vector<std::string> take_up(Enterprise& enterprise, Services& services, const FileSet& set,
                                 Direction direction) {
  const fs::path data_dir(enterprise.db.data_dir());
  if (auto key = set.file("secret.key")) {
    write_file_atomic(data_dir / "secret.key", read_file(*key).value_or(""), 0600);
  }
  step_done(enterprise, direction, "secret.key");
  auto corpus = set.file("corpus.db");
  std::vector<std::string> manifest_changes;
  if (corpus || set.touches("sources.json") || set.touches("secret.key")) {
    std::optional<Json> sources = set.sources;
    if (!sources && set.touches("sources.json")) sources = Json::object();
    manifest_changes = keeper_of(services).take_up_restore(corpus, sources);
  }
  step_done(enterprise, direction, "corpus.db");
  if (auto accounts = set.file("enterprise.db")) {
    enterprise.db.replace_from(*accounts);
    enterprise.sessions.clear();
  }
  step_done(enterprise, direction, "enterprise.db");
  for (const std::string& name : set.absent) {
    if (name.ends_with(".db")) continue;  // never absent while the server holds it open
    fs::remove(data_dir / name);
  }
  apply_saved_settings(services);
  step_done(enterprise, direction, "settings");
  return manifest_changes;
}

// Whether take_up hands `names` to the keeper, which then brings the
// manifest in line with the store.
bool keeper_takes_up(const std::vector<std::string>& names) {
  return std::any_of(names.begin(), names.end(), [](const std::string& name) {
    return name == "corpus.db" || name == "sources.json" || name == "secret.key";
  });
}

// Copies what the live files of `checked` are now into the previous-files
// folder, and the journal that names them; sources.json too whenever the
// keeper takes anything up (it may change the manifest), so an undo puts
// the manifest back as it was.
FileSet keep_previous(Enterprise& enterprise, const CheckedBackup& checked, RestoreJournal& journal) {
  const fs::path data_dir(enterprise.db.data_dir());
  const fs::path previous = data_dir / std::string(RESTORE_PREVIOUS_DIR);
  fs::remove_all(previous);
  ensure_directory(previous, 0700);
  std::vector<std::string> names = checked.names;
  if (keeper_takes_up(names) && std::find(names.begin(), names.end(), "sources.json") == names.end())
    names.push_back("sources.json");
  FileSet set;
  for (const std::string& name : names) {
    const fs::path live = data_dir / name;
    if (!fs::exists(live)) {
      journal.absent.push_back(name);
      set.absent.push_back(name);
      continue;
    }
    const fs::path copy = previous / name;
    if (name == "corpus.db") {
      Database corpus(live);  // a read transaction of its own; the keeper writes on
      vacuum_into(corpus, copy);
    } else if (name == "enterprise.db") {
      enterprise.db.snapshot_to(copy);
    } else {
      std::optional<std::string> bytes = read_file(live);
      if (!bytes) throw std::runtime_error("cannot read " + live.string());
      write_file_atomic(copy, *bytes, 0600);
      if (name == "sources.json") {
        std::optional<Json> parsed = parse_json(*bytes);
        set.sources = parsed && parsed->is_object() ? *parsed : Json::object();
      }
    }
    journal.kept.push_back(name);
    set.files[name] = copy;
  }
  return set;
}

FileSet incoming(const CheckedBackup& checked) {
  FileSet set;
  set.files = checked.files;
  set.sources = checked.sources;
  return set;
}

constexpr auto FOLDER_LOCK_RETRY = std::chrono::milliseconds(50);

void hook(const Enterprise& enterprise, std::string_view step) {
  if (enterprise.restore_step_hook) enterprise.restore_step_hook(step);
}

// The data folder's restore lock, once no other process holds it (another
// server's restore, an opening putting back what a restore cut short left):
// tried again until folder_lock_wait, then 503 (nothing was changed).
RestoreLock hold_restore_lock(Enterprise& enterprise, const fs::path& data_dir) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point until = Clock::now() + enterprise.folder_lock_wait;
  for (;;) {
    if (std::optional<RestoreLock> lock = RestoreLock::try_take(data_dir)) return std::move(*lock);
    hook(enterprise, "restore lock busy");
    const Clock::time_point now = Clock::now();
    if (now >= until) {
      console_error("  [ADMIN] restore not begun: another program kept the data folder's restore lock");
      throw HttpError(503, "Another program kept the data folder locked (another server's restore, or a program "
                           "opening the folder); nothing was changed; try the restore again");
    }
    std::this_thread::sleep_for(std::min<Clock::duration>(until - now, FOLDER_LOCK_RETRY));
  }
}

// What a restore holds over its take-up: the server's gate alone, and the
// folder's writers lock alone.
struct WritersHeld {
  WriteGate::Pass gate;
  WritersLock folder;
};

// The restore's answer when another process held the folder's writers lock.
HttpError another_program_kept_writing() {
  console_error("  [ADMIN] restore not begun: another program kept writing to the data folder");
  return HttpError(503, "Another program (such as zirn-mcp) kept writing to the data folder; nothing was "
                        "changed; try the restore again");
}

// Asks for the gate (new writes wait; those in flight finish), then takes
// the folder's writers lock if no other process holds it (no thread of this
// one does once the gate is held). While one does, the gate is let go, so
// the server's writes go on. Past folder_lock_wait, with the writes in
// flight still going or the lock still taken, 503 (nothing was changed).
WritersHeld hold_writers(Enterprise& enterprise, const fs::path& data_dir) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point until = Clock::now() + enterprise.folder_lock_wait;
  bool folder_was_busy = false;
  for (;;) {
    std::optional<WriteGate::Pass> gate =
        enterprise.writers.enter_restore(until, [&enterprise] { hook(enterprise, "asked"); });
    // The time went to another program's writes; this server's last one only met the end of it.
    if (!gate && folder_was_busy) throw another_program_kept_writing();
    if (!gate) {
      console_error("  [ADMIN] restore not begun: writes of this server in progress kept going");
      throw HttpError(503, "Writes in progress on this server (such as an ingest) kept going; nothing was changed; "
                           "try the restore again once they are done");
    }
    if (std::optional<WritersLock> folder = WritersLock::try_restore(data_dir)) {
      return WritersHeld{std::move(*gate), std::move(*folder)};
    }
    gate->release();
    hook(enterprise, "folder busy");
    folder_was_busy = true;
    const Clock::time_point now = Clock::now();
    if (now >= until) throw another_program_kept_writing();
    std::this_thread::sleep_for(std::min<Clock::duration>(until - now, FOLDER_LOCK_RETRY));
  }
}

// Numbers the change log of the incoming corpus on past the live one's, and
// that of the copy of the live one past both, before either is copied in:
// whichever the folder holds next (the restored corpus, or the previous one
// put back by an undo now or at the next start), every other reader of the
// folder finds that it missed changes and reads the store again.
void number_on(const fs::path& data_dir, const FileSet& incoming_set, const FileSet& previous_set) {
  const std::optional<fs::path> incoming_corpus = incoming_set.file("corpus.db");
  if (!incoming_corpus) return;
  ChunkChangeCounter::Numbering live;
  {
    Database corpus(data_dir / "corpus.db");
    live = ChunkChangeCounter::numbering(corpus);
  }
  Database restored(*incoming_corpus);
  ChunkChangeCounter::number_past(restored, live);
  if (const std::optional<fs::path> kept = previous_set.file("corpus.db")) {
    Database previous(*kept);
    ChunkChangeCounter::number_past(previous, ChunkChangeCounter::numbering(restored));
  }
}

// Replaces the live files with the checked members, all or none: the
// previous files are kept and journalled first; a failure puts them back
// (and, when even that fails, the journal makes the next start do it).
// `began` is set once the take-up began (the running keeper may have taken
// files up, forward or back); `manifest_changes` what the take-up changed
// of the manifest. REQUIRES: the writers held.
void replace_files(Enterprise& enterprise, Services& services, const CheckedBackup& checked, bool& began,
                   std::vector<std::string>& manifest_changes) {
  const fs::path data_dir(enterprise.db.data_dir());
  RestoreJournal journal;
  FileSet previous;
  try {
    for (const std::string& name : checked.names) {
      if (name.ends_with(".db")) match_page_size(checked.files.at(name), data_dir / name);
    }
    previous = keep_previous(enterprise, checked, journal);
    number_on(data_dir, incoming(checked), previous);
    write_restore_journal(data_dir, journal);
  } catch (const std::exception& error) {
    console_error(std::string("  [ADMIN] restore not begun: ") + error.what());
    std::error_code ignored;
    fs::remove_all(data_dir / std::string(RESTORE_PREVIOUS_DIR), ignored);
    throw HttpError(500, "The restore could not be prepared (disk or database failure); nothing was changed; "
                         "see the server log");
  }
  began = true;
  try {
    manifest_changes = take_up(enterprise, services, incoming(checked), Direction::forward);
  } catch (const std::exception& error) {
    // The whole story (with the server's paths) is for the server's log.
    console_error(std::string("  [ADMIN] restore failed: ") + error.what());
    try {
      take_up(enterprise, services, previous, Direction::back);
      end_restore_journal(data_dir);
    } catch (const std::exception& undo_error) {
      enterprise.writes_refused = true;  // the next start throws them away
      console_error(std::string("  [ADMIN] the failed restore could not be undone: ") + undo_error.what() +
                    "; the next start puts the previous data back");
      throw HttpError(500, "The restore failed and could not be undone; restart the server to put the previous "
                           "data back; see the server log");
    }
    throw HttpError(500, "The restore could not be applied (disk or database failure); the data is as it was; "
                         "see the server log");
  }
  end_restore_journal(data_dir);
}

// Restores `checked`, then re-indexes what the keeper took up once the
// writers and the folder's restore lock are let go: writes, and processes
// opening the folder, wait only for the files, never for the index. What
// the re-index could not do is returned as a warning.
std::optional<std::string> apply_backup(Enterprise& enterprise, Services& services, const CheckedBackup& checked,
                                        std::vector<std::string>& manifest_changes) {
  std::optional<HttpError> failure;
  bool taken_up = false;
  {
    // A process opening the folder meanwhile waits.
    RestoreLock folder_lock = hold_restore_lock(enterprise, fs::path(enterprise.db.data_dir()));
    // No write lands between the copies of the previous files and the end
    // of the take-up: an undo would lose it. The requests that write wait
    // at the gate; the background writers (the watcher, expiry sweeps, the
    // audit log) and other processes on the folder at its writers lock.
    WritersHeld held = hold_writers(enterprise, fs::path(enterprise.db.data_dir()));
    // Against the live files as they are now that no writer runs.
    if (std::optional<std::string> problem = listing_problem(checked, fs::path(enterprise.db.data_dir()))) {
      throw HttpError(422, "Invalid backup: " + *problem + "; nothing was changed");
    }
    AuditHeld audit_held(enterprise.db);
    try {
      replace_files(enterprise, services, checked, taken_up, manifest_changes);
    } catch (const HttpError& error) {
      failure = error;
    }
  }
  hook(enterprise, "released");
  std::optional<std::string> warning;
  if (taken_up) {
    try {
      keeper_of(services).index_restored();
    } catch (const std::exception& error) {
      console_error(std::string("  [ADMIN] the restored corpus could not be indexed: ") + error.what());
      warning = "the restored corpus could not be indexed yet: searches may miss it until it is (see the server log)";
    }
  }
  if (failure) throw *failure;
  return warning;
}

// What of the saved settings the running server took up after a restore:
// the LLM it answers with (and whether a saved key could not be opened),
// and the search depth in force.
Json settings_taken_up(Services& services) {
  CorpusKeeper& keeper = keeper_of(services);
  Json llm = Json::object();
  std::optional<Json> saved;
  bool key_lost = false;
  try {
    saved = keeper.get_llm_config();
    key_lost = keeper.saved_llm_key_lost();
  } catch (const std::exception&) {
    saved.reset();
  }
  auto text_of = [&saved](const char* key) -> Json {
    if (!saved || !saved->is_object()) return nullptr;
    auto it = saved->find(key);
    return it != saved->end() && it->is_string() ? *it : Json(nullptr);
  };
  llm["saved_provider"] = text_of("provider");
  llm["saved_model"] = text_of("model");
  std::optional<std::string> provider = services.answer_eng->provider();
  llm["provider"] = provider && !provider->empty() ? Json(*provider) : Json(nullptr);
  llm["configured"] = services.answer_eng->configured();
  llm["api_key_lost"] = key_lost;
  Json taken = Json::object();
  taken["llm"] = llm;
  taken["search_depth"] = engine::get_search_depth();
  Json warnings = Json::array();
  if (key_lost) {
    warnings.push_back("the saved LLM API key could not be opened (the backup's secret.key is missing or does not "
                       "match it): configure the provider again");
  }
  if (!llm["saved_provider"].is_null() && !llm["configured"].get<bool>()) {
    warnings.push_back("the saved LLM settings could not be taken up: see the server log");
  }
  taken["warnings"] = warnings;
  return taken;
}

Response admin_restore(Enterprise& enterprise, Services& services, Request& request) {
  if (!is_archive_type(request)) {
    throw HttpError(415, "A restore takes a ZIP archive (Content-Type: application/zip or application/octet-stream)");
  }
  if (!request.spooled_body) throw HttpError(400, "The restore request has no archive");
  const fs::path data_dir(enterprise.db.data_dir());
  std::unique_lock one_at_a_time(enterprise.restore_mutex, std::defer_lock);
  if (!one_at_a_time.try_lock_for(enterprise.folder_lock_wait)) {
    console_error("  [ADMIN] restore not begun: another restore kept going");
    throw HttpError(503, "Another restore is in progress; nothing was changed; try the restore again once it is done");
  }
  // Only a restore writes a journal, and only an opening removes one.
  if (read_restore_journal(data_dir)) {
    throw HttpError(503, "A failed restore could not be undone; restart the server to put the previous data back");
  }
  std::shared_ptr<WorkFolder> work = work_dir(enterprise, "restore");
  const fs::path members = work->path() / "members";
  fs::create_directory(members);
  CheckedBackup checked;
  try {
    checked = check_backup(request.spooled_body->path(), members, restore_limits(), data_dir,
                           keeper_of(services).editor_folders());
  } catch (const InvalidBackup& error) {
    throw HttpError(error.status(), error.what());
  }
  request.spooled_body.reset();  // room for the copies the take-up makes
  std::vector<std::string> manifest_changes;
  const std::optional<std::string> index_warning = apply_backup(enterprise, services, checked, manifest_changes);
  Json restored = Json::array();
  for (const std::string& name : checked.names) restored.push_back(name);
  console_line("  [ADMIN] restored " + dumps(restored));
  Json settings = settings_taken_up(services);
  if (index_warning) settings["warnings"].push_back(*index_warning);
  Json notes = Json::array();
  for (const std::string& note : checked.notes) {
    console_line("  [ADMIN] restore: " + strip_control(note));
    notes.push_back(note);
  }
  for (const std::string& change : manifest_changes) {
    notes.push_back("sources.json brought in line with the restored corpus: " + change);
  }
  return Response::json(Json{{"restored", restored}, {"settings", settings}, {"notes", notes}});
}

bool may_write(const std::string& method) { return method != "GET" && method != "HEAD" && method != "OPTIONS"; }

// Routes whose handlers pass the gate for their writes alone, never for
// the whole request: a question's answer may take the LLM minutes (what it
// stores, remembers or counts passes the gate as it writes), an ingest's
// fetching and reading and a refresh's reading may take as long (their
// store passes it as it writes), a login's stamps and audit rows are queued
// like every audit row, and a command writes no store.
constexpr std::pair<std::string_view, std::string_view> WRITES_PASS_ALONE[] = {
    {"POST", "/query"},       {"POST", "/query/stream"},  {"POST", "/ingest"}, {"POST", "/refresh"},
    {"POST", "/admin/login"}, {"POST", "/admin/logout"}, {"POST", "/exec"},
};

bool writes_pass_alone(const Request& request) {
  for (const auto& [method, route] : WRITES_PASS_ALONE) {
    if (request.method == method && request.route == route) return true;
  }
  return false;
}

constexpr const char* WRITES_REFUSED =
    "A failed restore could not be undone; nothing is stored until the server restarts and puts the previous data "
    "back";

constexpr const char* RESTORE_ROUTE = "/admin/restore";

constexpr const char* TOO_MANY_WAITING =
    "A restore is under way and enough writes wait for it already; this one was not made (nothing was changed); "
    "try it again in a few seconds";
constexpr const char* TOO_MANY_WAITING_RETRY_SECONDS = "5";

}  // namespace

// Decided by the route the request reaches, however its path is spelled
// ("/admin/restore/"): the restore itself takes the gate alone, inside its
// handler.
http::Response through_writer_gate(Enterprise& enterprise, Request& request, const http::App::Next& next) {
  const bool restore = request.method == "POST" && request.route == RESTORE_ROUTE;
  if (request.admission_only || !may_write(request.method) || restore || writes_pass_alone(request)) {
    return next(request);
  }
  if (enterprise.writes_refused) return http::error_response(503, WRITES_REFUSED, WRITES_REFUSED);
  // Only so many wait, so that the threads left serve reads. The folder's
  // writers lock too: a restore by another server on the folder waits for
  // this write, and this one for its take-up.
  bool not_undone = false;
  const std::optional<WritersLock> writing = [&]() -> std::optional<WritersLock> {
    try {
      return WritersLock::for_request_write(fs::path(enterprise.db.data_dir()), REQUEST_WRITES_MAY_WAIT);
    } catch (const RestoreNotUndone&) {
      not_undone = true;
      return std::nullopt;
    }
  }();
  if (not_undone) return http::error_response(503, WRITES_REFUSED, WRITES_REFUSED);
  if (!writing) {
    http::Response busy = http::error_response(503, TOO_MANY_WAITING, TOO_MANY_WAITING);
    busy.headers.emplace_back("Retry-After", TOO_MANY_WAITING_RETRY_SECONDS);
    return busy;
  }
  if (enterprise.writes_refused) return http::error_response(503, WRITES_REFUSED, WRITES_REFUSED);
  return next(request);
}

void mount_backup_routes(http::App& app, Enterprise& enterprise, Services& services) {
  app.route("POST", "/admin/backup", {}, [&enterprise](Request&) { return admin_backup(enterprise); });
  // A backup may be gigabytes: it goes to a file as it arrives, never into
  // memory, and only once the caller is known to be an admin.
  http::RouteOptions upload;
  upload.raw_body = true;
  upload.max_body_bytes = restore_limits().max_upload_bytes;
  upload.body = http::BodyMode::spooled;
  app.route("POST", RESTORE_ROUTE, {},
            [&enterprise, &services](Request& request) { return admin_restore(enterprise, services, request); },
            upload);
}

}  // namespace zirn::enterprise
