#pragma once
// CorpusKeeper: manages ingested sources, corpus, and index lifecycle.
//
// One per process, over a data directory holding corpus.db (chunks and the
// knowledge stores) and sources.json (the sources manifest). It keeps the
// process-wide core index, and the attached ray engine and term widener, in
// step with the stored chunks, refreshes directory sources, and answers the
// reads of search, answering and management.
//
// Thread-safety: every public member may be called from any thread.
//  - One SQLite connection. Every operation that writes runs its statements
//    as one transaction (BEGIN IMMEDIATE ... COMMIT, ROLLBACK on error) under
//    write_mutex_; no operation relies on another thread's commit. Reads take
//    no lock.
//  - A change of the chunks (add, removal, refresh, memory) reaches the core
//    index through its incremental road before the call returns, applied
//    under write_mutex_ right after its commit, so the index takes changes in
//    commit order. It then schedules the re-index: after a quiet period the
//    "zirn-reindex" thread brings the term widener's graph up to date
//    (holding W, the corpus's window count, where the last exact graph had
//    it, and common words' windows while they barely move), and rebuilds the whole core index (with its stages), the ray
//    engine and, exactly, the graph from the stored chunks once the changes
//    since the last whole build have earned its cost, or once the corpus
//    has been left alone long enough for the rebuild to be a small share of
//    the time; until then the incremental index serves (exact document
//    frequencies; lengths, stage states and ray anchors of the last whole
//    build). Whatever the changes, the whole rebuild lands within
//    EXACT_WITHIN_SECONDS of the first change no whole build holds (while a
//    rebuild takes at most a third of that; the wait is never less than
//    twice the rebuild's time, so rebuilds take at most half the time): the
//    wait is counted from that change, not the last. A settle brings
//    everything to what a full re-index would give at once. Writes that
//    never pause don't hold the core index's rebuild off for ever: once the
//    removed and appended documents the index carries (they hold memory
//    until a rebuild) pass a share of the live corpus, it starts at once.
//  - index_mutex_ serialises whole-corpus indexing (start-up, rebuild_index,
//    the re-index thread) and resets. Lock order: refresh_mutex_ ->
//    expiry_mutex_ -> the folder's writers lock (lock_for_write) -> the
//    manifest's hold -> index_mutex_ -> write_mutex_ -> journal_mutex_;
//    sync_mutex_ (other processes' commits) comes before index_mutex_. The
//    re-index and state mutexes are leaves.
//  - Every write a caller asks for holds the folder's writers lock (see
//    lock_for_write), so a restore by this process or another never takes
//    up its files in the middle of one (and each throws RestoreNotUndone
//    after a restore that could not be undone); the index work after a
//    write holds it no longer. An ingest, a removal and a refresh hold the manifest's
//    hold from before their commit until sources.json says what it stored.
//  - Incremental index changes made while a whole-corpus index runs are
//    journalled and replayed onto the new generation.
//  - WAL checkpoints run on the "zirn-checkpoint" thread, never inside a
//    commit (see WalCheckpointer).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/cancel.h"
#include "common/json.h"
#include "common/sqlite.h"
#include "corpus_keeper/chunk_row_cache.h"
#include "corpus_keeper/neighbours.h"
#include "corpus_keeper/other_writers.h"
#include "common/read_pool.h"
#include "common/restore_journal.h"
#include "corpus_keeper/secret_box.h"
#include "corpus_keeper/source_files.h"
#include "corpus_keeper/sources_manifest.h"
#include "corpus_keeper/types.h"
#include "corpus_keeper/wal_checkpointer.h"
#include "engine/engine.h"

namespace zirn {

class AllowedFolders;
class Regex;

// Advisory corpus size; it limits nothing, it only selects warnings.
inline constexpr std::int64_t MAX_CHUNKS = 500000;
// The reserved source name of memory mirror chunks.
inline constexpr std::string_view MEMORY_SOURCE = "agent_memory";
// The source file of memory mirror chunks.
inline constexpr std::string_view MEMORY_SOURCE_FILE = "memory";
// A whole rebuild lands within this many seconds of the first change that
// no whole build holds, while a rebuild takes at most a third of it.
inline constexpr double EXACT_WITHIN_SECONDS = 600.0;
// Longest source name, in characters (code points). Every row carries the
// name, so a huge one multiplies the store and slows every search.
inline constexpr std::size_t MAX_SOURCE_NAME_CHARS = 256;

// Thrown when a source read within the editors' folders would replace one
// that reads beyond them (see editor_replace_refusal); nothing is stored.
class SourceReplaceRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class CorpusKeeper {
 public:
  // Opens (creating when missing) the data directory, corpus.db and its
  // schema, loads sources.json and, when chunks are stored, starts indexing
  // them in the background. `data_dir` absent: "_data" beside the folder of
  // the program holding this library. New folders are created 0700, a new
  // corpus.db 0600. The data directory is protected from ingest for the
  // rest of the process (ingest/data_folders.h). Throws
  // std::filesystem::filesystem_error or SqliteError.
  explicit CorpusKeeper(std::optional<std::string> data_dir = std::nullopt);
  // Stops the watcher, cancels background indexing and waits for the threads.
  ~CorpusKeeper();
  CorpusKeeper(const CorpusKeeper&) = delete;
  CorpusKeeper& operator=(const CorpusKeeper&) = delete;

  // ---- neighbours (attached by the owner after construction) ---------------
  void attach_term_widener(std::shared_ptr<TermGraphBuilder> widener);
  void attach_ray_engine(std::shared_ptr<RayIndexBuilder> ray_engine);
  // The attached ray engine was built apart from a whole index (at start-up,
  // from the stored corpus): the next change need not rebuild the index for it.
  void ray_engine_built() { ray_engine_unbuilt_ = false; }
  // That build failed: the next change's whole index builds it. Kept in
  // index_error() until then.
  void ray_engine_build_failed(const std::string& error);
  void set_chunk_file(ChunkFileFn chunk_file);

