// Whole-corpus indexing: the background build at start-up, re-index after
// every change, reset, and the journal that keeps incremental adds.
#include <malloc.h>

#include <exception>

#include "common/clock.h"
#include "common/console.h"
#include "common/pyfmt.h"
#include "corpus_keeper/corpus_keeper.h"
#include "corpus_keeper/keeper_text.h"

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
// A whole-corpus index reads its snapshot, then builds for a while. A memory
// stored after the snapshot was read would be lost when the new generation
// replaces the old one, so incremental changes are journalled from before the
// snapshot until the new generation is published, then replayed onto it
// (adds replace by id, removes of absent ids are no-ops: replay is safe).

void CorpusKeeper::begin_index_journal() {
  std::lock_guard lock(journal_mutex_);
  journal_recording_ = true;
  journal_.clear();
}

void CorpusKeeper::end_index_journal() {
  std::lock_guard lock(journal_mutex_);
  std::vector<IndexOp> ops = std::move(journal_);
  journal_.clear();
  journal_recording_ = false;
  // Replayed under the journal mutex, so changes arriving now follow these.
  for (const IndexOp& op : ops) {
    if (op.kind == IndexOp::Kind::add) {
      engine::add_to_index(op.doc_id, op.text, op.title);
    } else {
      engine::remove_from_index(op.doc_id);
    }
  }
}

void CorpusKeeper::apply_index_op(const IndexOp& op) {
  std::lock_guard lock(journal_mutex_);
  if (journal_recording_) journal_.push_back(op);
  if (op.kind == IndexOp::Kind::add) {
    engine::add_to_index(op.doc_id, op.text, op.title);
  } else {
    engine::remove_from_index(op.doc_id);
  }
}

// ---- background and whole-corpus indexing -------------------------------------

void CorpusKeeper::background_index(engine::CorpusSnapshot corpus) {
  std::unique_lock lock(index_mutex_);
  try {
    std::string count = group_thousands(static_cast<std::int64_t>(corpus.size()));
    console_line("  Background indexing " + count + " chunks...");
    Stopwatch stopwatch;
    engine::index_corpus(std::move(corpus));
    console_line("  Background indexing complete: " + count + " chunks in " +
                 py_fixed(stopwatch.elapsed_seconds(), 1) + "s");
    set_index_error(std::nullopt);
  } catch (const std::exception& error) {
    console_line(std::string("  Background indexing failed: ") + error.what());
    set_index_error(std::string(error.what()));
  } catch (...) {
    console_line("  Background indexing failed: unknown error");
    set_index_error(std::string("unknown error"));
  }
  try {
    end_index_journal();
  } catch (...) {
    set_index_error(std::string("replaying memories onto the new index failed"));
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

void CorpusKeeper::rebuild_index() {
  std::unique_lock lock(index_mutex_);
  wait_for_background_locked(lock);
  indexing_ = true;
  try {
    rebuild_index_locked();
  } catch (const std::exception& error) {
    set_index_error(std::string(error.what()));
    indexing_ = false;
    throw;
  } catch (...) {
    set_index_error(std::string("unknown indexing failure"));
    indexing_ = false;
    throw;
  }
  set_index_error(std::nullopt);
  indexing_ = false;
}

// REQUIRES: index_mutex_ held.
void CorpusKeeper::rebuild_index_locked() {
  std::int64_t total = total_chunks();
  if (total > MAX_CHUNKS) {
    console_line("  WARNING: " + group_thousands(total) + " chunks exceeds recommended max (" +
                 group_thousands(MAX_CHUNKS) + "). Consider removing sources or increasing RAM.");
  }
  std::shared_ptr<RayIndexBuilder> ray_engine;
  std::shared_ptr<TermGraphBuilder> expander;
  {
    std::lock_guard state(state_mutex_);
    ray_engine = ray_engine_;
    expander = expander_;
  }
  begin_index_journal();
  engine::CorpusSnapshot snapshot;
  try {
    snapshot = _get_corpus_dict();
    // An empty corpus empties the index: chunks that are gone must not stay searchable.
    if (snapshot.empty()) {
      engine::reset_index();
    } else if (ray_engine) {
      engine::index_corpus(snapshot);
    } else {
      engine::index_corpus(std::move(snapshot));  // the texts' only other holder would be us
    }
  } catch (...) {
    end_index_journal();
    throw;
  }
  end_index_journal();
  if (!snapshot.empty() && ray_engine) {
    ray_engine->build_index(snapshot);
    console_line("    RT BVH: " + group_thousands(ray_engine->_n_anchors()) + " anchors, " +
                 py_fixed(ray_engine->_build_time_ms(), 0) + "ms");
  }
  engine::CorpusSnapshot().swap(snapshot);  // freed before the widener's build
  {
    std::lock_guard write(write_mutex_);
    if (expander) expander->build_from_corpus(db_, true);
    // The stores and the builds filled the connection's page cache; the
    // pages are cheap to read again when a later write needs them.
    db_.exec("PRAGMA shrink_memory");
  }
  // The builds free far more than the new index keeps; without a trim the
  // freed pages stay resident in the arenas of the threads that built.
  malloc_trim(0);
}

void CorpusKeeper::_reset_rt_index() {
  std::unique_lock lock(index_mutex_);
  wait_for_background_locked(lock);
  begin_index_journal();
  try {
    engine::reset_index();
  } catch (...) {
    end_index_journal();
    throw;
  }
  end_index_journal();
}

}  // namespace zirn
