// Indexing: the incremental road of every change, the background build at
// start-up, the whole-corpus re-index, reset, and the journal that keeps
// changes made while a whole-corpus index runs.
#include <malloc.h>

#include <exception>

#include "common/clock.h"
#include "common/console.h"
#include "common/pyfmt.h"
#include "corpus_keeper/corpus_keeper.h"
#include "corpus_keeper/keeper_text.h"
#include "engine/generation.h"

namespace zirn {

engine::CorpusSnapshot CorpusKeeper::_get_corpus_dict() {
  engine::CorpusSnapshot snapshot;
  Statement st = db_.prepare("SELECT doc_id, title, text FROM chunks");
  while (st.step()) snapshot.push_back({st.column_text(0), st.column_text(1), st.column_text(2)});
  return snapshot;
}

std::int64_t CorpusKeeper::_count_chunks_db() {
  Statement st = db_.prepare("SELECT COUNT(*) FROM chunks");
  return st.step() ? st.column_int(0) : 0;
}

std::optional<std::string> CorpusKeeper::memory_warning() const {
  std::int64_t total = total_chunks();
  if (total <= MAX_CHUNKS) return std::nullopt;
  return "Corpus (" + group_thousands(total) + " chunks) exceeds recommended max (" +
         group_thousands(MAX_CHUNKS) + "). Performance may degrade.";
}

std::optional<std::string> CorpusKeeper::index_error() const {
  std::lock_guard lock(state_mutex_);
  return index_error_;
}

void CorpusKeeper::set_index_error(std::optional<std::string> error) {
  std::lock_guard lock(state_mutex_);
  index_error_ = std::move(error);
}

// ---- journal -----------------------------------------------------------------
// A whole-corpus index reads its snapshot, then builds for a while. A change
// committed after the snapshot was read would be lost when the new
// generation replaces the old one, so changes are journalled from the start
// of the snapshot until the new generation is published, then replayed onto
// it (adds replace by id, removes of absent ids are no-ops: replay is safe).
// The anchors are built after the core index: the journal goes on for them
// until their build ends, while the core index has taken it already.

void CorpusKeeper::begin_index_journal() {
  std::lock_guard lock(journal_mutex_);
  journal_recording_ = true;
  journal_core_done_ = false;
  journal_.clear();
}

void CorpusKeeper::replay_journal_onto_core() {
  std::lock_guard lock(journal_mutex_);
  if (!journal_recording_ || journal_core_done_) return;
  journal_core_done_ = true;
  // Replayed under the journal mutex, so changes arriving now follow these.
  for (const engine::IndexChanges& changes : journal_) engine::update_index(changes);
}

void CorpusKeeper::end_index_journal(const std::shared_ptr<RayIndexBuilder>& anchors) {
  std::lock_guard lock(journal_mutex_);
  std::vector<engine::IndexChanges> journal = std::move(journal_);
  journal_.clear();
  const bool core_done = journal_core_done_;
  journal_recording_ = false;
  journal_core_done_ = false;
  for (engine::IndexChanges& changes : journal) {
    if (!core_done) {
      update_indexes(std::move(changes));
      continue;
    }
    if (!anchors) continue;
    try {
      anchors->apply_changes(changes);  // a batch it recorded meanwhile is harmlessly taken again
    } catch (const std::exception& error) {
      console_line(std::string("  [RT] anchor update failed: ") + error.what());
    }
  }
}

bool CorpusKeeper::update_indexes(engine::IndexChanges changes) {
  std::shared_ptr<RayIndexBuilder> ray_engine;
  {
    std::lock_guard state(state_mutex_);
    ray_engine = ray_engine_;
  }
  if (!ray_engine) return engine::update_index(std::move(changes));
  // The anchors of an added document are chosen by the core index's idf,
  // which knows its words once it holds the document.
  const bool whole = engine::update_index(changes);
  try {
    ray_engine->apply_changes(changes);
  } catch (const std::exception& error) {
    // The core index has the change; the next whole re-index gives the anchors too.
    console_line(std::string("  [RT] anchor update failed: ") + error.what());
  }
  return whole;
}

void CorpusKeeper::record_graph_changes_locked(const engine::IndexChanges& changes) {
  std::shared_ptr<TermGraphBuilder> expander;
  {
    std::lock_guard state(state_mutex_);
    expander = expander_;
  }
  if (!expander) return;
  // The old texts come from the core index, which still holds them: the
  // rows are gone from the store.
  std::shared_ptr<const engine::Generation> generation = engine::current_generation();
  auto held_text = [&generation](const std::string& doc_id) -> std::optional<std::string> {
    const std::optional<engine::DocIndex> doc = generation->doc_index(doc_id);
    if (!doc) return std::nullopt;
    return generation->doc_texts[*doc];
  };
  std::vector<ChunkChange> recorded;
  recorded.reserve(changes.removed.size() + changes.added.size());
  for (const std::string& doc_id : changes.removed) recorded.push_back({doc_id, held_text(doc_id), std::nullopt});
  for (const engine::SnapshotDoc& doc : changes.added) recorded.push_back({doc.doc_id, held_text(doc.doc_id), doc.text});
  expander->record_changes(std::move(recorded));
}

void CorpusKeeper::apply_index_changes(engine::IndexChanges changes) {
  if (changes.empty()) return;
  CpuAccount cpu;
  const Stopwatch stopwatch;
  bool whole = false;
  {
    std::lock_guard lock(journal_mutex_);
    record_graph_changes_locked(changes);
    if (journal_recording_) journal_.push_back(changes);  // for the anchors alone once the core index took it
    const CpuScope counted(&cpu);
    whole = update_indexes(std::move(changes));
  }
  // A batch that outweighs the corpus (a first ingest) was built whole: the
  // next whole rebuild must earn what it cost, as after any whole build.
  if (whole) note_whole_index_cost(cpu.seconds(), stopwatch.elapsed_seconds());
  std::lock_guard lock(reindex_mutex_);
  ++change_seq_;
  if (whole) {
    unbuilt_since_.reset();  // every change so far is in a whole build
  } else if (!unbuilt_since_) {
    unbuilt_since_ = now_locked();
  }
  schedule_reindex_locked();
}

void CorpusKeeper::apply_index_op(const IndexOp& op) {
  engine::IndexChanges changes;
  if (op.kind == IndexOp::Kind::add) {
    changes.added.push_back({op.doc_id, op.title, op.text});
  } else {
    changes.removed.push_back(op.doc_id);
  }
  std::lock_guard lock(write_mutex_);
  apply_index_changes(std::move(changes));
}

bool CorpusKeeper::whole_index_due() const {
  std::lock_guard lock(state_mutex_);
  return index_retry_needed_;
}

void CorpusKeeper::finish_index_change(bool incremental) {
  if (!incremental) {
    rebuild_index();  // the last whole index failed: this change retries it
  } else if (total_chunks() == 0) {
    _reset_rt_index();  // chunks that are gone must not stay searchable
  }
}

// ---- background and whole-corpus indexing -------------------------------------

void CorpusKeeper::background_index(engine::CorpusSnapshot corpus) {
  std::unique_lock lock(index_mutex_);
  try {
    std::string count = group_thousands(static_cast<std::int64_t>(corpus.size()));
    console_line("  Background indexing " + count + " chunks...");
    Stopwatch stopwatch;
    CpuAccount cpu;
    {
      const CpuScope counted(&cpu);
      engine::index_corpus(std::move(corpus), &shutting_down_);
    }
    note_whole_index_cost(cpu.seconds(), stopwatch.elapsed_seconds());
    console_line("  Background indexing complete: " + count + " chunks in " +
                 py_fixed(stopwatch.elapsed_seconds(), 1) + "s");
    set_index_error(std::nullopt);
  } catch (const engine::BuildCancelled&) {
    // shutting down
  } catch (const std::exception& error) {
    console_line(std::string("  Background indexing failed: ") + error.what());
    set_index_error(std::string(error.what()));
    std::lock_guard state(state_mutex_);
    index_retry_needed_ = true;
  } catch (...) {
    console_line("  Background indexing failed: unknown error");
    set_index_error(std::string("unknown error"));
    std::lock_guard state(state_mutex_);
    index_retry_needed_ = true;
  }
  try {
    end_index_journal();
  } catch (...) {
    set_index_error(std::string("replaying changes onto the new index failed"));
  }
  indexing_ = false;
  background_pending_ = false;
  background_done_.notify_all();
  lock.unlock();
  malloc_trim(0);  // the snapshot and the build's tables are gone: hand their pages back
}

void CorpusKeeper::wait_for_background_locked(std::unique_lock<std::mutex>& index_lock) {
  background_done_.wait(index_lock, [this] { return !background_pending_; });
}

std::unique_lock<std::mutex> CorpusKeeper::lock_for_whole_index() {
  {
    // A background re-index in progress gives way: the whole one covers it.
    std::lock_guard reindex(reindex_mutex_);
    ++full_rebuilds_waiting_;
    reindex_cancel_ = true;
  }
  std::unique_lock lock(index_mutex_);
  {
    std::lock_guard reindex(reindex_mutex_);
    if (--full_rebuilds_waiting_ == 0 && !shutting_down_) reindex_cancel_ = false;
  }
  wait_for_background_locked(lock);
  return lock;
}

void CorpusKeeper::index_whole_locked(const std::optional<std::string>& failure_text) {
  indexing_ = true;
  std::uint64_t covered = 0;
  auto failed = [&](const std::string& what) {
    set_index_error(failure_text.value_or(what));
    std::lock_guard state(state_mutex_);
    index_retry_needed_ = true;
    indexing_ = false;
  };
  try {
    covered = rebuild_index_locked(FullIndex{&shutting_down_});
  } catch (const std::exception& error) {
    failed(error.what());
    throw;
  } catch (...) {
    failed("unknown indexing failure");
    throw;
  }
  {
    std::lock_guard state(state_mutex_);
    index_retry_needed_ = false;
  }
  indexing_ = false;
  record_covered(Upkeep::index, covered);
  record_covered(Upkeep::graph, covered);  // clears index_error()
}

void CorpusKeeper::rebuild_index() {
  std::unique_lock lock = lock_for_whole_index();
  index_whole_locked();
}

engine::CorpusSnapshot CorpusKeeper::snapshot_for_index(std::uint64_t& seq) {
  engine::CorpusSnapshot snapshot;
  ReadPool::Lease lease = bulk_readers_.acquire();
  lease->exec("BEGIN");
  try {
    Statement& rows = lease.statement("SELECT doc_id, title, text FROM chunks");
    {
      // No commit can fall between the start of the read and the journal:
      // each change is in the snapshot or in the journal (or in both, which
      // replay tolerates).
      std::lock_guard write(write_mutex_);
      begin_index_journal();
      {
        std::lock_guard reindex(reindex_mutex_);
        seq = change_seq_;
        index_snapshot_time_ = now_locked();
      }
      if (!rows.step()) {
        lease->exec("COMMIT");
        return snapshot;
      }
    }
    if (snapshot_read_hook_) snapshot_read_hook_();
    do {
      snapshot.push_back({rows.column_text(0), rows.column_text(1), rows.column_text(2)});
    } while (rows.step());
    rows.reset();
    lease->exec("COMMIT");
  } catch (...) {
    lease->exec("ROLLBACK");
    throw;
  }
  return snapshot;
}

// REQUIRES: index_mutex_ held.
std::uint64_t CorpusKeeper::rebuild_index_locked(const FullIndex& how) {
  std::uint64_t seq = 0;
  if (how.index) {
    std::int64_t total = total_chunks();
    if (total > MAX_CHUNKS) {
      console_line("  WARNING: " + group_thousands(total) + " chunks exceeds recommended max (" +
                   group_thousands(MAX_CHUNKS) + "). Consider removing sources or increasing RAM.");
    }
    std::shared_ptr<RayIndexBuilder> ray_engine;
    {
      std::lock_guard state(state_mutex_);
      ray_engine = ray_engine_;
    }
    // Counted on the threads that build, not the whole process: searches
    // and ingests running meanwhile are no part of a rebuild's cost.
    CpuAccount cpu;
    const Stopwatch stopwatch;
    {
      const CpuScope counted(&cpu);
      // The core index takes the changes made since the snapshot as soon as
      // it is published: a search meanwhile finds them, not the snapshot's
      // texts.
      auto read_and_index = [&]() -> engine::CorpusSnapshot {
        engine::CorpusSnapshot snapshot = snapshot_for_index(seq);
        if (snapshot.empty()) {
          // An empty corpus empties the index: chunks that are gone must not stay searchable.
          std::lock_guard journal(journal_mutex_);
          engine::reset_index();
        } else {
          engine::index_corpus(snapshot, how.cancel);
        }
        replay_journal_onto_core();
        return snapshot;
      };
      try {
        if (ray_engine && total_chunks() > 0) {
          // The engine records the changes from the snapshot on, and the
          // journal goes on until its build ends: its anchors miss none.
          ray_engine->build_index_from(read_and_index);
          ray_engine_unbuilt_ = false;
          console_line("    RT BVH: " + group_thousands(ray_engine->_n_anchors()) + " anchors, " +
                       py_fixed(ray_engine->_build_time_ms(), 0) + "ms");
        } else {
          engine::CorpusSnapshot snapshot = snapshot_for_index(seq);
          if (snapshot.empty()) {
            std::lock_guard journal(journal_mutex_);
            engine::reset_index();
          } else {
            engine::index_corpus(std::move(snapshot), how.cancel);  // the texts' only other holder would be us
          }
        }
      } catch (...) {
        // A failed build counts as done until the next change's rebuild.
        if (ray_engine && ray_engine_unbuilt_) ray_build_failed_ = true;
        end_index_journal(ray_engine);
        throw;
      }
      end_index_journal(ray_engine);
    }
    note_whole_index_cost(cpu.seconds(), stopwatch.elapsed_seconds());
  }  // the snapshot is freed before the widener's build
  if (how.graph) {
    if (how.index) {
      // A whole re-index also follows changes that were not recorded (a
      // reset, a restore): the graph's counts are made again.
      std::lock_guard state(state_mutex_);
      if (expander_) expander_->drop_counts();
    }
    std::uint64_t graph_seq = 0;
    rebuild_graph_locked(how.cancel, graph_seq, true);
    if (!how.index) seq = graph_seq;
  }
  {
    // The stores and the builds filled the connection's page cache; the
    // pages are cheap to read again when a later write needs them.
    std::lock_guard write(write_mutex_);
    db_.exec("PRAGMA shrink_memory");
  }
  // The builds free far more than the new index keeps; without a trim the
  // freed pages stay resident in the arenas of the threads that built.
  malloc_trim(0);
  return seq;
}

// REQUIRES: index_mutex_ held.
void CorpusKeeper::rebuild_graph_locked(const std::atomic<bool>* cancel, std::uint64_t& seq, bool exact) {
  std::shared_ptr<TermGraphBuilder> expander;
  {
    std::lock_guard state(state_mutex_);
    expander = expander_;
  }
  if (!expander) {
    std::lock_guard reindex(reindex_mutex_);
    seq = change_seq_;
    return;
  }
  // The graph is built without locks, then written in short transactions,
  // each under the write mutex, so that changes wait for one at most. It
  // reads one snapshot, begun under the write mutex with the changes pinned:
  // those it holds are exactly those recorded before it.
  TermGraphBuilder::GraphWriter write_graph;
  std::optional<std::int64_t> total;  // the store's change count the graph reads
  {
    ReadPool::Lease lease = bulk_readers_.acquire();
    lease->exec("BEGIN");
    try {
      {
        std::lock_guard write(write_mutex_);
        lease->prepare("SELECT 1 FROM chunks LIMIT 1").step();
        total = read_change_total(*lease);
        expander->pin_changes();
        std::lock_guard reindex(reindex_mutex_);
        seq = change_seq_;
      }
      // merge=false: edges learned from chunks that are gone go with them.
      write_graph = expander->prepare_graph(*lease, false, cancel, exact);
      lease->exec("COMMIT");
    } catch (...) {
      lease->exec("ROLLBACK");
      throw;
    }
  }
  if (write_graph) {
    write_graph([this](const TermGraphBuilder::WriteStep& step) {
      std::lock_guard write(write_mutex_);
      step(db_);
    });
  }
  // Marked once written: a graph cut short (a kill, a failure) leaves the
  // older mark, and the next start brings it up to date.
  if (total) mark_graph_covers(*total);
}

namespace {
constexpr const char* GRAPH_MARK = "term_graph";
}  // namespace

std::optional<std::int64_t> CorpusKeeper::read_change_total(Database& db) {
  Statement st = db.prepare("SELECT total FROM chunk_changes WHERE id = 1");
  if (!st.step()) return std::nullopt;
  return st.column_int(0);
}

void CorpusKeeper::mark_graph_covers(std::int64_t total) {
  std::lock_guard write(write_mutex_);
  Transaction tx(db_);
  db_.prepare("INSERT INTO upkeep_marks (name, total) VALUES (?, ?) ON CONFLICT(name) DO UPDATE SET total = excluded.total")
      .bind(1, std::string_view(GRAPH_MARK))
      .bind(2, total)
      .run();
  tx.commit();
}

std::int64_t CorpusKeeper::read_graph_mark() {
  Statement st = db_.prepare("SELECT total FROM upkeep_marks WHERE name = ?");
  st.bind(1, std::string_view(GRAPH_MARK));
  return st.step() ? st.column_int(0) : -1;
}

bool CorpusKeeper::stored_graph_behind() {
  const std::optional<std::int64_t> total = read_change_total(db_);
  if (!total || *total == 0) return false;  // no chunk was ever stored
  Statement st = db_.prepare("SELECT total FROM upkeep_marks WHERE name = ?");
  st.bind(1, std::string_view(GRAPH_MARK));
  // No mark: a graph stored before marks were kept, or none at all.
  return !st.step() || st.column_int(0) < *total;
}

void CorpusKeeper::_reset_rt_index() {
  // Under the journal mutex: a whole-corpus index in flight drops its
  // result (its corpus is older than the reset) and replays only the
  // changes that follow.
  std::lock_guard journal(journal_mutex_);
  engine::reset_index();
  journal_.clear();
}

}  // namespace zirn
