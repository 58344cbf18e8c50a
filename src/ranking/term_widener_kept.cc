// The term graph kept in step with changes: the counts of the last build,
// moved by the texts of changed chunks, from which an update derives the
// graph again (exactly, or held: see term_graph_held.h).
#include <malloc.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "common/console.h"
#include "common/sqlite.h"
#include "ranking/term_graph_derive.h"
#include "ranking/term_graph_held.h"
#include "ranking/term_graph_saved.h"
#include "ranking/term_graph_tally.h"
#include "ranking/term_widener.h"
#include "ranking/term_widener_build.h"

namespace zirn {

namespace {

using term_graph::TokenId;

// Every stored chunk's doc_id and text, for a full recount of the tally.
std::vector<term_graph::DocText> read_chunk_docs(Database& db) {
  std::vector<term_graph::DocText> docs;
  Statement rows = db.prepare("SELECT doc_id, text FROM chunks");
  while (rows.step()) docs.push_back({rows.column_text(0), rows.column_text(1)});
  return docs;
}

}  // namespace

// Changes are queued only while counts are kept for them to move; otherwise they are dropped, as
// the next update counts the store.
void TermWidener::record_changes(std::vector<term_graph::DocChange> changes) {
  std::lock_guard lock(changes_mutex_);
  if (!keep_changes_) return;
  for (term_graph::DocChange& change : changes) queued_.push_back(std::move(change));
}

// pinned_ is what the next prepare_graph_kept takes; changes recorded after this wait in queued_
// for the update after it.
void TermWidener::pin_changes() {
  std::lock_guard lock(changes_mutex_);
  keep_changes_ = true;
  for (term_graph::DocChange& change : queued_) pinned_.push_back(std::move(change));
  queued_.clear();
}

// Only a flag: prepare_graph_kept resets the tally under changes_mutex_, so the next update
// recounts.
void TermWidener::drop_counts() {
  std::lock_guard lock(changes_mutex_);
  drop_counts_ = true;
}

TermWidener::KeptCounts TermWidener::kept_counts() {
  // tally_mutex_ comes before changes_mutex_, the same order prepare_graph_kept takes them in.
  std::lock_guard lock(tally_mutex_);
  std::size_t waiting = 0;
  {
    std::lock_guard queue(changes_mutex_);
    waiting = queued_.size() + pinned_.size();
  }
  KeptCounts kept{0, 0, 0, 0, recounts_, waiting};
  kept.held_updates = held_updates_;
  if (!tally_) return kept;
  kept.documents = tally_->documents();
  kept.terms = tally_->vocabulary_size();
  kept.pairs = tally_->pairs();
  kept.bytes = tally_->memory_bytes();
  kept.total_windows = tally_->total_windows();
  // held_windows is reported only once the held graph has reached the tables.
  if (held_ && held_->written) kept.held_windows = held_->total;
  if (held_) {
    kept.bytes += held_->counted.capacity() * sizeof(std::uint32_t) +
                  held_->degree.capacity() * sizeof(std::uint32_t) + held_->kept.capacity() * sizeof(TokenId) +
                  held_->windows.capacity() * sizeof(std::uint32_t) + held_->size.capacity() +
                  held_->worst.capacity() * sizeof(double) + held_->rowid.capacity() * sizeof(std::uint32_t);
  }
  return kept;
}

// The W the written held graph was derived at, and each token whose held windows differ from the
// tally's count; empty when no held graph has been written.
TermWidener::HeldCounts TermWidener::held_counts() {
  std::lock_guard lock(tally_mutex_);
  HeldCounts at;
  if (!tally_ || !held_ || !held_->written) return at;
  at.total_windows = held_->total;
  for (TokenId id = 0; id < held_->counted.size(); ++id) {
    if (held_->counted[id] != tally_->term_windows(id)) at.term_windows.emplace(tally_->token(id), held_->counted[id]);
  }
  return at;
}

std::shared_ptr<const TermWidener::PreparedGraph> TermWidener::prepare_graph_kept(Database& db,
                                                                                  const std::atomic<bool>* cancel,
                                                                                  KeptPrecision precision) {
  const Stopwatch elapsed;
  std::lock_guard lock(tally_mutex_);
  std::vector<term_graph::DocChange> changes;
  bool dropped = false;
  {
    std::lock_guard queue(changes_mutex_);
    changes.swap(pinned_);
    dropped = drop_counts_;
    if (drop_counts_) tally_.reset();
    drop_counts_ = false;
  }
  // Counts saved at the last stop come before the changes recorded since.
  if (resume_ && (dropped || tally_ || !take_up_saved_locked(changes))) {
    resume_ = false;
    std::error_code ignored;
    std::filesystem::remove(saved_counts_path(), ignored);
  }
  // A held update starts from the graph the tables hold, and from counts
  // that moved only by the changes it is given.
  if (!tally_ || !held_ || !held_->written) held_.reset();
  std::unique_ptr<term_graph::HeldGraph> held = std::move(held_);
  if (precision == KeptPrecision::exact) held.reset();
  try {
    std::vector<term_graph::PairMove> pair_moves;
    // pair_moves are gathered only for a held update; when apply returns false (an old text that
    // is not the one counted), the counts are out of step and are recounted below.
    if (tally_ && !tally_->apply(changes, index_.tokenize, held ? &pair_moves : nullptr)) tally_.reset();
    // check_chunks_ asks for one comparison with the stored chunks; it is cleared whatever the
    // outcome.
    if (tally_ && check_chunks_ && !counts_stored_chunks(db)) {
      console_line("    The saved term graph counts are not those of the stored chunks: the corpus is counted again.");
      tally_.reset();
    }
    check_chunks_ = false;
    if (held && tally_) {
      const std::uint64_t total = tally_->total_windows();
      // Held only while W has moved by at most held->total / HELD_DRIFT from the W the held graph
      // was derived at; a W of 0 makes the update exact.
      const std::uint64_t drift = total > held->total ? total - held->total : held->total - total;
      if (total > 0 && drift * HELD_DRIFT <= held->total) {
        term_graph::HeldUpdate update =
            term_graph::update_held(*held, *tally_, {std::move(changes), std::move(pair_moves)}, db, index_.tokenize);
        auto prepared = std::make_shared<PreparedGraph>(std::move(update.rows));
        prepared->elapsed = elapsed;
        // Unwritten until write_graph_in_place commits a graph of the same generation.
        held->written = false;
        held->generation = prepared->generation = ++held_generation_;
        prepared->id_of = std::move(update.id_of);
        held_ = std::move(held);
        ++held_updates_;
        return prepared;
      }
    }
  } catch (...) {
    // A failure part-way may leave the counts moved by only some changes, so they are recounted;
    // held was moved out of held_, so the next update is exact too.
    tally_.reset();
    check_chunks_ = false;
    throw;
  }
  held.reset();
  // Swapping with an empty vector releases the change texts' memory before the build.
  std::vector<term_graph::DocChange>().swap(changes);
  // No counts and no graph yet: a first build, counted whole.
  if (!tally_ && !ready()) {
    // A first graph (a first ingest) keeps no counts in memory: they hold
    // every pair that ever shared a window, more than the build's peak. It
    // writes them to disk as it counts, for the first change to read; the
    // changes since its snapshot are kept for them.
    const std::string path = saved_counts_path();
    std::unique_ptr<term_graph::BaseImage> base;
    if (!path.empty()) base = std::make_unique<term_graph::BaseImage>(path);
    std::shared_ptr<const PreparedGraph> prepared = prepare_whole(db, cancel, nullptr, base.get());
    // Changes are kept only when the base image reached disk for the next update to read;
    // otherwise they are discarded and keeping stops, as the next update recounts.
    resume_ = base && base->written();
    if (!resume_) {
      std::lock_guard queue(changes_mutex_);
      std::vector<term_graph::DocChange>().swap(queued_);
      keep_changes_ = false;
    }
    return prepared;
  }
  if (!tally_) {
    // Returns freed heap memory to the system before the count's peak.
    malloc_trim(0);
    term_graph::CountOptions options;
    options.threads = term_graph::build_threads();
    std::vector<term_graph::DocText> docs = read_chunk_docs(db);
    std::size_t bytes = 0;
    for (const term_graph::DocText& doc : docs) bytes += doc.text.size();
    // The per-pass pair budget is sized from the corpus's text bytes.
    options.pairs_per_pass = term_graph::pairs_per_pass(bytes);
    options.cancel = cancel;
    tally_ = std::make_unique<term_graph::Tally>(term_graph::Tally::count(std::move(docs), index_.tokenize, options));
    if (tally_->documents() > 0) ++recounts_;
    // Lets SQLite free the cache memory that reading every chunk took.
    db.exec("PRAGMA shrink_memory");
  }
  if (tally_->documents() == 0) {
    // Counting an empty corpus again costs nothing; the texts of the
    // changes until then (a first ingest) need not be held.
    tally_.reset();
    std::lock_guard queue(changes_mutex_);
    std::vector<term_graph::DocChange>().swap(queued_);
    keep_changes_ = false;
    return nullptr;
  }
  console_write("    Building co-occurrence graph...");
  // Texts with no tokens give no windows and no graph, though the counts stay in memory.
  if (tally_->total_windows() == 0) return nullptr;

  const term_graph::TallySource source(*tally_, tally_->total_windows(), tally_->term_windows());
  Statement texts = db.prepare("SELECT text FROM chunks");
  const NextText next_text = term_graph::text_reader(texts);
  // The graph comes from the tally's counts, with the chunk texts read again through next_text.
  term_graph::Graph graph = term_graph::build_graph(source, next_text, index_.tokenize, term_graph::HELD_NEIGHBORS);
  // A later held update starts from this exact graph.
  held_ = term_graph::hold(source, graph);
  term_graph::Vocabulary vocabulary(source.size());
  // Indexed by rank in source; only terms with at least one edge get their token, the others stay
  // empty.
  for (TokenId rank = 0; rank < vocabulary.size(); ++rank) {
    if (graph.degree[rank] > 0) vocabulary[rank] = tally_->token(source.id_of[rank]);
  }
  auto prepared = std::make_shared<PreparedGraph>(std::move(vocabulary), std::move(graph));
  prepared->elapsed = elapsed;
  // The shared generation lets write_graph_in_place mark held_ written only for this graph.
  held_->generation = prepared->generation = ++held_generation_;
  // Maps rank to tally id; write_graph_in_place uses it to record each row's rowid in held_.
  prepared->id_of = source.id_of;
  return prepared;
}

}  // namespace zirn
