/*
 * Caches core-index retrievals under a key built from the pool, an optional store version, the
 * text and the widening. Each key is valid only under a stamp made of the generation, the search
 * depth and the stage registry. get stamps the state, looks up under the mutex and computes
 * outside it on a miss. It inserts only if the stamp still holds, then trims the least recently
 * used entry. recent_ keeps entries newest first, and where_ maps each key to its list node.
 */
#include "server/retrieval_cache.h"

#include "engine/engine.h"
#include "engine/generation.h"
#include "engine/stage_hooks.h"

namespace zirn {

// A zero capacity becomes 1, so an insertion is never evicted at once.
RetrievalCache::RetrievalCache(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

bool RetrievalCache::Stamp::same_as(const Stamp& other) const {
  // Owner comparison: an expired registry never equals a newer one.
  return generation == other.generation && depth == other.depth && !stages.owner_before(other.stages) &&
         !other.stages.owner_before(stages);
}

RetrievalCache::Stamp RetrievalCache::current_stamp() {
  return Stamp{engine::current_generation()->number, engine::get_search_depth(), engine::stage_registry()};
}

std::string RetrievalCache::key_of(std::string_view text, std::string_view widening, int pool,
                                  std::optional<std::uint64_t> store_version) {
  std::string key = std::to_string(pool);
  // Entries of an older version are never asked for again: they age out.
  if (store_version) key += "@" + std::to_string(*store_version);
  key += '\n';
  // The length prefix keeps text and widening apart: pool 10 with "apple" and "orchard" gives
  // "10\n5\nappleorchard", while "apple orchard" with no widening gives "10\n13\napple orchard".
  key += std::to_string(text.size());
  key += '\n';
  key += text;
  key += widening;
  return key;
}

// An equal stamp is kept, and one with an older generation is refused. Any other stamp replaces
// the adopted one and empties both containers, including a same-generation stamp with a different
// depth or stage set.
bool RetrievalCache::adopt_locked(const Stamp& stamp) {
  if (stamp_.same_as(stamp)) return true;
  if (stamp.generation < stamp_.generation) return false;
  stamp_ = stamp;
  recent_.clear();
  where_.clear();
  return true;
}

RetrievalCache::Retrieval RetrievalCache::get(std::string_view text, int pool,
                                              const std::function<Retrieval()>& compute, std::string_view widening,
                                              std::optional<std::uint64_t> store_version) {
  // Stamped before computing: a state published meanwhile only makes the
  // new entry unreachable, never wrongly reused.
  const Stamp stamp = current_stamp();
  std::string key = key_of(text, widening, pool, store_version);
  bool current = false;
  std::shared_ptr<const Retrieval> kept;
  {
    std::lock_guard lock(mutex_);
    current = adopt_locked(stamp);
    // A request stamped before a newer publish neither reads nor later writes.
    auto found = current ? where_.find(key) : where_.end();
    if (found != where_.end()) {
      // splice moves the node without invalidating the iterators held in where_.
      recent_.splice(recent_.begin(), recent_, found->second);
      kept = found->second->second;
    }
  }
  if (kept) return *kept;
  Retrieval computed = compute();
  // A stale stamp's result is returned but never stored.
  if (!current) return computed;
  auto shared = std::make_shared<const Retrieval>(computed);
  std::lock_guard lock(mutex_);
  // The state may have moved on, or another thread may have stored this key while computing; the
  // first insertion wins.
  if (!stamp_.same_as(stamp) || where_.count(key)) return computed;
  recent_.emplace_front(std::move(key), std::move(shared));
  // The map key is copied from the list node, since key was moved into it.
  where_.emplace(recent_.front().first, recent_.begin());
  if (recent_.size() > capacity_) {
    where_.erase(recent_.back().first);
    recent_.pop_back();
  }
  return computed;
}

std::size_t RetrievalCache::size() const {
  std::lock_guard lock(mutex_);
  return recent_.size();
}

}  // namespace zirn