  // ---- construction and schema ---------------------------------------------
  const std::string& data_dir() const { return data_dir_; }
  // The shared connection, for readers of other subsystems. Writers go
  // through run_write().
  Database& database() { return db_; }
  // Runs `body` in one transaction under the write mutex (for neighbours that
  // keep tables in corpus.db). Rolls back and rethrows when `body` throws.
  void run_write(const std::function<void(Database&)>& body);
  bool _table_exists(std::string_view name);

  // ---- sources manifest ------------------------------------------------------
  std::filesystem::path _sources_path() const;
  // Every source, in manifest order. Throws std::runtime_error when an entry
  // lacks type, path, chunks, files or ingested_at.
  std::vector<SourceEntry> get_sources();
  std::int64_t total_sources();
  // The raw entry of `name` (type, path, chunks, files, ingested_at, watch).
  std::optional<Json> source_entry(std::string_view name);
  // Names of the folder sources stored with a relative path (by an earlier
  // build), in manifest order: they are never refreshed (see
  // relative_folder_source); start-up says so.
  std::vector<std::string> relative_folder_sources();

  // ---- chunk store -----------------------------------------------------------
  // Stores `chunks` under `source_name` (one transaction: the old rows of each
  // file in the batch are replaced, stored answers marked stale), then
  // records the source in the manifest while re-indexing the whole corpus;
  // returns when both are done. REQUIRES: the records of one file come in one
  // call.
  // Another source of the same type and path stays, as a source inside
  // another folder does: both list the files this call stores, and the
  // other's counts are set again.
  // The source's type, path and time are committed with the rows, so a
  // crash before the manifest write loses no source (see the constructor).
  // Throws std::invalid_argument for a name, type or path the rules of
  // source_rules.h refuse; Cancelled (nothing stored) once
  // cancel_writes() was called; SqliteError; after the rows are stored,
  // std::system_error when the manifest can't be written (the index is still
  // rebuilt), else a re-index failure.
  // `bounds` is kept with the source's origin, in the same transaction: a
  // refresh reads its files within them (see set_editor_folders). With
  // editor_folders, a source of that name the editors could not have added
  // stays as it is: SourceReplaceRefused.
  AddChunksResult add_chunks(const std::string& source_name, const std::string& source_type,
                             const std::string& source_path, const std::vector<ChunkRecord>& chunks,
                             ReadBounds bounds = ReadBounds::anywhere);
  // As above; the records are freed once stored, before the re-index, so a
  // large ingest doesn't hold them through the whole build.
  AddChunksResult add_chunks(const std::string& source_name, const std::string& source_type,
                             const std::string& source_path, std::vector<ChunkRecord>&& chunks,
                             ReadBounds bounds = ReadBounds::anywhere);
  // Removes the source's rows and its manifest entry; either may be missing
  // (rows left by a crash before their entry was written are removed too).
  // A file another source lists, or covers while it is on disk, stays
  // under that source (see drop_source_files; one bounded to the editors'
  // folders keeps only what those folders hold, see source_files.h).
  // {0, 0} when the store and the manifest know no such source.
  RemoveResult remove_source(const std::string& name);
  // Removes every source's chunks; memory mirror chunks stay (memories remain
  // recallable). Clears the stored answers.
  RemoveResult remove_all();
  std::string get_chunk_text(const std::string& doc_id);
  std::optional<ChunkMeta> get_chunk_meta(const std::string& doc_id);
  std::unordered_map<std::string, ChunkRow> get_chunks_batch(const std::vector<std::string>& doc_ids);
  std::unordered_map<std::string, WeightedChunkRow> get_chunks_with_authority(
      const std::vector<std::string>& doc_ids);
  // Every source that lists `source_file`, by name; none for the empty
  // file name (its rows are their source's alone). Kept in the row cache
  // until the next commit.
  std::vector<std::string> sources_listing(const std::string& source_file);
  // The sources' chunks, each stored chunk once however many sources list
  // its file (memory mirror rows are no source's).
  std::int64_t source_chunk_total();
  // Authority weight (1.0 when the file has none) of each id that has a
  // chunk; ids without a chunk are absent.
  std::unordered_map<std::string, double> get_authority_weights(const std::vector<std::string>& doc_ids);

  // Rows of `doc_ids` with their authority weight: those read since the
  // last commit come from the row cache, the rest from the database. The
  // chunks of memories a read's sweep had to leave (see
  // sweep_due_memories) are left out as if gone.
  ChunkRowCache::Rows cached_rows(const std::vector<std::string>& doc_ids);
  // The database's version now (see ChunkRowCache): the overloads taking it
  // read it once for several reads of one request, each as new as it or newer.
  std::uint64_t data_version();
  ChunkRowCache::Rows cached_rows(const std::vector<std::string>& doc_ids, std::uint64_t version);
  // The same by position: the row of doc_ids[i] at [i], null when it has no
  // chunk.
  std::vector<ChunkRowCache::Row> cached_rows_in_order(const std::vector<std::string_view>& doc_ids,
                                                      std::uint64_t version);

