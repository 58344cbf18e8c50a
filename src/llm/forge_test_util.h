#pragma once
// Helpers for the answer forge's tests: results and a forge wired to a
// scripted backend.

#include <memory>
#include <string>
#include <vector>

#include "llm/answer_forge.h"
#include "support/fake_llm_backend.h"

namespace zirn::testing {

inline AnswerSource result(std::string source, std::string text = "chunk text", double score = 0.5,
                           std::optional<std::int64_t> line = std::nullopt) {
  AnswerSource out;
  out.source = std::move(source);
  out.text = std::move(text);
  out.score = score;
  out.line = line;
  out.label = "semantic";
  return out;
}

inline AnswerSource keyword_hit(std::string source, std::vector<std::string> terms, std::string text = "kw text") {
  AnswerSource out;
  out.source = std::move(source);
  out.text = std::move(text);
  out.matched_terms = std::move(terms);
  out.label = "keyword";
  return out;
}

// `count` results named doc0.md, doc1.md, ...
inline std::vector<AnswerSource> results(std::size_t count, const std::string& suffix = ".md") {
  std::vector<AnswerSource> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(result("doc" + std::to_string(i) + suffix));
  return out;
}

// A text of `words` words with the given citation markers at its end.
inline std::string words(std::size_t count, const std::string& tail = "") {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += (i ? " w" : "w");
  return tail.empty() ? out : out + " " + tail;
}

struct ScriptedForge {
  std::shared_ptr<ScriptedBackend> backend;
  AnswerForge forge;

  explicit ScriptedForge(std::optional<std::string> provider = "local") {
    backend = std::make_shared<ScriptedBackend>(provider.value_or("local"));
    forge.configure_with_backend_for_testing(backend, provider);
  }
};

}  // namespace zirn::testing
