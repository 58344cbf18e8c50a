// AnswerForge configuration, and AnswerSource from JSON.

#include "llm/answer_forge.h"

#include <limits>

namespace zirn {
namespace {

std::optional<std::string> text_at(const Json& value, const char* key) {
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::int64_t> integer_at(const Json& value, const char* key) {
  auto it = value.find(key);
  if (it == value.end()) return std::nullopt;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number_unsigned()) {
    const std::uint64_t raw = it->get<std::uint64_t>();
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(raw > kMax ? kMax : raw);
  }
  return std::nullopt;
}

}  // namespace

AnswerSource AnswerSource::from_json(const Json& value) {
  AnswerSource out;
  if (!value.is_object()) return out;
  out.chunk_id = text_at(value, "chunk_id");
  out.text = text_at(value, "text");
  out.source = text_at(value, "source");
  out.title = text_at(value, "title");
  out.line = integer_at(value, "line");
  if (auto score = value.find("score"); score != value.end() && score->is_number()) out.score = score->get<double>();
  out.label = text_at(value, "label");
  if (auto terms = value.find("matched_terms"); terms != value.end() && terms->is_array()) {
    std::vector<std::string> list;
    for (const Json& term : *terms) {
      if (term.is_string()) list.push_back(term.get<std::string>());
    }
    out.matched_terms = std::move(list);
  }
  return out;
}

std::shared_ptr<const AnswerForge::State> AnswerForge::snapshot() const {
  std::lock_guard lock(mutex_);
  return state_;
}

bool AnswerForge::configured() const {
  std::shared_ptr<const State> state = snapshot();
  return state && state->llm;
}

std::optional<std::string> AnswerForge::provider() const {
  std::shared_ptr<const State> state = snapshot();
  return state ? state->provider : std::nullopt;
}

std::optional<std::string> AnswerForge::model() const {
  std::shared_ptr<const State> state = snapshot();
  return state ? state->model : std::nullopt;
}

std::shared_ptr<LLMBackend> AnswerForge::llm() const {
  std::shared_ptr<const State> state = snapshot();
  return state ? state->llm : nullptr;
}

void AnswerForge::configure(std::optional<std::string> provider, std::optional<std::string> model,
                            const LLMOptions& options) {
  // Built outside the lock: making a backend may probe the network.
  std::shared_ptr<LLMBackend> backend = get_llm(provider, model, options);
  auto state = std::make_shared<State>();
  state->llm = std::move(backend);
  state->provider = std::move(provider);
  state->model = model && !model->empty() ? *model : state->llm->model();
  std::lock_guard lock(mutex_);
  state_ = std::move(state);
}

void AnswerForge::reset() {
  std::lock_guard lock(mutex_);
  state_.reset();
}

void AnswerForge::configure_with_backend_for_testing(std::shared_ptr<LLMBackend> backend,
                                                     std::optional<std::string> provider) {
  auto state = std::make_shared<State>();
  state->llm = std::move(backend);
  state->provider = std::move(provider);
  if (state->llm) state->model = state->llm->model();
  std::lock_guard lock(mutex_);
  state_ = std::move(state);
}

}  // namespace zirn