  // ---- corpus indexing -------------------------------------------------------
  engine::CorpusSnapshot _get_corpus_dict();
  std::int64_t _count_chunks_db();
  std::int64_t total_chunks() const { return chunk_count_.load(); }
  bool indexing() const { return indexing_.load(); }
  // True while work on what a search uses runs or is due: a whole-corpus
  // index (at start-up, on the caller's thread or in the background), an
  // attached ray engine no build has made over the stored chunks yet, the
  // term widener's graph (attached) yet to take in a change (the core index
  // takes changes at once; the graph's pause after a change is a few
  // seconds at most), including changes committed before a restart that
  // the stored graph lacks, and a whole rebuild the changes have earned,
  // from the change on however long the pause before it. The whole rebuild
  // that folds in changes too small to earn one counts once it is due
  // within seconds. A failed update counts as done: see index_error().
  bool building();
  // "Corpus (N chunks) exceeds recommended max (M). Performance may degrade." or nullopt.
  std::optional<std::string> memory_warning() const;
  // The last indexing failure (start-up indexing, a re-index, the graph's
  // upkeep), cleared by the next successful one; a failure is retried on the
  // next change of the corpus.
  std::optional<std::string> index_error() const;
  // Whole-corpus re-index on the caller's thread: core index, ray engine,
  // term widener. A re-index running in the background gives way to it.
  // Throws what they throw (the error is also kept in index_error()).
  void rebuild_index();
  void _reset_rt_index();
  // Waits until the background re-index has caught up with every change
  // made before the call, starting it at once rather than after its quiet
  // period, and rebuilding the core index whole whatever the changes have
  // earned: everything then equals a full re-index. Returns at once when
  // nothing waits, and early when the keeper shuts down; a failed re-index
  // also ends the wait (see index_error()).
  void settle_index();
  // Waits until the background re-index has dealt with every change made
  // before the call on its own schedule: after the quiet period, the graph
  // brought up to date (held) and the core index rebuilt only when earned.
  // Returns early when the keeper shuts down.
  void await_upkeep();
  // The least pause after the last change before the background re-index
  // starts (default one second); later pauses still grow with the rebuild's
  // time. A settle or the reclaim bound still starts it at once.
  void set_min_reindex_quiet(double seconds);
  // The bound within which the whole rebuild lands after the first change
  // no whole build holds, its own time included (default
  // EXACT_WITHIN_SECONDS); for tests and benchmarks.
  void set_exact_within(double seconds);
  // Seconds from the first change no whole build holds until the whole
  // rebuild starts whatever the changes earned, as the last rebuild's cost
  // sets it now (see reindexer.cc).
  double reindex_wait_seconds();

  // For tests: the steady clock the background re-index's schedule reads
  // (default std::chrono::steady_clock); call _clock_moved() after moving it.
  void _set_clock(std::function<std::chrono::steady_clock::time_point()> now);
  void _clock_moved();
  // For tests: the last whole index's cost, as if measured (CPU and wall seconds).
  void _set_whole_index_cost(double cpu_seconds, double wall_seconds) { note_whole_index_cost(cpu_seconds, wall_seconds); }
  // For tests: seconds from now until the whole rebuild is due whatever the
  // changes earned, and until the graph's update is due; nullopt: not due.
  std::optional<double> _whole_rebuild_due_in();
  std::optional<double> _graph_update_due_in();
  // For tests: runs on the whole index's thread once its snapshot read has
  // begun, outside every keeper lock (a change made there is not in it).
  void _set_snapshot_read_hook(std::function<void()> hook) { snapshot_read_hook_ = std::move(hook); }
  // For tests: runs after an ingest's, a removal's or a refresh's commit,
  // before its manifest write, outside the keeper's mutexes (the write still
  // holds the folder's writers lock and the manifest's hold).
  void _set_committed_hook(std::function<void()> hook) { committed_hook_ = std::move(hook); }

  // ---- stopping ---------------------------------------------------------------
  // Cancels running refreshes and ingests between files and refuses new
  // writes of sources (Cancelled); for shutdown. What was committed stays.
  void cancel_writes() { cancel_.cancel(); }
  // The token cancel_writes() trips, for the chunking of an ingest.
  const CancelToken& cancel_token() const { return cancel_; }

  // ---- the folders editors may ingest from ------------------------------------
  // ZIRN_INGEST_FOLDERS as this process was given them (none until set: a
  // source an editor added then reads no file on refresh). Given folders,
  // sources stored before bounds were kept take theirs from where they lie
  // (read_bounds_from_place), once, in one transaction; those bounded to
  // the folders let go of what the folders would not read (see
  // drop_unheld_files). Throws SqliteError.
  void set_editor_folders(std::vector<std::string> folders);
  std::vector<std::string> editor_folders() const;
  // The bounds the source's files are read within: those it was added with
  // (read_bounds.cc), or, stored before bounds were kept and not settled
  // yet, those of where it lies; anywhere for a source with no recorded
  // origin.
  ReadBounds read_bounds_of(const std::string& source_name);
  // Why a source read within the editors' folders may not be stored as
  // `source_name`: the source of that name reads beyond them (it was added
  // to read anywhere, or its file or folder lies outside them), and storing
  // again would replace it, rows and all. nullopt when there is none, or
  // one an editor could have added.
  std::optional<std::string> editor_replace_refusal(const std::string& source_name);

  // ---- change detection and refresh -----------------------------------------
  // Thrown by refresh_source when the source was removed (removed()) or
  // stored again from another folder, here or by another process, while
  // the refresh ran: nothing of the refresh was written.
  class RefreshOvertaken : public std::runtime_error {
   public:
    RefreshOvertaken(const std::string& source_name, bool removed);
    bool removed() const { return removed_; }

   private:
    bool removed_;
  };
  ChangeSet check_for_changes(const std::string& source_name);
  // Chunks new and changed files first (nothing is deleted when that fails),
  // each read within the source's bounds (read_bounds_of) and those of who
  // asked (`asker`: editor_folders for an editor's request), the stricter of
  // the two, then replaces the source's rows in one transaction. Re-indexes
  // only when rows changed. Throws std::logic_error when no chunk_file is
  // set, Cancelled (before anything is written) once cancel_writes() was
  // called, and RefreshOvertaken. Returns all zeros when nothing changed.
  RefreshResult refresh_source(const std::string& source_name, ReadBounds asker = ReadBounds::anywhere);

