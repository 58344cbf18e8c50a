#pragma once
// AnswerForge: written, cited answers from search results through one LLM
// backend, in three modes:
//  - generate_answer: one model call over the top results (single pass);
//  - generate_exhaustive: every result in batches with a running summary,
//    plus one call for the keyword-only hits;
//  - generate_comprehensive: the exhaustive answer as research notes, an
//    outline, then one call per section (in parallel on SECTION_POOL(), or
//    one after another and streamed when the caller passes on_token).
// Each returns the answer, the labels of the sources it cites ("path" or
// "path:line") and, for the multi-call modes, statistics.
//
// A backend with a fixed context window (the built-in model) gets requests
// that fit: generate_answer drops the lowest-ranked blocks (keyword-only hits
// first, then results from the end) until the prompt and the reply budget
// fit the window, counted by the model's own tokenizer. Other backends get
// every block. (A mend: such requests used to fail with "Requested tokens
// exceed context window".)
//
// Model failures are not exceptions: a reply whose text begins "Error: " is
// an ordinary reply, except where noted (an error outline fails the outline,
// an error section ends in a failure note and makes the comprehensive answer
// "comprehensive_incomplete", an error in a batch before the last or in the
// keyword call keeps the summary so far).
//
// Thread-safety: any number of generation calls may run at once on one forge.
// configure() swaps the backend as one snapshot; a call in flight keeps the
// backend it started with. Every callback runs on the caller's thread.
// Exceptions thrown by a callback or by a backend reach the caller.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "llm/answer_source.h"
#include "llm/backend_selection.h"
#include "llm/llm_backend.h"

namespace zirn {

// An answer and the labels of the sources it cites. `stats` is the
// AnswerStats map of the multi-call modes (an empty object when nothing was
// done, and always empty for generate_answer).
struct ForgeAnswer {
  std::string text;
  std::vector<std::string> sources_cited;
  Json stats = Json::object();
};

struct ExhaustiveOptions {
  int batch_size = 10;  // results per model call before the provider floor; must be >= 1
  // After each batch call: 1-based batch number, total batches, summary so far.
  std::function<void(int batch, int total, const std::string& summary)> on_batch;
  std::vector<AnswerSource> keyword_results;  // keyword-only hits, in order
  std::string extra_system;                   // project instructions; empty = none
  // Polled before each batch and before the keyword call; true stops the work.
  std::function<bool()> cancelled;
};

struct ComprehensiveOptions : ExhaustiveOptions {
  // Parallel way: after each collected section (completion order).
  std::function<void(int section, int total, const std::string& title, const std::string& text)> on_section;
  // Once the outline is read, with the number of section titles.
  std::function<void(int sections)> on_phase2;
  // When given, sections are written one after another and streamed: first
  // the heading "## <title>\n\n", then every piece.
  std::function<void(int section, int total, const std::string& title, std::string_view piece)> on_token;
};

class AnswerForge {
 public:
  AnswerForge() = default;

  bool configured() const;
  // The provider exactly as last given to configure() (nullopt for automatic).
  std::optional<std::string> provider() const;
  // The model given to configure(), else the backend's own model.
  std::optional<std::string> model() const;
  // The backend in use (nullptr when unconfigured): a snapshot that stays
  // valid however often the forge is reconfigured.
  std::shared_ptr<LLMBackend> llm() const;

  // Makes a backend through get_llm and swaps it in. On failure, throws what
  // get_llm throws and keeps the previous backend, provider and model.
  void configure(std::optional<std::string> provider, std::optional<std::string> model = std::nullopt,
                 const LLMOptions& options = {});
  // Drops the backend, provider and model: unconfigured, as a new forge.
  void reset();
  // Test seam: installs a ready backend as if configure() had made it.
  void configure_with_backend_for_testing(std::shared_ptr<LLMBackend> backend,
                                          std::optional<std::string> provider);

  // One model call over `results` ([1], [2], ...) and `keyword_results`
  // ([K1], ...). `confidence` selects the modifier; `cmd_context` (recent
  // terminal commands) and `extra_system` (project instructions) are used
  // when not empty. `stats` stays empty.
  ForgeAnswer generate_answer(const std::string& query, const std::vector<AnswerSource>& results,
                              const std::string& confidence, const std::string& cmd_context = {},
                              const std::vector<AnswerSource>& keyword_results = {},
                              const std::string& extra_system = {}) const;

  // Throws std::invalid_argument when options.batch_size < 1 (before any work).
  ForgeAnswer generate_exhaustive(const std::string& query, const std::vector<AnswerSource>& results,
                                  const ExhaustiveOptions& options = {}) const;

  // Throws std::invalid_argument when options.batch_size < 1 (before any work).
  ForgeAnswer generate_comprehensive(const std::string& query, const std::vector<AnswerSource>& results,
                                     const ComprehensiveOptions& options = {}) const;

  // Section titles of an outline reply: one per line of 3 to 200 characters
  // once a list number and then a bullet are removed.
  static std::vector<std::string> _parse_outline(std::string_view text);

 private:
  // One consistent view of the configuration, swapped whole.
  struct State {
    std::shared_ptr<LLMBackend> llm;
    std::optional<std::string> provider;
    std::optional<std::string> model;
  };
  std::shared_ptr<const State> snapshot() const;

  static ForgeAnswer single_pass(LLMBackend& llm, const std::string& query, const std::vector<AnswerSource>& results,
                                 const std::string& confidence, const std::string& cmd_context,
                                 const std::vector<AnswerSource>& keyword_results, const std::string& extra_system);
  static ForgeAnswer exhaustive(const State& state, const std::string& query,
                                const std::vector<AnswerSource>& results, const ExhaustiveOptions& options);

  mutable std::mutex mutex_;
  std::shared_ptr<const State> state_;  // GUARDED_BY(mutex_); null until configured
};

}  // namespace zirn
