// Construction, schema and the manifest reads of CorpusKeeper.
#include "corpus_keeper/corpus_keeper.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "common/console.h"
#include "common/files.h"
#include "common/restore_journal.h"
#include "common/thread_pool.h"
#include "corpus_keeper/corpus_schema.h"
#include "corpus_keeper/source_rules.h"
#include "ingest/data_folders.h"

namespace zirn {
namespace fs = std::filesystem;
namespace {

// Searches read through a shared memory map: no read call per page, and
// every connection sees one page cache.
constexpr std::size_t QUERY_READERS = 64;
constexpr std::size_t QUERY_READ_MMAP_BYTES = std::size_t{1} << 30;
// Whole-corpus reads: rarely more than the re-index and a full rebuild at once.
constexpr std::size_t BULK_READERS = 2;
// Chunk rows kept between searches while the file is unchanged.
constexpr std::size_t ROW_CACHE_BYTES = std::size_t{32} << 20;

constexpr const char* CONNECTION_SETTINGS[] = {
    // Takes effect only while the file is still empty: a new corpus.db gets
    // pages that hold several ~2 KB chunk rows each; existing files keep theirs.
    "PRAGMA page_size=16384",
    "PRAGMA journal_mode=WAL",
    "PRAGMA synchronous=NORMAL",
    "PRAGMA cache_size=-16000",
    "PRAGMA temp_store=MEMORY",
    "PRAGMA mmap_size=0",
};

// Creates the data folder (0700 when new) and, when missing, corpus.db with
// mode 0600, so SQLite's log files (which copy its mode) are private too.
fs::path prepare_database_file(const std::string& data_dir) {
  if (!data_dir.empty()) ensure_directory(data_dir, 0700);
  // A restore cut short is undone before anything of the folder is read.
  finish_interrupted_restore(data_dir.empty() ? fs::path(".") : fs::path(data_dir));
  fs::path db_path = fs::path(data_dir) / "corpus.db";
  int fd = ::open(db_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    throw fs::filesystem_error("cannot open database file", db_path,
                               std::error_code(errno, std::generic_category()));
  }
  ::close(fd);
  return db_path;
}

}  // namespace

std::string CorpusKeeper::default_data_dir() {
  Dl_info info{};
  fs::path library;
  if (::dladdr(reinterpret_cast<void*>(&CorpusKeeper::default_data_dir), &info) != 0 && info.dli_fname)
    library = info.dli_fname;
  if (library.empty() || library.is_relative()) library = fs::read_symlink("/proc/self/exe");
  fs::path resolved = fs::canonical(library);
  return (resolved.parent_path().parent_path() / "_data").string();
}

CorpusKeeper::CorpusKeeper(std::optional<std::string> data_dir)
    : data_dir_(data_dir ? *data_dir : default_data_dir()),
      db_(prepare_database_file(data_dir_)),
      readers_(db_.path(), QUERY_READERS, QUERY_READ_MMAP_BYTES),
      bulk_readers_(db_.path(), BULK_READERS),
      row_cache_(db_.path(), ROW_CACHE_BYTES),
      manifest_(fs::path(data_dir_) / "sources.json"),
      secrets_(fs::path(data_dir_) / "secret.key") {
  protect_data_folder(data_dir_);  // its databases, key and manifest are never ingested
  open_database();
  manifest_.load();
  create_schema(manifest_.entries());
  chunk_changes_ = std::make_unique<ChunkChangeCounter>(db_);
  checkpointer_ = std::make_unique<WalCheckpointer>(db_);
  chunk_count_ = _count_chunks_db();
  mend_manifest();
  report_relative_folders();
  begin_index_journal();
  engine::CorpusSnapshot snapshot;
  try {
    snapshot = _get_corpus_dict();
  } catch (...) {
    end_index_journal();
    throw;
  }
  if (snapshot.empty()) {
    end_index_journal();
    return;
  }
  indexing_ = true;
  {
    std::lock_guard lock(index_mutex_);
    background_pending_ = true;
  }
  background_thread_ = start_thread("zirn-indexer", [this, corpus = std::move(snapshot)]() mutable {
    background_index(std::move(corpus));
  });
}

CorpusKeeper::~CorpusKeeper() {
  {
    std::lock_guard lock(sync_watch_mutex_);
    sync_watch_.reset();
  }
  stop_watcher();
  if (watcher_thread_.joinable()) watcher_thread_.join();
  stop_reindexer();  // also cancels the start-up indexing
  if (background_thread_.joinable()) background_thread_.join();
  // No upkeep runs now: the widener keeps its counts for the next start.
  std::shared_ptr<TermGraphBuilder> expander;
  {
    std::lock_guard state(state_mutex_);
    expander = expander_;
  }
  if (!expander) return;
  try {
    std::lock_guard write(write_mutex_);
    expander->save_counts(read_graph_mark());
  } catch (const std::exception& error) {
    console_error(std::string("  [CORPUS] Could not keep the term graph's counts: ") + error.what());
  }
}

void CorpusKeeper::open_database() {
  for (const char* setting : CONNECTION_SETTINGS) db_.exec(setting);
}

void CorpusKeeper::create_schema(const Json& manifest_entries) {
  std::vector<ListedSource> listed;
  const Json entries = manifest_entries.is_object() ? manifest_entries : Json::object();
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    if (auto origin = listed_origin(it.key(), it.value(), data_dir_)) listed.push_back(std::move(*origin));
  }
  std::lock_guard lock(write_mutex_);
  Transaction tx(db_);
  create_corpus_schema(db_, listed);
  // A restored copy from an older build, say: the restore recounts and
  // indexes the whole corpus after.
  std::vector<std::string> removed;
  std::set<std::string> others;
  settle_read_bounds_locked(removed, others);
  tx.commit();
}