  // ---- folder watcher --------------------------------------------------------
  // Starts the "zirn-watcher" thread polling watched directory sources every
  // `interval` seconds; each poll also sweeps expired memories. A second
  // start while running does nothing. Each refresh holds the folder's
  // writers lock shared: it waits for a restore's take-up, and none runs
  // after a restore that could not be undone.
  void start_watcher(double interval = 60);
  // Returns once the thread has ended: at once between polls, else after its
  // current poll.
  void stop_watcher();
  bool watcher_running() const { return watcher_running_.load(); }
  void _poll_watched_sources();

  // ---- other processes on the same data folder ---------------------------------
  // Brings the index up to date (and recounts) when another connection,
  // e.g. the server or the tool bridge on the same folder, changed chunk
  // rows since the last look; true when it did. The changed rows take the
  // incremental road when the change log still names them all (and they
  // don't outweigh the corpus); otherwise the whole corpus is re-indexed.
  // Cheap when nothing else was committed. When the log no longer names
  // them all (a restore among them), what was cached of the store (files
  // left unchunked, the secret key) is read again too. A caller that
  // arrives while this runs waits for it, so it searches the new index.
  // Throws SqliteError, or what rebuild_index() throws.
  bool notice_other_writers();
  // Starts the "zirn-sync" thread calling notice_other_writers() every
  // `interval` seconds. A second start does nothing. Stopped by the destructor.
  void start_sync_watch(double interval = 1.0);

  // ---- query identity and remembered queries ---------------------------------
  static std::string _hash_query(std::string_view query);
  static std::set<std::string> _query_token_set(std::string_view query);
  static std::string _encode_tokens(const std::set<std::string>& tokens);
  static std::set<std::string> _decode_tokens(std::string_view encoded);
  // `retrieved_at`: the corpus version (_corpus_version) the retrieval of
  // `top_doc_ids` began on; when the corpus changed since (a restore, an
  // ingest or a removal landed meanwhile), nothing is remembered.
  void remember(const std::string& query, const std::vector<std::string>& top_doc_ids,
                const std::string& confidence, const std::optional<std::string>& retrieved_at = std::nullopt);
  // Throws std::runtime_error when the stored id list is not valid JSON.
  RecallResult recall(const std::string& query);
  // Kept in the row cache until the next commit.
  RecallResult recall(const std::string& query, std::uint64_t version);

  // ---- knowledge artifacts ---------------------------------------------------
  std::string _corpus_version();
  // `sources_cited` is the list of AnswerSource maps. Holds the folder's
  // writers lock shared (waits for a restore's take-up; stores nothing after
  // a restore that could not be undone). Stamped with `retrieved_at`, the
  // corpus version the answer's retrieval began on (nullopt: the current
  // one), so an answer built from a corpus that changed meanwhile is stale.
  void store_artifact(const std::string& query, const std::string& answer_text,
                      const Json& sources_cited, std::int64_t chunks_processed, std::int64_t batches,
                      const std::optional<std::string>& retrieved_at = std::nullopt);
  std::optional<KnowledgeArtifact> recall_artifact(const std::string& query);
  std::optional<KnowledgeArtifact> _find_similar_artifact(const std::string& query,
                                                          double threshold = 0.4);
  void _mark_artifacts_stale();
  void _clear_artifacts();

  // ---- agent memories --------------------------------------------------------
  // Stores (upserts) a memory, supersedes a similar tagged one, writes its
  // mirror chunk and makes it retrievable at once. `expires_at` is parsed
  // (ISO 8601) and stored in UTC form; throws std::invalid_argument when it
  // can't be parsed.
  std::string store_memory(const std::string& text,
                           const std::optional<std::vector<std::string>>& tags = std::nullopt,
                           const std::optional<std::string>& session_id = std::nullopt,
                           const std::optional<std::string>& source = std::string("agent"),
                           const std::optional<std::string>& expires_at = std::nullopt);
  std::optional<std::string> _find_superseded_memory(const std::string& text,
                                                     const std::vector<std::string>& tags,
                                                     const std::string& query_tokens);
  // Live, unexpired memories matching `query`, best first (expired ones skipped).
  std::vector<MemoryHit> recall_memories(const std::string& query, int limit = 10,
                                         const std::optional<std::vector<std::string>>& tags = std::nullopt,
                                         const std::optional<std::string>& session_id = std::nullopt,
                                         bool include_superseded = false);
  std::optional<MemoryRecord> get_memory(const std::string& memory_id);
  bool _is_memory_chunk(const std::string& doc_id);
  // Newest first; the tag filter applies before `limit`; expired memories skipped.
  std::vector<MemoryListItem> list_memories(const std::optional<std::string>& session_id = std::nullopt,
                                            const std::optional<std::vector<std::string>>& tags = std::nullopt,
                                            int limit = 50);
  // Deletes the memory and its mirror chunk, and drops it from the index.
  bool delete_memory(const std::string& memory_id);
  // Deletes every expired memory with its mirror chunk, which leaves the
  // index, holding the folder's writers lock shared (common/restore_journal.h):
  // it waits for a restore's take-up, and deletes nothing (0) after a
  // restore that could not be undone. Throws SqliteError.
  int cleanup_expired_memories();
  // cleanup_expired_memories() for start-up and the watcher's timer: prints
  // a console line when it removed memories or failed; never throws.
  void sweep_expired_memories();
  // The sweep when a memory's expiry has passed, for every search and
  // recall to call first, so that an expired memory is never found. Cheap
  // otherwise: the earliest expiry is read once per database version
  // (`version`: data_version(), read by the caller). True when it swept
  // (the database's version then moved on). It never waits for a restore:
  // while one is due (of this process or another), or after one that could
  // not be undone, it leaves the sweep to a later call, and the reads of
  // chunk rows (cached_rows and those built on it) leave the expired
  // memories' chunks out meanwhile. A failing sweep is reported on the
  // console and retried by the next call; never throws.
  bool sweep_due_memories();
  bool sweep_due_memories(std::uint64_t version);
  // The memory id of a text: sha256 of its lower-cased, white-space-normalised form, 16 hex.
  static std::string memory_id_of(std::string_view text);

