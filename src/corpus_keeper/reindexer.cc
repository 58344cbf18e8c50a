// The background re-index. Every change reaches the core index through its
// incremental road at once; once the changes have quieted down this thread
// brings the term widener's graph up to date (holding what only the corpus's
// size moves) and, when the changes since the last whole build have earned
// it (or the corpus has been left alone long enough), rebuilds as a full
// re-index would the core index with its stages, the ray engine and, exactly,
// the graph. Past a bound on the removed and
// appended documents the index carries, that rebuild starts at once.
// Searches run against the incremental index meanwhile, and the widener
// keeps serving its previous graph.
#include <algorithm>
#include <exception>
#include <optional>

#include "common/clock.h"
#include "common/console.h"
#include "common/thread_pool.h"
#include "corpus_keeper/corpus_keeper.h"

namespace zirn {
namespace {

using Clock = std::chrono::steady_clock;

// The pause after the last change before a rebuild starts: a burst of
// changes (a folder ingested path by path, watcher polls) costs one. It grows
// with the time the rebuild takes, so that on a large corpus the background
// work keeps to about a quarter of the time.
constexpr double MAX_QUIET_SECONDS = 900.0;
constexpr double QUIET_PER_REBUILD_SECOND = 3.0;
// The graph's pause stays short whatever its last update cost (a first
// count after a start takes far longer than the updates that follow it), so
// that a change is taken up, and "indexing" answered, for seconds at most.
constexpr double GRAPH_MAX_QUIET_SECONDS = 2.0;
// The whole rebuild that folds in changes too small to earn one counts as
// work in progress for building() once due this soon.
constexpr double DUE_SOON_SECONDS = 5.0;

// Tombstones keep their texts, and appended documents their per-document
// tables, until a rebuild; the appended part is also scanned whole by every
// search. A write load that never pauses never leaves the quiet period, so
// once this waste reaches a share of the live corpus the rebuild starts
// anyway. Rebuilding after a fixed share of the corpus has changed keeps the
// rebuilds' cost per change bounded, as a growing array's copies are; the
// appended share is the larger, so that a corpus growing by many small adds
// (a folder ingested path by path) is rebuilt about once per doubling. The
// floors keep a small corpus from rebuilding every few changes.
constexpr double RECLAIM_DEAD_SHARE = 0.5;
constexpr double RECLAIM_APPENDED_SHARE = 1.0;
constexpr double RECLAIM_MIN_DOCUMENTS = 1000;
constexpr double RECLAIM_MIN_LENGTH = 100000;  // tokens

bool reclaim_due(const engine::IndexDebt& debt) {
  auto past = [](double waste, double live, double share, double floor) {
    return waste >= std::max(floor, live * share);
  };
  const auto live = static_cast<double>(debt.live_documents);
  return past(static_cast<double>(debt.dead_documents), live, RECLAIM_DEAD_SHARE, RECLAIM_MIN_DOCUMENTS) ||
         past(debt.dead_length, debt.live_length, RECLAIM_DEAD_SHARE, RECLAIM_MIN_LENGTH) ||
         past(static_cast<double>(debt.appended_documents), live, RECLAIM_APPENDED_SHARE, RECLAIM_MIN_DOCUMENTS);
}

// A whole rebuild of the core index costs CPU in proportion to the corpus;
// a change of a few documents moves little of what it would make exact (the
// lengths' average, the stage states of the last build, the ray anchors).
// It runs once the documents changed since the last one have earned its
// cost at this rate, so that its share per change stays bounded: a file of
// ten chunks earns a fifth of a second.
constexpr double CPU_SECONDS_PER_CHANGED_DOCUMENT = 0.02;
// Changes that never earn it are folded in this many times the rebuild's
// CPU (and at least this many quiet periods) after the first of them, so
// that the rebuild takes a small share of the time however the changes go
// on, and the index ends equal to a full re-index; and within the bound
// after it, less twice the rebuild's own time (the corpus may have grown,
// the machine may be busier).
constexpr double IDLE_PER_REBUILD_CPU_SECOND = 30.0;
constexpr double IDLE_MIN_QUIET_PERIODS = 60.0;
constexpr double REBUILD_TIME_MARGIN = 2.0;
// But never less than twice the rebuild's own time: the wait counts from a
// change the last rebuild's snapshot missed, at the earliest from that
// snapshot, so the next rebuild starts at least its own time after the
// last one ended, and however large the corpus, the rebuilds (at their
// peak memory) take at most half the time. Past a rebuild of a third of
// the bound the bound no longer holds: a change then lands within about
// three rebuild times.
constexpr double MIN_WAIT_PER_REBUILD_SECOND = 2.0;

Clock::duration seconds(double value) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(value));
}

}  // namespace

