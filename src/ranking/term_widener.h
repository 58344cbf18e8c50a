#pragma once
// The term widener: a co-occurrence graph of the corpus's index tokens,
// weighted by pointwise mutual information, and a short list of hub terms,
// kept in corpus.db (tables "cooccurrence" and "hub_terms"); it widens a
// query whose tokens are rare in the corpus with their strongest neighbours.
//
// One widener per process works on the corpus keeper's shared connection and
// never closes it. Thread-safety: expand, _hub_bridge and get_hub_terms may
// run on any number of threads; build_from_corpus runs on one thread at a
// time (the corpus keeper calls it under its index lock). A build writes its
// whole graph (or, in place, what changed of it) in one transaction while
// holding the graph lock exclusively, or in turns into new tables swapped in
// at once, so widening never reads half a graph.
//
// Where it is done: term_widener_build.cc (a whole build), _turns.cc and
// _in_place.cc (the two ways of writing a graph beside readers), _kept.cc
// (the counts kept between builds); the derivation, the tables' rows and
// the held graph are in term_graph_derive.h, term_graph_rows.h and
// term_graph_held.h.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/read_pool.h"
#include "ranking/term_graph_tally.h"

namespace zirn {

namespace term_graph {
class BaseImage;
}

// One row of get_hub_terms.
struct HubTerm {
  std::string term;
  std::int64_t degree = 0;
  double diversity = 0;  // rounded to 3 decimals
  bool operator==(const HubTerm&) const = default;
};

// What the widener reads of the core keyword index. Empty members mean the
// process-wide index (engine::_tokenize, engine::STOP(), the document
// frequencies of the current generation).
struct WidenerIndexView {
  std::function<std::vector<std::string>(std::string_view text)> tokenize;
  std::function<bool(std::string_view token)> is_stop;
};

class TermWidener {
 public:
  // Document frequency of an index token (the length of its postings).
  using DocFreqFn = std::function<std::size_t(std::string_view token)>;

  static constexpr std::size_t WINDOW_SIZE = 8;
  static constexpr std::uint32_t MIN_COOCCUR = 3;
  static constexpr std::size_t NEIGHBORS_STORED = 8;
  static constexpr std::size_t HUB_CANDIDATES = 200;
  static constexpr std::size_t MIN_HUB_DEGREE = 5;
  static constexpr std::size_t DIVERSITY_NEIGHBORS = 20;
  static constexpr double DIVERSITY_THRESHOLD = 0.3;
  static constexpr std::size_t HUBS_KEPT = 50;
  static constexpr std::size_t RARE_DOC_FREQ = 3;      // below this a token is rare
  static constexpr std::size_t TERMS_PER_TOKEN = 3;    // neighbours added per rare token

  // Creates the tables and index when missing (one transaction) and is ready
  // at once when the graph already holds edges. `write_mutex`, when given, is
  // the lock that serialises write transactions on `db`; the constructor
  // holds it for its schema transaction. Throws SqliteError.
  explicit TermWidener(Database& db, std::mutex* write_mutex = nullptr, WidenerIndexView index = {});

  // The "term1" index of "cooccurrence", and the other name it takes every
  // second write in turns (SQLite can't rename an index).
  static constexpr std::string_view TERM1_INDEX = "idx_cooccurrence_term1";
  static constexpr std::string_view TERM1_INDEX_ALT = "idx_cooccurrence_term1_alt";
  // Makes the graph's tables and index on `db` when missing, as the
  // constructor does. REQUIRES: a write transaction open on `db`. Throws
  // SqliteError.
  static void create_schema(Database& db);
  // Drops what a write in turns stopped part-way left (as the next write
  // would), then create_schema: the graph's schema objects are then those
  // create_schema makes on an empty database, with TERM1_INDEX_ALT perhaps
  // in place of TERM1_INDEX. REQUIRES: a write transaction open on `db`.
  static void settle_schema(Database& db);

  // True once the graph is known to hold data; never goes back to false.
  bool ready() const { return ready_.load(std::memory_order_acquire); }
  bool _has_data();