  // ---- source authority ------------------------------------------------------
  static std::pair<std::string, double> classify_source(std::string_view source_file);
  // Throws std::invalid_argument unless `weight` is finite and >= 0.
  void set_authority(const std::string& source_file, double weight, const std::string& category);
  // source file -> (category, weight); same check as set_authority.
  void set_authority_bulk(const std::vector<std::pair<std::string, std::pair<std::string, double>>>& classifications);
  CategoryCounts auto_classify_all();
  double get_authority(const std::string& source_file);
  std::unordered_map<std::string, double> get_authority_batch(const std::vector<std::string>& source_files);
  AuthoritySummary get_authority_summary();
  // The most any chunk's authority weight can be now: the largest stored
  // weight, and 1.0 (the weight of a file without one). Kept until the next
  // commit.
  double authority_ceiling();
  double authority_ceiling(std::uint64_t version);

  // ---- project settings ------------------------------------------------------
  std::string get_project_instructions();
  void set_project_instructions(const std::string& text);
  // The saved LLM settings. The API key is stored sealed (see SecretBox) and
  // comes back in the clear; null when this folder's key can't open it.
  // The saved settings; a sealed API key this folder's secret.key can't
  // open (file missing or replaced) comes back null.
  std::optional<Json> get_llm_config();
  // True when the saved settings hold a sealed API key that can't be opened.
  bool saved_llm_key_lost();
  void set_llm_config(const Json& config);
  std::optional<std::string> get_project_config(const std::string& key,
                                                const std::optional<std::string>& fallback = std::nullopt);
  void set_project_config(const std::string& key, const std::string& value);

  // ---- restore -----------------------------------------------------------------
  // Takes up restored files of the data folder: `corpus_db` (a checked
  // database file) replaces the stored corpus through this connection's
  // online backup, in one step; `sources` replaces the manifest. Then the
  // schema is brought up to date, and the chunk count and the secret key
  // (secret.key, which the caller may have replaced) are read again. The
  // change log is numbered on past every number it had (in `corpus_db`
  // before it is copied in, unless it is numbered past already), with
  // nothing logged between: every other reader of the folder finds that it
  // missed changes and reads the store again. Last, the manifest is brought
  // in line with the store as an opening would (mend_manifest), so this
  // process, another opening the folder and the next start agree; returns
  // the lines saying what that changed. The index is not rebuilt
  // here (see index_restored), nor waited for: a whole index in progress
  // goes on. REQUIRES: no write of this process runs meanwhile (the caller
  // holds the folder's WriteGate alone); `corpus_db` holds the corpus
  // schema (a checked backup member, or a copy of the store). Throws
  // SqliteError when the copy fails (nothing changed), or what writing the
  // manifest throws.
  std::vector<std::string> take_up_restore(const std::optional<std::filesystem::path>& corpus_db,
                                           const std::optional<Json>& sources);
  // Re-indexes the whole corpus after take_up_restore; what a write stored
  // meanwhile is in it. Throws what rebuild_index() throws.
  void index_restored();

  // ---- file citations --------------------------------------------------------
  void store_citations(const CitationMap& citations);
  std::optional<StoredCitation> get_citation(const std::string& source_file);
  std::unordered_map<std::string, StoredCitation> get_citations_batch(const std::vector<std::string>& source_files);

 private:
  // The folder's writers lock for a write a caller asked for (an ingest's
  // store, a removal, a refresh's store, a memory, a setting): it waits
  // while a restore of this process or another takes up its files, and
  // throws RestoreNotUndone after a restore whose journal is left (the next
  // start puts that restore's previous files back, so the write would be
  // lost). Taken before any of the keeper's mutexes and the manifest's hold.
  WritersLock lock_for_write() { return WritersLock::for_write(data_dir_); }
  // The folder's writers lock for a write not made under a request's pass
  // (a question's stored answer, remembered query and hit counts, recall
  // counts, the watcher, expiry sweeps): it waits while a restore of this
  // process or another takes up its files. nullopt after a restore that
  // could not be undone: the next start would throw the write away, so it
  // is left out.
  std::optional<WritersLock> lock_for_own_write();
  // One more hit and a new last use for the stored answer `identity`.
  void count_hit_once(const std::string& identity);
  struct IndexOp {
    enum class Kind { add, remove } kind;
    std::string doc_id;
    std::string text;
    std::string title;
  };
  // How a whole-corpus index is run, and what it rebuilds.
  struct FullIndex {
    const std::atomic<bool>* cancel = nullptr;  // stops it (engine::BuildCancelled)
    bool index = true;  // the core index with its stages, and the ray engine
    bool graph = true;  // the term widener's graph
  };
  // What the background re-index keeps up to date, each on its own schedule.
  enum class Upkeep { index, graph };
  struct UpkeepState {
    std::uint64_t covered = 0;  // changes its last finished rebuild read
    std::uint64_t failed = 0;   // changes its last failed rebuild was to cover
    bool last_failed = false;
    double quiet_seconds = 0;   // pause after the last change before it starts
    std::uint64_t deferred = 0;  // changes left to the incremental road (the core index only)
    // `exact`: deferred changes count as pending.
    bool pending(std::uint64_t changes, bool exact = false) const;
  };

  // construction (corpus_keeper.cc)
  static std::string default_data_dir();
  void open_database();
  // The schema completed; `manifest_entries` (sources.json's) give the
  // sources stored before origins were kept theirs (see create_corpus_schema).
  void create_schema(const Json& manifest_entries);

