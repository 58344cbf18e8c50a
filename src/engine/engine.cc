// The process-wide index state: the published generation, the writers'
// lock and the log of changes that arrive while a build runs.

#include "engine/engine.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/builder.h"
#include "engine/generation.h"
#include "engine/incremental.h"
#include "engine/parallel.h"
#include "engine/retrieval.h"
#include "engine/stage_hooks.h"

namespace zirn::engine {

namespace {

thread_local const BuildControl* thread_build = nullptr;

class IndexState {
 public:
  IndexState() : current_(std::make_shared<const Generation>()) {}

  std::shared_ptr<const Generation> current() {
    std::lock_guard<std::mutex> lock(publish_mutex_);
    return current_;
  }

  void index(CorpusSnapshot corpus, const std::atomic<bool>* cancel) {
    std::unique_lock<std::mutex> build_lock(build_mutex_);
    build_and_publish(std::move(corpus), cancel);
  }

  bool update(IndexChanges changes) {
    BuildScope not_a_build(nullptr);  // a change is never cancelled
    std::lock_guard<std::mutex> lock(write_mutex_);
    std::shared_ptr<const Generation> from = current();
    bool whole = false;
    // A build running replays the batch later; else a whole build may take its documents.
    std::shared_ptr<const Generation> next = apply(*from, changes, *stage_registry(), &whole, !building_);
    // Recorded even when it changes nothing here: the build may hold a
    // document the current generation doesn't.
    if (building_) pending_.push_back(std::move(changes));
    publish_locked(next);
    return whole;
  }

  void reset() {
    std::lock_guard<std::mutex> lock(write_mutex_);
    if (building_) {
      reset_during_build_ = true;
      pending_.clear();
    }
    publish_locked(std::make_shared<const Generation>());
  }

  static bool cancelled(const BuildControl& build) {
    return build.cancel != nullptr && build.cancel->load(std::memory_order_relaxed);
  }

  std::atomic<int> search_depth{0};

 private:
  // Builds `corpus` aside, then publishes it with the changes that arrived
  // meanwhile replayed onto it; a reset meanwhile drops it. Throws
  // BuildCancelled, publishing nothing, when `cancel` is set before the end.
  // REQUIRES: build_mutex_ held.
  void build_and_publish(CorpusSnapshot corpus, const std::atomic<bool>* cancel) {
    {
      std::lock_guard<std::mutex> lock(write_mutex_);
      building_ = true;
      reset_during_build_ = false;
      pending_.clear();
    }
    const BuildControl control{cancel};
    BuildScope scope(&control);
    std::shared_ptr<Generation> gen;
    try {
      // Documents the current generation holds unchanged keep their tokens.
      gen = build_generation(std::move(corpus), current().get());
      if (cancelled(control)) throw BuildCancelled();
      run_build_stages(*stage_registry(), *gen);
      if (cancelled(control)) throw BuildCancelled();
    } catch (...) {
      std::lock_guard<std::mutex> lock(write_mutex_);
      building_ = false;
      pending_.clear();
      throw;
    }
    std::lock_guard<std::mutex> lock(write_mutex_);
    building_ = false;
    std::vector<IndexChanges> pending = std::move(pending_);
    pending_.clear();
    // A reset after the build began empties the index for good: the
    // build's corpus is older than that reset.
    if (reset_during_build_) return;
    BuildScope replay(nullptr);  // the build is done: replaying is not cancelled
    std::shared_ptr<const StageRegistry> stages = stage_registry();
    std::shared_ptr<const Generation> next = gen;
    for (IndexChanges& change : pending)
      if (std::shared_ptr<const Generation> changed = apply(*next, change, *stages)) next = std::move(changed);
    publish_locked(next);
  }

  // The generation after one batch; null when nothing changes. `whole`,
  // when given, learns whether it was built whole; with `consume` a whole
  // build takes the batch's added documents (their texts are not copied).
  static std::shared_ptr<const Generation> apply(const Generation& from, IndexChanges& changes,
                                                 const StageRegistry& stages, bool* whole = nullptr,
                                                 bool consume = false) {
    if (!changes_anything(from, changes)) return nullptr;
    if (from.indexed && changes.added.size() < from.N()) return with_changes(from, changes, stages);
    // The batch outweighs the corpus: building whole costs about as much.
    if (whole != nullptr) *whole = true;
    auto gen = build_generation(merged_corpus(from, changes, consume), from.indexed ? &from : nullptr);
    run_build_stages(stages, *gen);
    return gen;
  }

  // The documents after `changes`, in the order the incremental road leaves
  // them: the live ones neither removed nor replaced, then the added ones
  // (an id added twice stands where it was added last).
  static CorpusSnapshot merged_corpus(const Generation& from, IndexChanges& changes, bool consume) {
    std::vector<std::uint8_t> last(changes.added.size(), 0);
    CorpusSnapshot corpus;
    {
      // Keys view the added ids: gone before any of them moves.
      std::unordered_map<std::string_view, std::size_t> last_add;
      for (std::size_t i = 0; i < changes.added.size(); ++i) last_add[changes.added[i].doc_id] = i;
      for (const auto& [doc_id, i] : last_add) last[i] = 1;
      std::unordered_set<std::string_view> gone(changes.removed.begin(), changes.removed.end());
      if (from.indexed) {
        for (SnapshotDoc& doc : live_documents(from))
          if (!gone.contains(doc.doc_id) && !last_add.contains(doc.doc_id)) corpus.push_back(std::move(doc));
      }
    }
    for (std::size_t i = 0; i < changes.added.size(); ++i) {
      if (!last[i]) continue;
      if (consume) {
        corpus.push_back(std::move(changes.added[i]));
      } else {
        corpus.push_back(changes.added[i]);
      }
    }
    if (consume) CorpusSnapshot().swap(changes.added);
    return corpus;
  }

