#pragma once
// What the corpus keeper needs from its neighbours, behind small interfaces
// that their owners implement and attach after construction.

#include <functional>
#include <string>
#include <vector>

#include "corpus_keeper/types.h"
#include "engine/engine.h"

namespace zirn {

class Database;

// The term widener's co-occurrence graph, rebuilt after every corpus change.
class TermGraphBuilder {
 public:
  virtual ~TermGraphBuilder() = default;
  // Reads every chunk text through `db` and rewrites the graph; with `merge`
  // the edges of earlier builds survive. Called on the re-indexing thread
  // with the keeper's write mutex held and no transaction open: it may open
  // its own (zirn::Transaction) on `db`, and must not call back into the
  // keeper. Failures propagate to the keeper, which reports them.
  virtual void build_from_corpus(Database& db, bool merge) = 0;
};

// The ray engine's anchor index, rebuilt after every corpus change.
class RayIndexBuilder {
 public:
  virtual ~RayIndexBuilder() = default;
  // Rebuilds from `corpus` (may skip when the core index is empty).
  // Called under the keeper's index lock; must not call back into the keeper.
  virtual void build_index(const engine::CorpusSnapshot& corpus) = 0;
  // Anchors of the last completed build (0 before the first).
  virtual long long _n_anchors() const = 0;
  // Wall-clock milliseconds of the last completed build (0 before the first).
  virtual double _build_time_ms() const = 0;
};

// The chunker's chunk_file(path, source_name): the records of one file, an
// empty list when it yields no text. Throws std::system_error (or another
// std::exception) when the file can't be read; the keeper then keeps the
// file's stored chunks.
using ChunkFileFn =
    std::function<std::vector<ChunkRecord>(const std::string& path, const std::string& source_name)>;

}  // namespace zirn