  // source origins (source_origins.cc): the type, path and time of each
  // source, committed with its rows, so the manifest can be mended.
  // Writes REQUIRE write_mutex_ held and a transaction open.
  // `bounds` nullopt: not known (an origin recorded from what an earlier
  // build left), settled from where the source lies (see set_editor_folders).
  void record_origin_locked(const std::string& source_name, const std::string& source_type,
                            const std::string& source_path, const std::string& ingested_at,
                            std::optional<ReadBounds> bounds = std::nullopt);
  // Origins whose bounds are not known take those of where they lie, when
  // the editors' folders are known (read_bounds.cc); those bounded to the
  // folders let go of the files the folders would not read
  // (drop_unheld_files: ids of rows deleted join `removed`, sources whose
  // list changed join `others`).
  void settle_read_bounds_locked(std::vector<std::string>& removed, std::set<std::string>& others);
  // False when the source had none.
  bool forget_origin_locked(const std::string& source_name);
  // The origin committed now for `source_name` (with its rows, in this
  // process or another). `_locked` reads on the writer's connection
  // (REQUIRES: write_mutex_ held); the other on a read connection, from any
  // thread.
  std::optional<StoredOrigin> stored_origin_locked(const std::string& source_name);
  std::optional<StoredOrigin> stored_origin(const std::string& source_name);
  // Brings the manifest in line with the store, as every opening does:
  // fold_source_paths, restore_missing_sources, settle_manifest_entries,
  // each on its own (a failure is printed and the next one runs). Prints
  // and returns a line for each change made.
  std::vector<std::string> mend_manifest();
  // Restores manifest entries of sources the store records (an origin,
  // listed files or rows) that have no entry (a crash between the commit
  // and the manifest write); adds a line to `changed`.
  void restore_missing_sources(std::vector<std::string>& changed);
  // Brings the other entries in line with the store: one whose source has
  // no origin takes it from the entry while the source has rows or listed
  // files (an earlier build stored it), else its removal committed before
  // a crash kept it from the file and it goes; one whose type or path
  // differs from its origin takes the origin's; counts that differ from
  // what the source lists are set again. Adds a line to `changed` when any
  // did.
  void settle_manifest_entries(std::vector<std::string>& changed);
  // Manifest entries (and origins) of local sources stored under another
  // spelling of their path ("/x/a/", "/x//a") take its one spelling
  // (folded_source_path); adds a line to `changed` when any did.
  void fold_source_paths(std::vector<std::string>& changed);
  // Prints which folder sources can't be refreshed for their relative path.
  void report_relative_folders();

  // indexing (indexing.cc)
  void begin_index_journal();
  // Replays the journalled changes onto the core index, once it is built;
  // the journal goes on for the anchors.
  void replay_journal_onto_core();
  // Replays journalled changes onto the live index (onto `anchors` alone
  // when the core index took them already) and ends the journal.
  void end_index_journal(const std::shared_ptr<RayIndexBuilder>& anchors = nullptr);
  void apply_index_op(const IndexOp& op);
  // Journals (when a whole-corpus index runs) and applies `changes` to the
  // core index, then schedules the re-index. Call right after the commit,
  // under write_mutex_, so that the index takes changes in commit order.
  void apply_index_changes(engine::IndexChanges changes);
  // Hands `changes` (committed, not yet applied to the core index) with the
  // texts they replace to the term widener's graph. REQUIRES: write_mutex_
  // and journal_mutex_ held.
  void record_graph_changes_locked(const engine::IndexChanges& changes);
  // The core index and the attached ray engine take one batch of changes;
  // true when the core index was built whole for it. REQUIRES:
  // journal_mutex_ held.
  bool update_indexes(engine::IndexChanges changes);
  // A committed change takes the incremental road unless the last whole
  // index (start-up or rebuild_index) failed: then the change re-indexes
  // whole, which retries it.
  bool whole_index_due() const;
  // After a change, outside write_mutex_: the whole re-index when the change
  // didn't take the incremental road, a reset when no chunk is left.
  void finish_index_change(bool incremental);
  void background_index(engine::CorpusSnapshot corpus);
  // REQUIRES: index_mutex_ held. Returns the changes the rebuild covers.
  std::uint64_t rebuild_index_locked(const FullIndex& how);
  // index_mutex_ for a whole index: a background re-index gives way and
  // start-up indexing is waited for.
  std::unique_lock<std::mutex> lock_for_whole_index();
  // REQUIRES: lock_for_whole_index() held. The whole index, recorded as
  // covering every change so far; on failure the error (`failure_text`, else
  // the exception's) is kept, a retry is asked for, and the exception rethrown.
  void index_whole_locked(const std::optional<std::string>& failure_text = std::nullopt);
  // The widener's graph from the stored chunks (when one is attached).
  // REQUIRES: index_mutex_ held. Sets `seq` to the changes it read.
  // `exact`: see TermGraphBuilder::prepare_graph.
  void rebuild_graph_locked(const std::atomic<bool>* cancel, std::uint64_t& seq, bool exact);
  // The stored chunks, read in one snapshot that begins under write_mutex_
  // with the journal (changes committed later are journalled). Sets `seq`
  // to the changes the snapshot holds.
  engine::CorpusSnapshot snapshot_for_index(std::uint64_t& seq);
  void set_index_error(std::optional<std::string> error);
  void wait_for_background_locked(std::unique_lock<std::mutex>& index_lock);