std::optional<WritersLock> CorpusKeeper::lock_for_own_write() {
  try {
    return WritersLock::for_write(data_dir_);
  } catch (const RestoreNotUndone&) {
    return std::nullopt;
  }
}

void CorpusKeeper::run_write(const std::function<void(Database&)>& body) {
  WritersLock writing = lock_for_write();
  std::lock_guard lock(write_mutex_);
  Transaction tx(db_);
  body(db_);
  tx.commit();
}

bool CorpusKeeper::_table_exists(std::string_view name) {
  Statement st = db_.prepare("SELECT 1 FROM sqlite_master WHERE type='table' AND name=?");
  st.bind(1, name);
  return st.step();
}

void CorpusKeeper::attach_term_widener(std::shared_ptr<TermGraphBuilder> widener) {
  const bool attached = widener != nullptr;
  // Counts kept at the last clean stop for the graph stored now.
  const bool resumed = attached && widener->resume_counts(read_graph_mark());
  {
    std::lock_guard lock(state_mutex_);
    expander_ = std::move(widener);
  }
  // Changes committed after the stored graph was written (a kill during its
  // upkeep, another program's writes while none kept it): the graph takes
  // them in as it would a change, and building() says so meanwhile.
  if (attached && stored_graph_behind()) {
    {
      std::lock_guard state(state_mutex_);
      // Unless its kept counts come with the changes the graph lacks, it heard none of them.
      if (expander_ && !resumed) expander_->drop_counts();
    }
    std::lock_guard reindex(reindex_mutex_);
    ++change_seq_;
    schedule_reindex_locked();
  }
}

void CorpusKeeper::attach_ray_engine(std::shared_ptr<RayIndexBuilder> ray_engine) {
  std::lock_guard lock(state_mutex_);
  ray_engine_unbuilt_ = ray_engine != nullptr;  // its first build is the next whole index
  ray_build_failed_ = false;
  ray_engine_ = std::move(ray_engine);
}

void CorpusKeeper::ray_engine_build_failed(const std::string& error) {
  ray_build_failed_ = true;
  set_index_error(error);
}

void CorpusKeeper::set_chunk_file(ChunkFileFn chunk_file) {
  std::lock_guard lock(state_mutex_);
  chunk_file_ = std::move(chunk_file);
}

// ---- sources manifest --------------------------------------------------------

fs::path CorpusKeeper::_sources_path() const { return fs::path(data_dir_) / "sources.json"; }

namespace {

const Json& required_key(const Json& entry, const std::string& name, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end()) throw std::runtime_error("source '" + name + "' has no '" + key + "'");
  return *it;
}

std::int64_t integer_value(const Json& value) {
  if (value.is_number_integer() || value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number()) return static_cast<std::int64_t>(value.get<double>());
  throw std::runtime_error("source count is not a number");
}

std::string text_value(const Json& value) {
  return value.is_string() ? value.get<std::string>() : dumps(value);
}

}  // namespace

std::vector<SourceEntry> CorpusKeeper::get_sources() {
  Json entries = manifest_.entries();
  std::vector<SourceEntry> sources;
  sources.reserve(entries.size());
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    const Json& entry = it.value();
    if (!entry.is_object()) throw std::runtime_error("source '" + it.key() + "' is not an object");
    SourceEntry source;
    source.name = it.key();
    source.type = text_value(required_key(entry, source.name, "type"));
    source.path = text_value(required_key(entry, source.name, "path"));
    source.chunks = integer_value(required_key(entry, source.name, "chunks"));
    source.files = integer_value(required_key(entry, source.name, "files"));
    source.ingested_at = text_value(required_key(entry, source.name, "ingested_at"));
    auto watch = entry.find("watch");
    source.watch = watch != entry.end() && watch->is_boolean() && watch->get<bool>();
    sources.push_back(std::move(source));
  }
  return sources;
}

std::int64_t CorpusKeeper::total_sources() { return static_cast<std::int64_t>(manifest_.size()); }

std::optional<Json> CorpusKeeper::source_entry(std::string_view name) { return manifest_.entry(name); }

}  // namespace zirn