  // Rebuilds the graph from every chunk text read through `db`; writes
  // through the widener's own connection in one transaction (rolled back on
  // error: the last committed graph stays in force). merge=false replaces all
  // edges, merge=true keeps edges the new build doesn't produce. Prints a
  // progress line. Database and tokenizer errors reach the caller.
  // The corpus keeper replaces (merge=false, here or in place): merged rows
  // learned from chunks since removed or replaced would stay with their old
  // pmi, past the 8 a term keeps, and go on widening queries (and showing
  // in "expanded_query") with words of documents no longer stored; the
  // graph would then depend on the corpus's history, not on the corpus.
  // REQUIRES: the caller serialises writes on the connection and has no
  // transaction open (the corpus keeper calls it holding its write mutex);
  // `write_mutex` is not taken here.
  void build_from_corpus(Database& db, bool merge = false);

  // build_from_corpus in two steps, so that the long one needs no write
  // lock. prepare_graph reads every chunk text through `db` (which may be a
  // read-only connection) and builds the graph in memory, printing the start
  // of the progress line; null when there is nothing to write (no chunk, or
  // no token). Throws engine::BuildCancelled when `cancel` is set meanwhile.
  // write_graph then writes it, as build_from_corpus does (same REQUIRES).
  // `at`, when given, stands for the corpus's counts it holds: the graph a
  // held update leaves (see KeptPrecision and held_counts).
  class PreparedGraph;
  struct HeldCounts;
  std::shared_ptr<const PreparedGraph> prepare_graph(Database& db, const std::atomic<bool>* cancel = nullptr,
                                                     const HeldCounts* at = nullptr);
  void write_graph(const PreparedGraph& graph, bool merge);

  // Runs `step` on the widener's connection with writes serialised (the
  // caller's write lock held) and no transaction open.
  using WriteStep = std::function<void(Database& db)>;
  using WriteTurn = std::function<void(const WriteStep& step)>;
  static constexpr std::size_t ROWS_PER_TURN = 20000;
  // write_graph in short transactions, one per call of `turn`, so that other
  // writers go on between them: the graph is written into new tables, which
  // replace the ones in force in one short transaction; the replaced ones
  // are then emptied and dropped. Until the swap, readers and a crash see
  // the previous graph; leftovers of a crash go with the next write. The
  // table's "term1" index alternates between "idx_cooccurrence_term1" and
  // "idx_cooccurrence_term1_alt" (SQLite can't rename an index). Throws
  // what a step throws; a failure before the swap leaves the previous graph
  // in force, one after it the new graph (the next write clears the rest).
  // Between turns, throws engine::BuildCancelled once `cancel` is set
  // before the swap, and stops quietly after it.
  void write_graph_in_turns(const PreparedGraph& graph, bool merge, const WriteTurn& turn,
                            const std::atomic<bool>* cancel = nullptr, std::size_t rows_per_turn = ROWS_PER_TURN);

  // write_graph with merge=false, as changes to the stored rows, in one
  // transaction (one call of `turn`): pmi updated in place, rows deleted and
  // inserted only where a term's kept neighbours changed; hubs rewritten.
  // The stored rows then equal a whole build's (not in storage order, which
  // widening does not depend on). Clears what a write in turns stopped
  // part-way left. Throws engine::BuildCancelled when `cancel` is set
  // before it begins, and what the step throws (the transaction rolls back).
  struct InPlaceWrite {
    std::size_t updated = 0;
    std::size_t removed = 0;
    std::size_t added = 0;
    std::size_t by_key = 0;  // of a held update's rows: found by key, their row was not known
  };
  InPlaceWrite write_graph_in_place(const PreparedGraph& graph, const WriteTurn& turn,
                                    const std::atomic<bool>* cancel = nullptr);

  // ---- the graph kept in step with changes ----------------------------------
  // The widener can keep the counts of its last build (every token's and
  // every pair's windows, see term_graph::Tally) and move them by the texts
  // of changed chunks, so that a change costs a graph derived from counts,
  // not a count of the corpus. The graph is the same as build_from_corpus's
  // with merge=false on the same chunks.