  // the re-index thread (reindexer.cc)
  void schedule_reindex_locked();  // REQUIRES: reindex_mutex_ held
  void reindex_loop();
  // One background rebuild; false when it gave way or failed. `exact`:
  // changes left to the incremental road count as not covered.
  bool run_reindex(Upkeep kind, bool exact);
  // A rebuild finished (failed: it could not) having read `seq` changes.
  void record_covered(Upkeep kind, std::uint64_t seq);
  void record_failed(Upkeep kind);
  // The CPU seconds a whole core index (with the ray engine) took, counted
  // on the threads that built it, and its wall-clock seconds; the background
  // rebuilds it once the changes since have earned as much.
  void note_whole_index_cost(double cpu_seconds, double wall_seconds);
  void add_whole_index_cost(double cpu_seconds, double wall_seconds);  // the exact graph that follows it
  // REQUIRE: reindex_mutex_ held.
  bool whole_index_earned_locked() const;
  // When an upkeep is due; `forced`: it runs whatever the changes earned.
  struct Due {
    std::chrono::steady_clock::time_point when;
    bool forced = false;
  };
  // `exact`: a settle waits. nullopt: nothing to do.
  std::optional<Due> due_locked(Upkeep kind, std::chrono::steady_clock::time_point now, bool exact) const;
  // How long after the first change no whole build holds the rebuild starts.
  double exact_wait_locked() const;
  // When that is, if a change no whole build holds waits for it.
  std::optional<std::chrono::steady_clock::time_point> exact_due_locked(Upkeep kind) const;
  std::chrono::steady_clock::time_point now_locked() const {  // REQUIRES: reindex_mutex_ held
    return clock_ ? clock_() : std::chrono::steady_clock::now();
  }
  // The stored graph's coverage: the store's change counter it was built
  // at (see ChunkChangeCounter), kept in `upkeep_marks`; at start-up a graph
  // behind the store is brought up to date.
  std::optional<std::int64_t> read_change_total(Database& db);
  void mark_graph_covers(std::int64_t total);
  bool stored_graph_behind();
  // The stored graph's mark; -1 when it has none.
  std::int64_t read_graph_mark();
  UpkeepState& upkeep(Upkeep kind) { return kind == Upkeep::index ? index_upkeep_ : graph_upkeep_; }
  const UpkeepState& upkeep(Upkeep kind) const { return kind == Upkeep::index ? index_upkeep_ : graph_upkeep_; }
  void stop_reindexer();

  // add_chunks; frees `*release_when_stored` (when given) once the rows are committed.
  AddChunksResult store_and_index(const std::string& source_name, const std::string& source_type,
                                  const std::string& source_path, const std::vector<ChunkRecord>& chunks,
                                  std::vector<ChunkRecord>* release_when_stored, ReadBounds bounds);
  // chunk writes (chunk_store.cc); REQUIRE write_mutex_ held, a transaction open
  // Stores `chunks`, each file's rows replacing all its earlier ones, and
  // lists the files under `source_name` (see source_files.h) and the other
  // sources that list what it stores (`folder`: its folder, when it is a
  // folder source; see SourceFileWriter::list). Removed ids join
  // `removed`, the other sources listing the files join `others`.
  // Returns how many of `chunks` took an id no row held (the rest replaced
  // rows by id); nullopt for a batch too large beside the corpus to look
  // its ids up one by one (the caller recounts).
  std::optional<std::int64_t> insert_chunks_locked(const std::string& source_name,
                                                   const std::vector<ChunkRecord>& chunks,
                                                   const std::string& default_source_file,
                                                   const std::string& folder,
                                                   std::vector<std::string>& removed,
                                                   std::set<std::string>& others);
  // What each of `names` lists, counted. REQUIRES: write_mutex_ held.
  std::map<std::string, SourceCounts> count_sources_locked(const std::set<std::string>& names);
  // Sets the counts of the manifest entries of `counts` that exist.
  static void record_counts(Json& entries, const std::map<std::string, SourceCounts>& counts);
  void recount_chunks_locked();
  // Drops what was cached of the store's rows and files (files left
  // unchunked, the secret key), so they are read again.
  void forget_cached_reads();
  // After a commit that added `new_rows` rows (nullopt: unknown) and deleted
  // `deleted` rows: the chunk count follows without a count over the table.
  void count_chunks_after_locked(std::optional<std::int64_t> new_rows, std::size_t deleted);
  void mark_artifacts_stale_locked();
  // Writes the manifest entry of a stored source (keeps its "watch" flag)
  // and sets the counts of `recounted`, in one manifest write, by the
  // holder of `held`.
  void record_source(const SourcesManifest::Hold& held, const std::string& source_name, const std::string& source_type,
                     const std::string& source_path, std::int64_t chunks, std::int64_t files,
                     const std::string& ingested_at, const std::map<std::string, SourceCounts>& recounted = {});

  // refresh (refresh.cc)
  struct FileChunks;
  // What a refresh of the source asked within `asker` may read besides the
  // data folders: null for anywhere (both are), else the editors' folders as
  // they are now (read_bounds.cc).
  std::shared_ptr<const AllowedFolders> refresh_allowed(const std::string& source_name, ReadBounds asker);
  std::vector<FileChunks> chunk_files(const std::string& source_name, const ChangeSet& changes, ReadBounds asker);
  void remember_unchunked(const std::string& source_name, const std::string& path, double mtime);
  void forget_unchunked(const std::string& source_name, const std::string& path);

  // watcher (watcher.cc)
  void watcher_loop();

  // other processes (other_processes.cc): the changes that make the index
  // hold the stored rows of `doc_ids` (a missing row is removed), less
  // those it holds already. REQUIRES: write_mutex_ held.
  engine::IndexChanges stored_changes_locked(const std::vector<std::string>& doc_ids);

  // memories (memories.cc, memory_listing.cc)
  // Deletes every expired memory with its mirror chunk. REQUIRES: the
  // folder's writers lock held.
  int delete_expired_memories();
  // The ids of memories whose expiry text is before `now`, read on a reader.
  std::set<std::string> expired_memory_ids(const std::string& now);
  // Memories past their expiry that a read's sweep had to leave (a restore
  // was due): the reads of chunk rows leave their mirror chunks out until a
  // sweep removes them. Empty: none.
  void set_unswept_memories(std::set<std::string> ids);
  std::shared_ptr<const std::set<std::string>> unswept_memories() const;
  bool memory_expired(const std::optional<std::string>& expires_at, const std::string& now) const;
  // The earliest stored expiry text (the sweep compares them as text).
  std::optional<std::string> earliest_expiry();

