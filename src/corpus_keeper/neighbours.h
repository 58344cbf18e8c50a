#pragma once
// What the corpus keeper needs from its neighbours, behind small interfaces
// that their owners implement and attach after construction.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "corpus_keeper/types.h"
#include "engine/engine.h"

namespace zirn {

class Database;

// One committed change of a stored chunk.
struct ChunkChange {
  std::string doc_id;
  std::optional<std::string> old_text;  // the text the core index held for it, when it held one
  std::optional<std::string> new_text;  // absent: removed
};

// The term widener's co-occurrence graph, rebuilt after corpus changes.
class TermGraphBuilder {
 public:
  // Runs `step` through the keeper's connection holding its write lock, no
  // transaction open.
  using WriteStep = std::function<void(Database& db)>;
  using WriteTurn = std::function<void(const WriteStep& step)>;
  // Writes a prepared graph, taking the keeper's write lock through `turn`
  // once per transaction: short transactions let changes go on meanwhile.
  using GraphWriter = std::function<void(const WriteTurn& turn)>;

  virtual ~TermGraphBuilder() = default;
  // The changes of chunks, right after their commit, under the keeper's
  // write lock, in commit order: must be cheap. A builder may keep them to
  // bring the graph up to date at a cost that follows the change.
  virtual void record_changes(std::vector<ChunkChange> changes) { (void)changes; }
  // Under the keeper's write lock, once the read snapshot that the next
  // prepare_graph reads has begun: it holds the changes recorded so far.
  virtual void pin_changes() {}
  // The recorded changes no longer tell how the stored chunks changed (a
  // whole re-index after a reset, a restore, a failure): the next
  // prepare_graph reads the whole corpus.
  virtual void drop_counts() {}
  // At a clean stop (no upkeep runs): keeps what the builder needs to go on
  // from the stored graph after the next start; `graph_mark` names that
  // graph (the change total it covers).
  virtual void save_counts(std::int64_t graph_mark) { (void)graph_mark; }
  // At attach: true when what save_counts kept for the graph marked
  // `graph_mark` is taken up, changes from now on included; the builder
  // then checks it against the chunks it reads and counts them otherwise.
  virtual bool resume_counts(std::int64_t graph_mark) {
    (void)graph_mark;
    return false;
  }
  // Reads every chunk text through `db` and rewrites the graph; with `merge`
  // the edges of earlier builds survive. Called with the keeper's write
  // mutex held and no transaction open: it may open its own
  // (zirn::Transaction) on `db`, and must not call back into the keeper.
  // Failures propagate to the keeper, which reports them.
  virtual void build_from_corpus(Database& db, bool merge) = 0;
  // The same in two steps, so that the long one holds no lock of the keeper
  // (read_db reads inside a transaction the keeper began, see pin_changes):
  // reads every chunk text through `read_db` (a read-only connection, on the
  // keeper's re-indexing thread) and builds the graph, then returns the step
  // that writes it, which the keeper runs without its write lock, giving it
  // `turn` to take the lock for each transaction. Null: nothing to write.
  // `exact`: the graph must equal a whole build's now; otherwise the
  // builder may leave what only the corpus's size, or a common word's
  // windows moving by a little, moves for the next exact one (the keeper
  // asks for one with every whole rebuild and settle).
  // May throw engine::BuildCancelled once `cancel` is set. The default
  // leaves the whole build to one turn.
  virtual GraphWriter prepare_graph(Database& read_db, bool merge, const std::atomic<bool>* cancel, bool exact) {
    (void)read_db;
    (void)cancel;
    (void)exact;
    return [this, merge](const WriteTurn& turn) {
      turn([this, merge](Database& db) { build_from_corpus(db, merge); });
    };
  }
};

// The ray engine's anchor index, rebuilt after corpus changes.
class RayIndexBuilder {
 public:
  virtual ~RayIndexBuilder() = default;
  // Rebuilds from `corpus` (may skip when the core index is empty).
  // Called under the keeper's index lock, on the caller's thread for a full
  // re-index, else on the keeper's re-indexing thread; must not call back
  // into the keeper.
  virtual void build_index(const engine::CorpusSnapshot& corpus) = 0;
  // The same with the corpus that `read` returns, read once the engine
  // records the batches apply_changes gives it: those given while `read`
  // runs reach what it builds. The default records nothing.
  virtual void build_index_from(const std::function<engine::CorpusSnapshot()>& read) { build_index(read()); }
  // One batch of changes, right after the core index took it (and again
  // when changes made during a whole re-index are replayed), under the
  // keeper's journal lock: must be cheap, following the batch. Replaying a
  // batch it has seen is harmless.
  virtual void apply_changes(const engine::IndexChanges& changes) { (void)changes; }
  // Anchors of the last completed build (0 before the first).
  virtual long long _n_anchors() const = 0;
  // Wall-clock milliseconds of the last completed build (0 before the first).
  virtual double _build_time_ms() const = 0;
};

// The chunker's chunk_file(path, source_name): the records of one file, an
// empty list when it yields no text. Throws std::system_error (or another
// std::exception) when the file can't be read; the keeper then keeps the
// file's stored chunks, and does so too when it gave an empty list for a
// file that can't be opened now.
using ChunkFileFn =
    std::function<std::vector<ChunkRecord>(const std::string& path, const std::string& source_name)>;

}  // namespace zirn