  // One text of "SELECT text FROM chunks", in the order the database gives
  // them; false at the end.
  using NextText = std::function<bool(std::string& text)>;
  // Queues committed changes of chunks, in commit order. Cheap; any thread.
  // While no counts are kept or being made from a pinned snapshot (before
  // the first pin_changes, after a first graph and after an empty corpus)
  // nothing is queued: the next prepare_graph_kept counts the corpus, which
  // already holds them.
  void record_changes(std::vector<term_graph::DocChange> changes);
  // Hands the changes queued so far to the next prepare_graph_kept.
  // REQUIRES: no change commits meanwhile (the caller holds the write lock),
  // and the snapshot that prepare_graph_kept will read has begun: it holds
  // exactly these changes.
  void pin_changes();
  // The next prepare_graph_kept counts the whole corpus (for changes made
  // without record_changes: a restore, a reset).
  void drop_counts();
  // How an update from kept counts follows a change. Every change moves W,
  // and with it every stored pmi (by a common offset, ln(W'/W)) and the
  // edges at pmi 0; and the windows of the tokens it adds or takes away,
  // and with them the pmi of all their pairs: a common word's reach
  // thousands of stored rows. `exact` rewrites them all, as a whole build
  // would. `held` keeps W where the last exact update left it, and the
  // windows of a token where the last update that took them up left them,
  // until they move by more than 1/HELD_DRIFT (a rare word's, which move
  // by whole windows, are taken up at every change): only the lists the
  // change reaches are derived and written again. It is the graph of a
  // whole build at those counts: its stored pmi are within ln(1.01) of
  // the exact ones for W, and as much for each token of a pair, so only
  // neighbours within some 3% of each other's ratio, and edges that near
  // pmi 0, may stand otherwise than in the exact graph. An update is exact
  // anyway when W has moved more than 1/HELD_DRIFT since, or when the
  // stored graph is not known to be the held one.
  enum class KeptPrecision { exact, held };
  static constexpr std::uint64_t HELD_DRIFT = 100;
  // The counts the stored graph was derived with, where they are not the
  // corpus's own: W (0: the corpus's), and the windows of the tokens held
  // apart from theirs.
  struct HeldCounts {
    std::uint64_t total_windows = 0;
    std::unordered_map<std::string, std::uint32_t> term_windows;
  };
  // Of the held graph last written; the corpus's counts when none is held.
  HeldCounts held_counts();

  // prepare_graph from the kept counts, moved by the pinned changes; counts
  // the corpus read through `db` when there are none, or when a change
  // can't be applied exactly (its old text is not the one counted). A first
  // graph (none stored yet) is built as prepare_graph builds it, keeping no
  // counts: the next update counts them. Null when there is nothing to
  // write. `db` must read the snapshot pin_changes speaks of. A held update
  // can only be written in place. Throws what prepare_graph throws; after a
  // throw the counts are made again next time.
  std::shared_ptr<const PreparedGraph> prepare_graph_kept(Database& db, const std::atomic<bool>* cancel = nullptr,
                                                          KeptPrecision precision = KeptPrecision::exact);
  // ---- the kept counts across a restart ---------------------------------------
  // At a clean stop the counts, the held graph and the changes not yet in
  // it are saved beside corpus.db (SAVED_COUNTS), so that the first change
  // after the next start costs what any change costs, not a count of the
  // corpus. `graph_mark` names the stored graph they go with (the corpus
  // keeper's mark of the changes its graph covers).
  static constexpr std::string_view SAVED_COUNTS = "term_counts";
  // Saves them (temp file, fsync, rename) when the tables hold the held
  // graph; else removes what an earlier stop saved. Prints errors, never
  // throws. REQUIRES: no build runs (the keeper's upkeep has stopped).
  void save_counts(std::int64_t graph_mark);
  // At start: takes up the counts saved at `graph_mark`. Changes recorded
  // from now on are kept for them; the next prepare_graph_kept reads them
  // and uses them only when, moved by the saved and the recorded changes,
  // they count exactly the chunks it reads (else it counts the corpus, as
  // after a crash or a restore). False, and the file removed, when none
  // were saved at that mark.
  bool resume_counts(std::int64_t graph_mark);