bool CorpusKeeper::UpkeepState::pending(std::uint64_t changes, bool exact) const {
  return changes > std::max({covered, failed, exact ? std::uint64_t{0} : deferred});
}

void CorpusKeeper::note_whole_index_cost(double cpu_seconds, double wall_seconds) {
  std::lock_guard reindex(reindex_mutex_);
  whole_index_cpu_seconds_ = cpu_seconds;
  whole_index_wall_seconds_ = wall_seconds;
}

void CorpusKeeper::add_whole_index_cost(double cpu_seconds, double wall_seconds) {
  std::lock_guard reindex(reindex_mutex_);
  whole_index_cpu_seconds_ += cpu_seconds;
  whole_index_wall_seconds_ += wall_seconds;
}

double CorpusKeeper::exact_wait_locked() const {
  const double share =
      std::max(IDLE_MIN_QUIET_PERIODS * min_quiet_seconds_, IDLE_PER_REBUILD_CPU_SECOND * whole_index_cpu_seconds_);
  const double bound = exact_within_seconds_ - REBUILD_TIME_MARGIN * whole_index_wall_seconds_;
  return std::max(MIN_WAIT_PER_REBUILD_SECOND * whole_index_wall_seconds_, std::min(share, bound));
}

double CorpusKeeper::reindex_wait_seconds() {
  std::lock_guard reindex(reindex_mutex_);
  return exact_wait_locked();
}

std::optional<Clock::time_point> CorpusKeeper::exact_due_locked(Upkeep kind) const {
  // Changes that no whole build holds are built whole in bounded time,
  // however long the changes go on (a failed rebuild waits for the next
  // change, as below).
  if (kind == Upkeep::index && unbuilt_since_ && !upkeep(kind).last_failed && engine::changes_since_build() > 0) {
    return *unbuilt_since_ + seconds(exact_wait_locked());
  }
  return std::nullopt;
}

std::optional<CorpusKeeper::Due> CorpusKeeper::due_locked(Upkeep kind, Clock::time_point now, bool exact) const {
  const UpkeepState& state = upkeep(kind);
  const std::optional<Clock::time_point> exact_due = exact_due_locked(kind);
  if (state.pending(change_seq_, exact)) {
    // Past the bound the index is rebuilt at once, unless its last rebuild
    // failed: that is retried after the quiet period.
    if (exact || (kind == Upkeep::index && !state.last_failed && reclaim_due(engine::index_debt()))) {
      return Due{now, true};
    }
    const double quiet = std::max(state.quiet_seconds, min_quiet_seconds_);
    const Clock::time_point after_quiet = last_change_ + seconds(quiet);
    if (exact_due && *exact_due < after_quiet) return Due{*exact_due, true};
    return Due{after_quiet, false};
  }
  if (kind == Upkeep::index && state.deferred > state.covered && exact_due) return Due{*exact_due, true};
  return std::nullopt;
}

bool CorpusKeeper::whole_index_earned_locked() const {
  if (ray_engine_unbuilt_) return true;
  const std::size_t changed = engine::changes_since_build();
  return changed > 0 && static_cast<double>(changed) * CPU_SECONDS_PER_CHANGED_DOCUMENT >= whole_index_cpu_seconds_;
}

bool CorpusKeeper::building() {
  if (indexing() || whole_rebuild_running_) return true;
  // Searches go without its fusion until it is built.
  if (ray_engine_unbuilt_ && !ray_build_failed_ && total_chunks() > 0) return true;
  bool graph = false;
  {
    std::lock_guard state(state_mutex_);
    graph = expander_ != nullptr;
  }
  std::lock_guard reindex(reindex_mutex_);
  if (graph && graph_upkeep_.pending(change_seq_)) return true;  // due within its short pause, or running
  const Clock::time_point now = now_locked();
  const std::optional<Due> due = due_locked(Upkeep::index, now, settles_waiting_ > 0);
  if (!due) return false;
  // The pause before an earned rebuild is three times the last one's time:
  // past a few seconds once a ray engine's build is part of it. Counted
  // only once close, /health would say ready through the pause and
  // indexing again when it ends, though nothing changed in between.
  if (whole_index_earned_locked()) return true;
  return due->forced && due->when <= now + seconds(DUE_SOON_SECONDS);
}