  static bool changes_anything(const Generation& from, const IndexChanges& changes) {
    if (!changes.added.empty()) return true;
    return std::any_of(changes.removed.begin(), changes.removed.end(),
                       [&from](const std::string& doc_id) { return from.doc_index(doc_id).has_value(); });
  }

  // REQUIRES: write_mutex_ held.
  void publish_locked(std::shared_ptr<const Generation> next) {
    if (!next) return;
    // Not yet shared with any reader: numbering it is the last write.
    auto numbered = std::const_pointer_cast<Generation>(next);
    std::lock_guard<std::mutex> lock(publish_mutex_);
    numbered->number = ++last_number_;
    current_ = std::move(next);
  }

  std::mutex build_mutex_;    // one whole build at a time
  std::mutex write_mutex_;    // serialises every change of the published state
  std::mutex publish_mutex_;  // guards current_ and last_number_ (held briefly)
  std::shared_ptr<const Generation> current_;  // GUARDED_BY(publish_mutex_)
  std::uint64_t last_number_ = 0;              // GUARDED_BY(publish_mutex_)
  bool building_ = false;                      // GUARDED_BY(write_mutex_)
  bool reset_during_build_ = false;            // GUARDED_BY(write_mutex_)
  std::vector<IndexChanges> pending_;          // GUARDED_BY(write_mutex_)
};

IndexState& state() {
  static IndexState instance;
  return instance;
}

IndexChanges one_add(std::string_view doc_id, std::string_view text, std::string_view title) {
  IndexChanges changes;
  changes.added.push_back({std::string(doc_id), std::string(title), std::string(text)});
  return changes;
}

}  // namespace

void index_corpus(const CorpusSnapshot& corpus, const std::atomic<bool>* cancel) { state().index(corpus, cancel); }
void index_corpus(CorpusSnapshot&& corpus, const std::atomic<bool>* cancel) {
  state().index(std::move(corpus), cancel);
}

void add_to_index(std::string_view doc_id, std::string_view text, std::string_view title) {
  state().update(one_add(doc_id, text, title));
}

void remove_from_index(std::string_view doc_id) {
  IndexChanges changes;
  changes.removed.emplace_back(doc_id);
  state().update(std::move(changes));
}

bool update_index(IndexChanges changes) { return state().update(std::move(changes)); }

std::size_t changes_since_build() { return current_generation()->changes_since_build; }

IndexDebt index_debt() {
  std::shared_ptr<const Generation> gen = current_generation();
  IndexDebt debt;
  debt.live_documents = gen->N();
  debt.live_length = gen->live_length;
  debt.dead_documents = gen->doc_count() - gen->N();
  debt.dead_length = gen->dead_length;
  debt.appended_documents = gen->doc_count() - std::min(gen->built_doc_count, gen->doc_count());
  return debt;
}

bool build_cancelled() {
  const BuildControl* build = thread_build;
  return build != nullptr && IndexState::cancelled(*build);
}

const BuildControl* current_build() { return thread_build; }

BuildScope::BuildScope(const BuildControl* build) : previous_(thread_build) { thread_build = build; }

BuildScope::~BuildScope() { thread_build = previous_; }

CancelScope::CancelScope(const std::atomic<bool>* cancel) : control_{cancel}, previous_(thread_build) {
  thread_build = &control_;
}

CancelScope::~CancelScope() { thread_build = previous_; }

void reset_index() { state().reset(); }

std::shared_ptr<const Generation> current_generation() { return state().current(); }

bool _indexed() { return current_generation()->indexed; }

std::size_t N() { return current_generation()->N(); }

std::string get_doc_title(std::string_view doc_id) {
  std::shared_ptr<const Generation> gen = current_generation();
  std::optional<DocIndex> doc = gen->doc_index(doc_id);
  return doc ? gen->doc_titles[*doc] : std::string();
}

std::string get_doc_title(std::string_view doc_id, const DocRef& ref) {
  std::shared_ptr<const Generation> gen = current_generation();
  if (ref.generation != 0 && ref.generation == gen->number && ref.index < gen->doc_count() &&
      gen->doc_ids[ref.index] == doc_id)
    return gen->doc_titles[ref.index];
  std::optional<DocIndex> doc = gen->doc_index(doc_id);
  return doc ? gen->doc_titles[*doc] : std::string();
}

void set_search_depth(int depth) { state().search_depth.store(std::max(depth, 0)); }

int get_search_depth() { return state().search_depth.load(); }

int _effective_search_depth() {
  return static_cast<int>(effective_search_depth(current_generation()->N(), get_search_depth()));
}

}  // namespace zirn::engine