  // Size of the kept counts (zeros when none are kept).
  struct KeptCounts {
    std::size_t documents = 0;
    std::size_t terms = 0;
    std::size_t pairs = 0;
    std::size_t bytes = 0;
    std::size_t recounts = 0;  // whole counts so far
    std::size_t waiting = 0;   // changes recorded, not yet applied
    std::uint64_t total_windows = 0;  // W of the counts
    std::uint64_t held_windows = 0;   // W of the graph written last (0: none held)
    std::size_t held_updates = 0;     // held updates so far
  };
  KeptCounts kept_counts();

  // `query`, or `query` + " " + related terms for its rare tokens. Only the
  // positive part of the query is widened (negations and field filters are
  // left out), and nothing is appended after a trailing operator ("NOT",
  // "-", "!", "title:" ...). `doc_freq` defaults to the core index's current
  // generation. Throws SqliteError.
  std::string expand(std::string_view query, const DocFreqFn& doc_freq = {});

  // Up to 3 terms reached from `token` through hub terms, none of them in
  // `exclude`. Throws SqliteError.
  std::vector<std::string> _hub_bridge(std::string_view token, const std::set<std::string>* exclude = nullptr);

  // The hubs, by degree x diversity; empty on an operational database error.
  std::vector<HubTerm> get_hub_terms(int limit = 20);

 private:
  std::vector<std::string> tokenize(std::string_view text) const;
  bool is_stop(std::string_view token) const;
  std::unique_lock<std::mutex> lock_writes();
  std::vector<std::string> hub_bridge_locked(std::string_view token, const std::set<std::string>& exclude);

  // A connection for reads: one of the pool's when the database is a file
  // (so queries don't queue on the shared connection), else the shared one.
  Database& read_connection(std::optional<ReadPool::Lease>& lease);
  std::string saved_counts_path() const;
  // prepare_graph; also writes every count it makes to `base`, when given.
  std::shared_ptr<const PreparedGraph> prepare_whole(Database& db, const std::atomic<bool>* cancel,
                                                     const HeldCounts* at, term_graph::BaseImage* base);
  // Reads the saved counts into tally_ and held_ (removing the file) and
  // returns the changes saved with them; false when they can't be read.
  // REQUIRES: tally_mutex_ held, no counts kept.
  bool take_up_saved_locked(std::vector<term_graph::DocChange>& changes);
  // Whether the counts count exactly the chunks `db` reads.
  bool counts_stored_chunks(Database& db);

  Database& db_;
  std::unique_ptr<ReadPool> readers_;  // null for an in-memory database
  std::mutex* write_mutex_;
  WidenerIndexView index_;
  std::atomic<bool> ready_{false};
  std::shared_mutex graph_mutex_;  // exclusive while a build writes its graph

  std::mutex tally_mutex_;  // held by prepare_graph_kept
  std::unique_ptr<term_graph::Tally> tally_;  // GUARDED_BY(tally_mutex_)
  std::size_t recounts_ = 0;                  // GUARDED_BY(tally_mutex_)
  std::unique_ptr<term_graph::HeldGraph> held_;  // GUARDED_BY(tally_mutex_)
  std::uint64_t held_generation_ = 0;            // GUARDED_BY(tally_mutex_)
  std::size_t held_updates_ = 0;                 // GUARDED_BY(tally_mutex_)
  bool resume_ = false;      // GUARDED_BY(tally_mutex_): saved counts wait to be read
  std::int64_t resume_mark_ = 0;  // GUARDED_BY(tally_mutex_): the stored graph's mark at the start
  bool check_chunks_ = false;  // GUARDED_BY(tally_mutex_): read from disk, not yet checked
  // The first graph's, whose counts and held graph wait on disk (0: none),
  // and whether the tables hold it.
  std::uint64_t base_generation_ = 0;  // GUARDED_BY(tally_mutex_)
  bool base_written_ = false;          // GUARDED_BY(tally_mutex_)
  std::mutex changes_mutex_;  // a leaf
  std::vector<term_graph::DocChange> queued_;  // GUARDED_BY(changes_mutex_)
  std::vector<term_graph::DocChange> pinned_;  // GUARDED_BY(changes_mutex_)
  bool drop_counts_ = false;                   // GUARDED_BY(changes_mutex_)
  bool keep_changes_ = false;                  // GUARDED_BY(changes_mutex_)
};

}  // namespace zirn
