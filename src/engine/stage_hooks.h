#pragma once
// Where the ranking stages (src/ranking) plug into the core index. The
// engine is the lower layer: it knows these hook types only, never a stage.
// Every hook is optional; an unset hook is a no-op.
//
// Build (index_corpus, and the one-document build of add_to_index on an
// unbuilt index), on the new generation after its core tables are complete
// and before it is published, in this order:
//   1. wave.build       -> gen.stages["wave"]
//   2. spatial.build    -> gen.stages["spatial"]   (may read the wave state)
//   3. routing.build    -> gen.stages["wormhole"]  (may read the wave state)
// A builder sees the states of the builders before it in gen.stages.
//
// add_to_index and update_index on a built index: wave.add_documents (or
// add_document per document) returns the wave state with the new documents'
// rows appended, then spatial.add_documents and routing.add_documents take
// the new documents into the states of the last build (when there are
// any). Removals leave every state as it is (removed documents are
// tombstones). The next index_corpus builds them all again.
//
// Builders may run long: they poll build_cancelled() (engine.h) now and then
// and throw BuildCancelled when it is true.
//
// Retrieval (retrieve only; keyword_search is plain BM25), in this order:
//   1. negation.parse   raw query -> ctx.negated_terms, ctx.search_text
//                       without the negated words and phrases (so a negated
//                       phrase never reaches the grammar as a positive one)
//   2. grammar.parse    ctx.search_text -> clean query; keeps its parsed
//                       query (phrases, OR groups, filters) in ctx.state
//   -- the engine tokenises ctx.search_text into ctx.tokens --
//   3. wave.prepare_query   query fingerprint into ctx.state (the spatial
//                       stage reads it)
//   4. grammar.filter   which documents pass the field filters; the engine
//                       applies it inside the first stage, before the search
//                       depth is cut, so a filter never empties a page that
//                       has matches
//   -- the engine runs the BM25 first stage (never narrowed by routing:
//      every document it scores gets its whole score) --
//   5. spatial.widen    extra candidate documents next to the top hits; the
//                       engine keeps those that hold a query term and pass 4
//                       (not asked when the first stage ranked every
//                       document: an extra is one of them, so it cannot
//                       enter where the first stage left it out)
//   -- the engine fine-scores the candidates and takes the best ones --
//   6. wave.rescore     adds the spectral bonus
//   7. grammar.apply    phrase and OR boosts; keeps every hit
//   8. negation.penalize    lowers the scores of hits holding negated terms;
//                       last, so no bonus lifts a penalised hit back
//   -- the engine sorts (score, then document index) and cuts to top_k --
// Hooks 6-8 change each hit's score from that hit alone (its document and
// its score), so the engine may hand them any part of the hits it ranks
// (the best POST_STAGE_DEPTH, and for a top_k past them the tiers after
// those), in several calls, each best first. A
// hook that states its `ceiling` (the most it can make of a score) sees only
// hits whose ceiling can still reach the top_k-th best score; a hook without
// one sees all of them.
//
// Thread-safety: hooks run on any thread, several at once; a hook must not
// keep per-query data anywhere but in the QueryContext. Registration is
// meant for start-up; it is safe at any time (readers take a snapshot).

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/first_stage.h"
#include "engine/generation.h"

namespace zirn::engine {

// Hits that the post-ranking hooks see.
constexpr std::size_t POST_STAGE_DEPTH = 500;

// Per-query data a stage keeps between its hooks (its parsed query, the
// query's spectrum). Stages downcast to their own type.
struct StageQueryState {
  virtual ~StageQueryState() = default;
};

// The stages' per-query states by stage name: a few entries, looked up per
// hit by the ceiling hooks, so a flat list.
class StageStates {
 public:
  // The entry of `name`, made empty when missing.
  std::shared_ptr<StageQueryState>& operator[](std::string_view name) {
    for (auto& [key, value] : entries_)
      if (key == name) return value;
    return entries_.emplace_back(std::string(name), nullptr).second;
  }
  StageQueryState* find(std::string_view name) const {
    for (const auto& [key, value] : entries_)
      if (key == name) return value.get();
    return nullptr;
  }

 private:
  std::vector<std::pair<std::string, std::shared_ptr<StageQueryState>>> entries_;
};

// One retrieval as the hooks see it.
struct QueryContext {
  const Generation& gen;
  std::string_view raw_query;
  std::string search_text;                 // what the engine tokenises
  std::vector<std::string> negated_terms;  // lower-case, as the negation stage found them
  std::vector<std::string> tokens;         // _tokenize(search_text), set before hook 3
  StageStates state;

