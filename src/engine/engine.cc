// The process-wide index state: the published generation, the writers'
// lock and the log of changes that arrive while a build runs.

#include "engine/engine.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <variant>

#include "engine/builder.h"
#include "engine/generation.h"
#include "engine/incremental.h"
#include "engine/retrieval.h"
#include "engine/stage_hooks.h"

namespace zirn::engine {
namespace {

struct PendingAdd {
  std::string doc_id, text, title;
};
struct PendingRemove {
  std::string doc_id;
};
using PendingChange = std::variant<PendingAdd, PendingRemove>;

class IndexState {
 public:
  IndexState() : current_(std::make_shared<const Generation>()) {}

  std::shared_ptr<const Generation> current() {
    std::lock_guard<std::mutex> lock(publish_mutex_);
    return current_;
  }

  void index(CorpusSnapshot corpus) {
    std::lock_guard<std::mutex> build_lock(build_mutex_);
    {
      std::lock_guard<std::mutex> lock(write_mutex_);
      building_ = true;
      reset_during_build_ = false;
      pending_.clear();
    }
    std::shared_ptr<Generation> gen;
    try {
      gen = build_generation(std::move(corpus), current().get());
      run_build_stages(*stage_registry(), *gen);
    } catch (...) {
      std::lock_guard<std::mutex> lock(write_mutex_);
      building_ = false;
      pending_.clear();
      throw;
    }
    std::lock_guard<std::mutex> lock(write_mutex_);
    building_ = false;
    std::vector<PendingChange> pending = std::move(pending_);
    pending_.clear();
    // A reset after the build began empties the index for good: the
    // build's corpus is older than that reset.
    if (reset_during_build_) return;
    std::shared_ptr<const StageRegistry> stages = stage_registry();
    std::shared_ptr<const Generation> next = gen;
    for (const PendingChange& change : pending)
      if (std::shared_ptr<const Generation> changed = apply(*next, change, *stages)) next = std::move(changed);
    publish_locked(next);
  }

  void add(std::string_view doc_id, std::string_view text, std::string_view title) {
    std::lock_guard<std::mutex> lock(write_mutex_);
    PendingAdd change{std::string(doc_id), std::string(text), std::string(title)};
    std::shared_ptr<const Generation> next = apply(*current(), change, *stage_registry());
    if (building_) pending_.push_back(std::move(change));
    publish_locked(next);
  }

  void remove(std::string_view doc_id) {
    std::lock_guard<std::mutex> lock(write_mutex_);
    PendingRemove change{std::string(doc_id)};
    if (building_) pending_.push_back(change);
    publish_locked(apply(*current(), change, *stage_registry()));
  }

  void reset() {
    std::lock_guard<std::mutex> lock(write_mutex_);
    if (building_) {
      reset_during_build_ = true;
      pending_.clear();
    }
    publish_locked(std::make_shared<const Generation>());
  }

  std::atomic<int> search_depth{0};

 private:
  // The generation after one change; null when nothing changes.
  static std::shared_ptr<const Generation> apply(const Generation& from, const PendingChange& change,
                                                 const StageRegistry& stages) {
    if (const auto* add = std::get_if<PendingAdd>(&change)) {
      if (from.indexed) return with_document(from, add->doc_id, add->text, add->title, stages);
      auto gen = build_generation(CorpusSnapshot{SnapshotDoc{add->doc_id, add->title, add->text}});
      run_build_stages(stages, *gen);
      return gen;
    }
    return without_document(from, std::get<PendingRemove>(change).doc_id);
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

  std::mutex build_mutex_;    // one index_corpus at a time
  std::mutex write_mutex_;    // serialises every change of the published state
  std::mutex publish_mutex_;  // guards current_ and last_number_ (held briefly)
  std::shared_ptr<const Generation> current_;  // GUARDED_BY(publish_mutex_)
  std::uint64_t last_number_ = 0;              // GUARDED_BY(publish_mutex_)
  bool building_ = false;                      // GUARDED_BY(write_mutex_)
  bool reset_during_build_ = false;            // GUARDED_BY(write_mutex_)
  std::vector<PendingChange> pending_;         // GUARDED_BY(write_mutex_)
};

IndexState& state() {
  static IndexState instance;
  return instance;
}

}  // namespace

void index_corpus(const CorpusSnapshot& corpus) { state().index(corpus); }
void index_corpus(CorpusSnapshot&& corpus) { state().index(std::move(corpus)); }

void add_to_index(std::string_view doc_id, std::string_view text, std::string_view title) {
  state().add(doc_id, text, title);
}

void remove_from_index(std::string_view doc_id) { state().remove(doc_id); }

void reset_index() { state().reset(); }

std::shared_ptr<const Generation> current_generation() { return state().current(); }

bool _indexed() { return current_generation()->indexed; }

std::size_t N() { return current_generation()->N(); }

std::string get_doc_title(std::string_view doc_id) {
  std::shared_ptr<const Generation> gen = current_generation();
  std::optional<DocIndex> doc = gen->doc_index(doc_id);
  return doc ? gen->doc_titles[*doc] : std::string();
}

void set_search_depth(int depth) { state().search_depth.store(std::max(depth, 0)); }

int get_search_depth() { return state().search_depth.load(); }

int _effective_search_depth() {
  return static_cast<int>(effective_search_depth(current_generation()->N(), get_search_depth()));
}

}  // namespace zirn::engine
