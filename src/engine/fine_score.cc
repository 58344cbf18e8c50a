#include "engine/fine_score.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "common/text.h"
#include "engine/bm25.h"
#include "engine/varint.h"

namespace zirn::engine {
namespace {

// Query-term occurrences per document token at which density is full.
constexpr double DENSITY_FULL = 0.1;
// Shortest name without extension that counts as part of a title.
constexpr std::size_t MIN_NAME_STEM = 3;

std::string_view last_component(std::string_view path) {
  std::size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view without_extension(std::string_view name) {
  std::size_t dot = name.rfind('.');
  return dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot);
}

int slot_of(const QueryPlan& plan, TermId term) {
  for (std::size_t slot = 0; slot < plan.terms.size(); ++slot)
    if (plan.terms[slot].term == term) return static_cast<int>(slot);
  return -1;
}

// Splits a document's coded tokens into its title's and its text's ids
// (the text only when `with_text`).
void decode_document(const Generation& gen, DocIndex doc, bool with_text, std::vector<TermId>& title,
                     std::vector<TermId>& text) {
  title.clear();
  text.clear();
  std::span<const std::uint8_t> bytes = gen.forward_bytes(doc);
  if (bytes.empty()) return;
  std::size_t pos = 0;
  std::uint32_t title_count = get_varint(bytes.data(), pos);
  for (std::uint32_t i = 0; i < title_count && pos < bytes.size(); ++i) title.push_back(get_varint(bytes.data(), pos));
  if (!with_text) return;
  while (pos < bytes.size()) text.push_back(get_varint(bytes.data(), pos));
}

double title_share(const QueryPlan& plan, const std::vector<TermId>& title) {
  std::uint32_t mask = 0;
  for (TermId term : title) {
    int slot = slot_of(plan, term);
    if (slot >= 0) mask |= 1u << slot;
  }
  return static_cast<double>(std::popcount(mask)) / static_cast<double>(plan.terms.size());
}

struct FileMatch {
  double exact = 0;
  double sub = 0;
};

FileMatch file_match(const QueryPlan& plan, std::string_view title) {
  FileMatch match;
  if (plan.filenames.empty() || title.empty()) return match;
  std::string lower_title = to_lower(title);
  std::string_view title_name = last_component(lower_title);
  for (const std::string& name : plan.filenames) {
    std::string_view base = last_component(name);
    if (name == lower_title || base == title_name) {
      match.exact = 1;
      return match;
    }
    std::string_view stem = without_extension(base);
    bool part = lower_title.find(base) != std::string::npos ||
                (stem.size() >= MIN_NAME_STEM && lower_title.find(stem) != std::string::npos);
    if (part) match.sub = 1;
  }
  return match;
}

void settle(FineScored& hit) {
  ScoreSignals& s = hit.signals;
  double boosted = s.base_score + s.density + s.compound + s.phrase + s.title + s.filename + s.all_present;
  s.absence_penalty = boosted * hit.penalty_share;
  hit.score = boosted - s.absence_penalty;
}

// Share of neighbouring slot pairs that stand within the window.
double compound_share(const QueryPlan& plan, const std::vector<TermId>& tokens) {
  std::size_t slots = plan.terms.size();
  if (slots < 2) return 0;
  constexpr long NEVER = std::numeric_limits<long>::min() / 2;
  std::vector<long> last(slots, NEVER);
  std::vector<bool> found(slots - 1, false);
  auto window = static_cast<long>(COMPOUND_WINDOW);
  for (std::size_t pos = 0; pos < tokens.size(); ++pos) {
    int slot = slot_of(plan, tokens[pos]);
    if (slot < 0) continue;
    auto here = static_cast<long>(pos);
    last[slot] = here;
    if (slot > 0 && here - last[slot - 1] <= window) found[slot - 1] = true;
    if (static_cast<std::size_t>(slot) + 1 < slots && here - last[slot + 1] <= window) found[slot] = true;
  }
  auto pairs = static_cast<double>(std::count(found.begin(), found.end(), true));
  return pairs / static_cast<double>(slots - 1);
}

bool has_phrase(const QueryPlan& plan, const std::vector<TermId>& tokens) {
  const auto& phrase = plan.token_ids;
  if (phrase.size() < 2 || tokens.size() < phrase.size()) return false;
  for (const auto& id : phrase)
    if (!id) return false;
  for (std::size_t start = 0; start + phrase.size() <= tokens.size(); ++start) {
    std::size_t i = 0;
    while (i < phrase.size() && tokens[start + i] == *phrase[i]) ++i;
    if (i == phrase.size()) return true;
  }
  return false;
}

}  // namespace

QueryPlan plan_query(const Generation& gen, const std::vector<std::string>& tokens, std::string_view query_text) {
  QueryPlan plan;
  const auto& stop = STOP();
  std::vector<TermId> content, stop_terms;
  for (const std::string& token : tokens) {
    std::optional<TermId> term = gen.term_id(token);
    plan.token_ids.push_back(term);
    if (!term || gen.df[*term] == 0) continue;
    std::vector<TermId>& into = stop.count(token) ? stop_terms : content;
    if (std::find(into.begin(), into.end(), *term) == into.end()) into.push_back(*term);
  }
  const std::vector<TermId>& chosen = content.empty() ? stop_terms : content;
  for (std::size_t i = 0; i < chosen.size() && i < MAX_QUERY_TERMS; ++i)
    plan.terms.push_back(QueryTerm{chosen[i], bm25_weight(gen.idf[chosen[i]])});
  for (const std::string& name : find_filenames(query_text)) plan.filenames.push_back(to_lower(name));
  return plan;
}

FineScoreWeights sanitize(const FineScoreWeights& weights) {
  FineScoreWeights clean = weights;
  for (std::string_view name : FineScoreWeights::NAMES) {
    double* value = clean.find(name);
    if (!std::isfinite(*value) || *value < 0) *value = 0;
  }
  return clean;
}

std::vector<FineScored> score_candidates(const Generation& gen, const QueryPlan& plan,
                                         const FineScoreWeights& weights, std::span<const Candidate> candidates) {
  std::vector<FineScored> out;
  out.reserve(candidates.size());
  auto slots = static_cast<double>(plan.terms.size());
  for (const Candidate& candidate : candidates) {
    FineScored hit;
    hit.doc = candidate.doc;
    hit.term_mask = candidate.term_mask;
    ScoreSignals& s = hit.signals;
    double base = candidate.bm25;
    s.base_score = base;
    double present = std::popcount(candidate.term_mask);
    double length = std::max<double>(1, gen.doc_length(candidate.doc));
    double density = std::min(1.0, static_cast<double>(candidate.tf_sum) / (DENSITY_FULL * length));
    s.density = base * weights.density * density;
    bool all = plan.terms.size() >= 2 && present == slots;
    s.all_present = all ? base * weights.all_present : 0;
    double missing = slots > 0 ? (slots - present) / slots : 0;
    hit.penalty_share = std::min(1.0, weights.absence_penalty * missing);
    settle(hit);
    out.push_back(hit);
  }
  return out;
}

void add_document_signals(const Generation& gen, const QueryPlan& plan, const FineScoreWeights& weights,
                          FineScored& hit) {
  thread_local std::vector<TermId> title, text;
  // Compound and phrase need two query terms in the document.
  bool proximity = plan.token_ids.size() >= 2 &&
                   static_cast<std::size_t>(std::popcount(hit.term_mask)) >= std::min<std::size_t>(2, plan.terms.size());
  decode_document(gen, hit.doc, proximity, title, text);
  ScoreSignals& s = hit.signals;
  double base = s.base_score;
  s.title = base * weights.title * title_share(plan, title);
  FileMatch file = file_match(plan, gen.doc_titles[hit.doc]);
  s.filename = base * (weights.filename_exact * file.exact + weights.filename_sub * file.sub);
  if (proximity) {
    s.compound = base * weights.compound * compound_share(plan, text);
    s.phrase = has_phrase(plan, text) ? base * weights.phrase : 0;
  }
  settle(hit);
}

}  // namespace zirn::engine