void CorpusKeeper::set_exact_within(double seconds) {
  std::lock_guard reindex(reindex_mutex_);
  exact_within_seconds_ = seconds;
  reindex_wake_.notify_all();
}

void CorpusKeeper::_set_clock(std::function<Clock::time_point()> now) {
  std::lock_guard reindex(reindex_mutex_);
  clock_ = std::move(now);
  reindex_wake_.notify_all();
}

void CorpusKeeper::_clock_moved() {
  std::lock_guard reindex(reindex_mutex_);
  reindex_wake_.notify_all();
}

std::optional<double> CorpusKeeper::_whole_rebuild_due_in() {
  std::lock_guard reindex(reindex_mutex_);
  const std::optional<Clock::time_point> due = exact_due_locked(Upkeep::index);
  if (!due) return std::nullopt;
  return std::chrono::duration<double>(*due - now_locked()).count();
}

std::optional<double> CorpusKeeper::_graph_update_due_in() {
  std::lock_guard reindex(reindex_mutex_);
  const Clock::time_point now = now_locked();
  const std::optional<Due> due = due_locked(Upkeep::graph, now, false);
  if (!due) return std::nullopt;
  return std::chrono::duration<double>(due->when - now).count();
}

void CorpusKeeper::schedule_reindex_locked() {
  last_change_ = now_locked();
  if (!reindex_thread_.joinable() && !shutting_down_) {
    reindex_thread_ = start_thread("zirn-reindex", [this] { reindex_loop(); });
  }
  reindex_wake_.notify_all();
}

void CorpusKeeper::reindex_loop() {
  std::unique_lock lock(reindex_mutex_);
  while (!shutting_down_) {
    const Clock::time_point now = now_locked();
    const bool exact = settles_waiting_ > 0;
    std::optional<Upkeep> due_now;
    bool forced = false;
    std::optional<Clock::time_point> next;
    for (Upkeep kind : {Upkeep::index, Upkeep::graph}) {
      const std::optional<Due> due = due_locked(kind, now, exact);
      if (!due) continue;
      if (due->when <= now) {
        due_now = kind;
        forced = due->forced;
        break;
      }
      if (!next || due->when < *next) next = due->when;
    }
    if (!due_now) {
      if (next) {
        reindex_wake_.wait_for(lock, *next - now);  // a test's clock need not be steady_clock's
      } else {
        reindex_wake_.wait(lock);
      }
      continue;
    }
    if (*due_now == Upkeep::index && !forced && !index_upkeep_.last_failed && !whole_index_earned_locked()) {
      // The incremental index serves until enough has changed to pay for a rebuild.
      index_upkeep_.deferred = change_seq_;
      reindex_done_.notify_all();
      continue;
    }
    lock.unlock();
    const Stopwatch stopwatch;
    const bool done = run_reindex(*due_now, forced);
    lock.lock();
    if (done) {
      const double most = *due_now == Upkeep::graph ? GRAPH_MAX_QUIET_SECONDS : MAX_QUIET_SECONDS;
      upkeep(*due_now).quiet_seconds = std::min(stopwatch.elapsed_seconds() * QUIET_PER_REBUILD_SECOND, most);
    }
  }
}

