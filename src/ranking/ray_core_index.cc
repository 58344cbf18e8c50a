/*
 * Adapts the process-wide core index to CoreIndexView for the ray engine. Each method reads
 * engine::current_generation once at its start and works on that one generation throughout, so a
 * single call sees one consistent table even if a newer generation is published meanwhile.
 * keyword_evidence runs the query through the stage parsers before scoring, so its words are the
 * ones retrieve would search.
 */
#include "ranking/ray_core_index.h"

#include "engine/fine_score.h"
#include "engine/first_stage.h"
#include "engine/generation.h"
#include "engine/stage_hooks.h"

namespace zirn {
namespace {

class EngineCoreIndex final : public CoreIndexView {
 public:
  std::size_t for_each_idf(
      const std::function<void(const std::string&, double)>& visit) const override {
    const std::shared_ptr<const engine::Generation> generation = engine::current_generation();
    std::size_t count = 0;
    // The returned count equals the number of visits, so 0 means the generation holds no terms.
    generation->for_each_term(
        [&visit, &count](engine::TermId, const std::string& stem, double idf) {
          visit(stem, idf);
          ++count;
        });
    return count;
  }

  std::vector<std::optional<double>> idf_of(const std::vector<std::string>& stems) const override {
    const std::shared_ptr<const engine::Generation> generation = engine::current_generation();
    std::vector<std::optional<double>> values;
    values.reserve(stems.size());
    for (const std::string& stem : stems) values.push_back(generation->idf_of(stem));
    return values;
  }

  std::vector<std::string> tokenize(std::string_view text) const override {
    return engine::_tokenize(text);
  }

  bool is_stop(std::string_view token) const override {
    return engine::STOP().count(std::string(token)) > 0;
  }

  std::vector<engine::RetrievalHit> retrieve(std::string_view query, int top_k, std::string_view widening,
                                             std::size_t* matched) const override {
    return engine::retrieve(query, top_k, false, nullptr, widening, matched);
  }

  // The query parsed by the stages as retrieve parses it, then the first
  // stage's BM25 of each document for the query's own terms.
  KeywordEvidence keyword_evidence(std::string_view query,
                                   const std::vector<std::string>& doc_ids) const override {
    const std::shared_ptr<const engine::Generation> gen = engine::current_generation();
    const std::shared_ptr<const engine::StageRegistry> stages = engine::stage_registry();
    engine::QueryContext ctx{*gen, query, std::string(query), {}, {}, {}};
    // Either parser may be absent; when present, each can rewrite ctx.search_text, and both tokens
    // and plan are built from the rewritten text.
    if (stages->negation.parse) stages->negation.parse(ctx);
    if (stages->grammar.parse) stages->grammar.parse(ctx);
    KeywordEvidence out;
    out.tokens = engine::_tokenize(ctx.search_text);
    out.bm25.assign(doc_ids.size(), 0.0);
    // The evidence always has one bm25 entry per asked id; an unindexed generation or an empty
    // request leaves them all 0.
    if (!gen->indexed || doc_ids.empty()) return out;
    const engine::QueryPlan plan = engine::plan_query(*gen, out.tokens, ctx.search_text);
    std::vector<engine::DocIndex> docs;
    std::vector<std::size_t> asked;  // position in doc_ids of each of docs
    for (std::size_t at = 0; at < doc_ids.size(); ++at) {
      // Ids the generation does not hold are skipped and keep their 0; asked records where each
      // remaining one sits in doc_ids.
      if (const std::optional<engine::DocIndex> doc = gen->doc_index(doc_ids[at])) {
        docs.push_back(*doc);
        asked.push_back(at);
      }
    }
    const std::span<const engine::QueryTerm> own(plan.terms.data(), plan.own_terms);
    // The scores come in the order of `docs`, those no longer live left out.
    std::size_t idx = 0;
    for (const engine::Candidate& scored : engine::score_documents(*gen, own, docs)) {
      while (idx < docs.size() && docs[idx] != scored.doc) ++idx;
      if (idx == docs.size()) break;
      out.bm25[asked[idx++]] = scored.bm25;
    }
    return out;
  }
};

}  // namespace

const CoreIndexView& engine_core_index() {
  // A function-local static, created once on first call even when several threads call at once.
  static const EngineCoreIndex index;
  return index;
}

}  // namespace zirn