  // A final state type is checked by its type id alone (cheaper than a
  // dynamic_cast, which the ceiling hooks would pay per hit).
  template <typename T>
  T* get(std::string_view name) const {
    StageQueryState* found = state.find(name);
    if constexpr (std::is_final_v<T>) {
      return found != nullptr && typeid(*found) == typeid(T) ? static_cast<T*>(found) : nullptr;
    } else {
      return dynamic_cast<T*>(found);
    }
  }
};

// A (document index, score) pair; the form the post-ranking hooks work on.
struct ScoredDoc {
  DocIndex doc = 0;
  double score = 0;
};

using StageBuilder = std::function<std::shared_ptr<const StageState>(const Generation& gen)>;
using HitsHook = std::function<void(const QueryContext& ctx, std::vector<ScoredDoc>& hits)>;
using ParseHook = std::function<void(QueryContext& ctx)>;
// The highest score a hits hook can give any hit that scores `score` (>= 0)
// before it; non-decreasing in `score`.
using CeilingHook = std::function<double(const QueryContext& ctx, double score)>;
// The same for each of `hits`, which may read their documents: each score
// replaced by one never below what the hook gives that hit, and at most
// `ceiling` of it.
using HitCeilingsHook = std::function<void(const QueryContext& ctx, std::vector<ScoredDoc>& hits)>;

struct NegationStage {
  ParseHook parse;
  HitsHook penalize;
  CeilingHook ceiling;  // of penalize
};

struct GrammarStage {
  ParseHook parse;
  HitsHook apply;  // boosts only: filtering is `filter`'s
  // The query's field filter; an empty function when it has none.
  std::function<DocFilter(const QueryContext& ctx)> filter;
  CeilingHook ceiling;  // of apply
};

struct WaveStage {
  StageBuilder build;
  // Returns the state for `gen`, which holds the new document `doc`;
  // `previous` is the wave state of the generation before (null: none).
  std::function<std::shared_ptr<const StageState>(const Generation& gen, const StageState* previous, DocIndex doc)>
      add_document;
  ParseHook prepare_query;
  HitsHook rescore;
  // add_document for the documents [first, gen.doc_count()) at once (a
  // batch of update_index); unset: add_document is called for each.
  std::function<std::shared_ptr<const StageState>(const Generation& gen, const StageState* previous, DocIndex first)>
      add_documents;
  CeilingHook ceiling;  // of rescore
  HitCeilingsHook hit_ceilings;  // of rescore, per hit
};

// The state of a stage for `gen`, whose documents [first, gen.doc_count())
// are new (the wave state already holds their rows); `previous` is the
// stage's state in the generation before, never null. Null keeps
// `previous` as it is.
using StageAppender =
    std::function<std::shared_ptr<const StageState>(const Generation& gen, const StageState& previous, DocIndex first)>;

struct SpatialStage {
  StageBuilder build;
  // Extra candidates near the first stage's best hits (given best first).
  std::function<std::vector<DocIndex>(const QueryContext& ctx, std::span<const ScoredDoc> top)> widen;
  StageAppender add_documents;
};

// Block routing's statistics, built with every whole index. The keyword
// scan is exact and is not narrowed by them.
struct RoutingStage {
  StageBuilder build;
  StageAppender add_documents;
};

struct StageRegistry {
  NegationStage negation;
  GrammarStage grammar;
  WaveStage wave;
  SpatialStage spatial;
  RoutingStage routing;
};

// Stage names, the keys of Generation::stages.
inline constexpr std::string_view WAVE_STAGE = "wave";
inline constexpr std::string_view SPATIAL_STAGE = "spatial";
inline constexpr std::string_view ROUTING_STAGE = "wormhole";

// Each call replaces that stage's hooks.
void register_stage(NegationStage stage);
void register_stage(GrammarStage stage);
void register_stage(WaveStage stage);
void register_stage(SpatialStage stage);
void register_stage(RoutingStage stage);
// Drops every hook (tests).
void clear_stages();
// The hooks in force; never null.
std::shared_ptr<const StageRegistry> stage_registry();

// Runs the build hooks on `gen` in the documented order.
void run_build_stages(const StageRegistry& stages, Generation& gen);

}  // namespace zirn::engine