bool CorpusKeeper::run_reindex(Upkeep kind, bool exact) {
  std::unique_lock lock(index_mutex_);
  wait_for_background_locked(lock);
  if (reindex_cancel_) return false;  // a full re-index waits, or shutdown
  {
    std::lock_guard reindex(reindex_mutex_);
    if (!upkeep(kind).pending(change_seq_, exact || settles_waiting_ > 0)) return true;  // covered meanwhile
  }
  // A whole rebuild is work in progress for building() (the graph's
  // upkeep is: its changes are pending until it is done).
  struct Running {
    std::atomic<bool>& flag;
    ~Running() { flag = false; }
  } running{whole_rebuild_running_};
  whole_rebuild_running_ = kind == Upkeep::index;
  try {
    // Long steps that poll engine::build_cancelled() give way as well.
    const engine::CancelScope cancel_scope(&reindex_cancel_);
    std::uint64_t seq = 0;
    if (kind == Upkeep::index) {
      const std::uint64_t index_seq = rebuild_index_locked(FullIndex{&reindex_cancel_, true, false});
      // The graph is held between whole rebuilds (see prepare_graph); one
      // brings it up to date exactly, and its cost counts in what the
      // rebuild must earn. The index is covered once both are done, so
      // that await_upkeep waits for both.
      kind = Upkeep::graph;
      CpuAccount graph_cpu;
      const Stopwatch graph_time;
      try {
        const CpuScope counted(&graph_cpu);
        rebuild_graph_locked(&reindex_cancel_, seq, true);
      } catch (...) {
        whole_rebuild_running_ = false;
        record_covered(Upkeep::index, index_seq);
        throw;
      }
      add_whole_index_cost(graph_cpu.seconds(), graph_time.elapsed_seconds());
      // Done before a settle waiting for it learns so: building() is then false.
      whole_rebuild_running_ = false;
      record_covered(Upkeep::index, index_seq);
    } else {
      rebuild_graph_locked(&reindex_cancel_, seq, exact);
    }
    record_covered(kind, seq);
    return true;
  } catch (const engine::BuildCancelled&) {
    return false;
  } catch (const std::exception& error) {
    console_line(std::string("  Background re-index failed: ") + error.what());
    set_index_error(std::string(error.what()));
  } catch (...) {
    console_line("  Background re-index failed: unknown error");
    set_index_error(std::string("unknown error"));
  }
  // Not retried until the next change; the incremental index serves meanwhile.
  record_failed(kind);
  return false;
}

void CorpusKeeper::record_covered(Upkeep kind, std::uint64_t seq) {
  std::lock_guard reindex(reindex_mutex_);
  UpkeepState& state = upkeep(kind);
  if (kind == Upkeep::index && seq >= state.covered) {
    // Changes after the whole index's snapshot are not in it: the next
    // bound counts from then.
    if (seq >= change_seq_) {
      unbuilt_since_.reset();
    } else {
      unbuilt_since_ = index_snapshot_time_;
    }
  }
  state.covered = std::max(state.covered, seq);
  state.last_failed = false;
  if (!index_upkeep_.last_failed && !graph_upkeep_.last_failed) set_index_error(std::nullopt);
  reindex_done_.notify_all();
}

void CorpusKeeper::record_failed(Upkeep kind) {
  std::lock_guard reindex(reindex_mutex_);
  UpkeepState& state = upkeep(kind);
  state.failed = change_seq_;
  state.last_failed = true;
  reindex_done_.notify_all();
}

void CorpusKeeper::settle_index() {
  std::unique_lock lock(reindex_mutex_);
  const std::uint64_t target = change_seq_;
  auto caught_up = [&](const UpkeepState& state) { return std::max(state.covered, state.failed) >= target; };
  // Counted, not flagged: a change right after the last settle returned
  // must wait for its quiet period again.
  ++settles_waiting_;
  while (!shutting_down_ && !(caught_up(index_upkeep_) && caught_up(graph_upkeep_))) {
    reindex_wake_.notify_all();
    reindex_done_.wait(lock);
  }
  --settles_waiting_;
}

void CorpusKeeper::await_upkeep() {
  std::unique_lock lock(reindex_mutex_);
  const std::uint64_t target = change_seq_;
  reindex_done_.wait(lock, [&] {
    return shutting_down_ || (!index_upkeep_.pending(target) && !graph_upkeep_.pending(target));
  });
}

void CorpusKeeper::set_min_reindex_quiet(double seconds) {
  std::lock_guard reindex(reindex_mutex_);
  min_quiet_seconds_ = seconds;
  reindex_wake_.notify_all();
}

void CorpusKeeper::stop_reindexer() {
  {
    std::lock_guard reindex(reindex_mutex_);
    shutting_down_ = true;
    reindex_cancel_ = true;
  }
  reindex_wake_.notify_all();
  reindex_done_.notify_all();
  if (reindex_thread_.joinable()) reindex_thread_.join();
}

}  // namespace zirn