  std::string data_dir_;
  Database db_;
  ReadPool readers_;  // read-only connections for the query path
  // Read-only connections for whole-corpus reads (index snapshots, the term
  // graph): without the memory map, so a pass over every row does not leave
  // the whole file mapped into the process.
  ReadPool bulk_readers_;
  ChunkRowCache row_cache_;
  std::unique_ptr<WalCheckpointer> checkpointer_;  // declared after db_: stops before it closes
  SourcesManifest manifest_;
  SecretBox secrets_;  // seals the saved LLM API key

  std::mutex write_mutex_;  // guards every write transaction on db_

  std::mutex index_mutex_;  // serialises whole-corpus indexing and resets
  std::condition_variable background_done_;
  bool background_pending_ = false;  // GUARDED_BY(index_mutex_)
  std::thread background_thread_;

  std::mutex journal_mutex_;
  bool journal_recording_ = false;  // GUARDED_BY(journal_mutex_)
  bool journal_core_done_ = false;  // GUARDED_BY(journal_mutex_): the core index took the journal
  std::vector<engine::IndexChanges> journal_;  // GUARDED_BY(journal_mutex_)

  mutable std::mutex state_mutex_;
  std::optional<std::string> index_error_;           // GUARDED_BY(state_mutex_)
  bool index_retry_needed_ = false;                  // GUARDED_BY(state_mutex_)
  std::shared_ptr<TermGraphBuilder> expander_;       // GUARDED_BY(state_mutex_)
  std::shared_ptr<RayIndexBuilder> ray_engine_;      // GUARDED_BY(state_mutex_)
  std::atomic<bool> ray_engine_unbuilt_{false};      // attached, no whole index has built it yet
  std::atomic<bool> ray_build_failed_{false};        // and its last build failed
  ChunkFileFn chunk_file_;                           // GUARDED_BY(state_mutex_)
  std::vector<std::string> editor_folders_;          // GUARDED_BY(state_mutex_)
  // source name -> path -> mtime of files that yielded no chunks
  std::map<std::string, std::map<std::string, double>> unchunked_;  // GUARDED_BY(state_mutex_)
  std::shared_ptr<const std::set<std::string>> unswept_memories_;   // GUARDED_BY(state_mutex_); null: none

  std::atomic<std::int64_t> chunk_count_{0};
  std::atomic<bool> indexing_{false};

  // Background re-index. A change counts in change_seq_ once it reached the
  // core index; a rebuild that read the store after it covers it.
  std::mutex reindex_mutex_;
  std::condition_variable reindex_wake_;  // a change, a settle, shutdown
  std::condition_variable reindex_done_;  // a rebuild finished or failed
  std::uint64_t change_seq_ = 0;          // GUARDED_BY(reindex_mutex_)
  UpkeepState index_upkeep_;              // GUARDED_BY(reindex_mutex_)
  UpkeepState graph_upkeep_;              // GUARDED_BY(reindex_mutex_)
  std::chrono::steady_clock::time_point last_change_;  // GUARDED_BY(reindex_mutex_)
  double min_quiet_seconds_ = 1.0;        // GUARDED_BY(reindex_mutex_)
  int settles_waiting_ = 0;               // GUARDED_BY(reindex_mutex_): they start it at once
  double whole_index_cpu_seconds_ = 0;    // GUARDED_BY(reindex_mutex_): 0 until measured
  double whole_index_wall_seconds_ = 0;   // GUARDED_BY(reindex_mutex_)
  double exact_within_seconds_ = EXACT_WITHIN_SECONDS;  // GUARDED_BY(reindex_mutex_)
  // The first change no whole build holds (none: the last one holds all).
  std::optional<std::chrono::steady_clock::time_point> unbuilt_since_;  // GUARDED_BY(reindex_mutex_)
  // When the last whole index read the store: changes after it are not in it.
  std::chrono::steady_clock::time_point index_snapshot_time_;  // GUARDED_BY(reindex_mutex_)
  std::atomic<bool> whole_rebuild_running_{false};  // the background's whole rebuild
  int full_rebuilds_waiting_ = 0;         // GUARDED_BY(reindex_mutex_)
  std::thread reindex_thread_;            // started with the first change
  std::function<std::chrono::steady_clock::time_point()> clock_;  // GUARDED_BY(reindex_mutex_): unset: steady_clock
  std::function<void()> snapshot_read_hook_;  // set before any whole index runs
  std::function<void()> committed_hook_;      // set before any write runs
  std::atomic<bool> shutting_down_{false};
  // Stops the background re-index: set while a full re-index waits, and at shutdown.
  std::atomic<bool> reindex_cancel_{false};

  std::mutex refresh_mutex_;  // one refresh at a time (endpoint and watcher)
  CancelToken cancel_;        // tripped by cancel_writes()

  std::unique_ptr<ChunkChangeCounter> chunk_changes_;  // counts under write_mutex_

  // Held through a due sweep, so a search waits for it rather than finding
  // the memory it removes. Taken before write_mutex_.
  std::mutex expiry_mutex_;
  std::optional<std::uint64_t> expiry_version_;  // GUARDED_BY(expiry_mutex_): where next_expiry_ was read
  std::optional<std::string> next_expiry_;       // GUARDED_BY(expiry_mutex_)

  std::mutex sync_mutex_;  // one look (and its re-index) at a time; taken before index_mutex_
  std::mutex sync_watch_mutex_;
  std::unique_ptr<PollThread> sync_watch_;  // GUARDED_BY(sync_watch_mutex_)

  std::mutex watcher_mutex_;
  std::condition_variable watcher_wake_;
  std::atomic<bool> watcher_running_{false};
  double watcher_interval_ = 60;  // GUARDED_BY(watcher_mutex_)
  std::thread watcher_thread_;
};

}  // namespace zirn
