#include "ranking/ray_core_index.h"

#include "engine/generation.h"

namespace zirn {
namespace {

class EngineCoreIndex final : public CoreIndexView {
 public:
  std::size_t for_each_idf(
      const std::function<void(const std::string&, double)>& visit) const override {
    const std::shared_ptr<const engine::Generation> generation = engine::current_generation();
    std::size_t count = 0;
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

  std::vector<engine::RetrievalHit> retrieve(std::string_view query, int top_k) const override {
    return engine::retrieve(query, top_k);
  }

  std::vector<engine::KeywordHit> keyword_search(std::string_view query,
                                                 int limit) const override {
    return engine::keyword_search(query, limit);
  }
};

}  // namespace

const CoreIndexView& engine_core_index() {
  static const EngineCoreIndex index;
  return index;
}

}  // namespace zirn
