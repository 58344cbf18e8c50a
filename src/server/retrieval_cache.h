#pragma once
// Recent retrievals of the core index, reused while the index state they
// came from is in force: the published generation, the search depth and
// the registered ranking stages. Any change of these empties the cache, so
// a reused list is exactly what retrieving again would give.
//
// Thread-safety: all members may be called from any number of threads.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/engine.h"

namespace zirn {

namespace engine {
struct StageRegistry;
}

class RetrievalCache {
 public:
  struct Hit {
    std::string doc_id;
    double score = 0.0;
    engine::DocRef ref;  // where the generation that ranked it holds it
    bool operator==(const Hit&) const = default;
  };
  using Hits = std::vector<Hit>;  // best first
  struct Retrieval {
    Hits hits;
    std::size_t matched = 0;  // the core index's count of matches (engine::retrieve)
  };

  // REQUIRES: capacity > 0 (lists kept; the least recently used goes first).
  explicit RetrievalCache(std::size_t capacity);

  // The retrieval of `text` (widened by `widening`) with `pool` candidates:
  // reused when cached for the state in force, otherwise `compute()`
  // (called without the lock held) and remembered. What `compute` throws
  // propagates and nothing is kept. `store_version`: the store's version
  // (CorpusKeeper::data_version, read before the retrieval) for a text
  // whose field filters read stored rows (which source lists a file, say),
  // which change without the index: reused only at that version.
  Retrieval get(std::string_view text, int pool, const std::function<Retrieval()>& compute,
                std::string_view widening = {}, std::optional<std::uint64_t> store_version = std::nullopt);

  std::size_t size() const;

 private:
  struct Stamp {
    std::uint64_t generation = 0;
    int depth = 0;
    std::weak_ptr<const engine::StageRegistry> stages;
    bool same_as(const Stamp& other) const;
  };
  // Shared, so that a hit is copied out after the lock is released.
  using Entry = std::pair<std::string, std::shared_ptr<const Retrieval>>;

  static Stamp current_stamp();
  static std::string key_of(std::string_view text, std::string_view widening, int pool,
                            std::optional<std::uint64_t> store_version);
  // False when `stamp` is older than the state already adopted.
  bool adopt_locked(const Stamp& stamp);

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  Stamp stamp_;                                                         // GUARDED_BY(mutex_)
  std::list<Entry> recent_;                                             // GUARDED_BY(mutex_), newest first
  std::unordered_map<std::string, std::list<Entry>::iterator> where_;  // GUARDED_BY(mutex_)
};

}  // namespace zirn
