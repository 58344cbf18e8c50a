#include "engine/fine_score.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "common/text.h"
#include "engine/bm25.h"
#include "engine/proximity.h"
#include "engine/tokenizer.h"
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

// The slots of the user's own words.
std::uint32_t own_mask(const QueryPlan& plan) {
  return plan.own_terms >= 32 ? ~0u : (1u << plan.own_terms) - 1;
}

// How many of the user's own words a document holds.
double own_present(const QueryPlan& plan, std::uint32_t term_mask) {
  return static_cast<double>(held_terms(term_mask & own_mask(plan)));
}

int slot_of(const QueryPlan& plan, TermId term) {
  for (std::size_t slot = 0; slot < plan.own_terms; ++slot)
    if (plan.terms[slot].term == term) return static_cast<int>(slot);
  return -1;
}

// Where the text's ids start in a document's coded tokens (after its title).
std::size_t text_start(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return 0;
  std::size_t pos = 0;
  std::uint32_t title_count = get_varint(bytes.data(), pos);
  for (std::uint32_t i = 0; i < title_count && pos < bytes.size(); ++i)
    while (bytes[pos++] & 0x80) {
    }
  return pos;
}

// The own-word slots among the next `count` ids from `pos` (fewer when the
// bytes end first); advances `pos` past them.
std::uint32_t slots_of_next(const QueryPlan& plan, std::span<const std::uint8_t> bytes, std::size_t& pos,
                            std::size_t count) {
  std::uint32_t mask = 0;
  for (std::size_t i = 0; i < count && pos < bytes.size(); ++i) {
    int slot = slot_of(plan, get_varint(bytes.data(), pos));
    if (slot >= 0) mask |= 1u << slot;
  }
  return mask;
}

// Advances `pos` past the next `count` ids (fewer when the bytes end first).
void skip_next(std::span<const std::uint8_t> bytes, std::size_t& pos, std::size_t count) {
  for (std::size_t i = 0; i < count && pos < bytes.size(); ++i) get_varint(bytes.data(), pos);
}

double title_share(const QueryPlan& plan, std::uint32_t mask) {
  return plan.own_terms == 0 ? 0 : static_cast<double>(held_terms(mask)) / static_cast<double>(plan.own_terms);
}

// The own-word slots of the title and the heading, from the coded tokens;
// none, unread, when the title signature lacks every own word.
std::uint32_t title_slots(const Generation& gen, const QueryPlan& plan, DocIndex doc) {
  TitleSign own;
  for (std::size_t slot = 0; slot < plan.own_terms; ++slot) own.add(plan.terms[slot].term);
  if (!gen.title_sign(doc).meets(own)) return 0;
  std::span<const std::uint8_t> bytes = gen.forward_bytes(doc);
  if (bytes.empty()) return 0;
  std::size_t pos = 0;
  const std::uint32_t title_count = get_varint(bytes.data(), pos);
  const std::uint32_t mask = slots_of_next(plan, bytes, pos, title_count);
  const std::uint32_t missing = own_mask(plan) & ~mask;
  if (missing == 0) return mask;
  const std::size_t heading = gen.heading_words(doc);
  if (heading == 0) return mask;
  // The heading's ids are the own text's first, one per word, in order:
  // after the context line's, which is no heading.
  skip_next(bytes, pos, context_word_count(gen.doc_texts[doc]));
  return mask | slots_of_next(plan, bytes, pos, heading);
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

// What a query asks for, beyond its stop words. Stop words score only in a
// query made of them alone: one whose other words no document holds has no
// words of its own to score, not every "the" of the corpus. A one-letter
// token (the "s" of "moon's", the "x" of "x-ray") is no word of its own
// either: when the query's longer words are all missing, it doesn't score
// on their behalf.
class QueryWords {
 public:
  void note(bool stop_word, bool longer_than_one, bool held) {
    if (stop_word) return;
    if (longer_than_one) {
      asks_long_ = true;
      holds_long_ = holds_long_ || held;
    } else {
      asks_short_ = true;
      holds_short_ = holds_short_ || held;
    }
  }
  bool words_missing() const {
    if (asks_long_) return !holds_long_;
    return asks_short_ && !holds_short_;
  }

 private:
  bool asks_long_ = false, holds_long_ = false;
  bool asks_short_ = false, holds_short_ = false;
};

// Compound and phrase need two query terms in the document (one when the
// query has one term and more tokens: a phrase of it with stop words).
bool needs_proximity(const QueryPlan& plan, const FineScored& hit) {
  return plan.token_ids.size() >= 2 && plan.own_terms > 0 &&
         static_cast<std::size_t>(own_present(plan, hit.term_mask)) >= std::min<std::size_t>(2, plan.own_terms);
}

// A query word that context lines carry: its context token, and its own
// token when some text holds it.
struct NamedWord {
  TermId carried = 0;
  std::optional<TermId> own;
};

}  // namespace

QueryPlan plan_query(const Generation& gen, const std::vector<std::string>& tokens, std::string_view query_text,
                     const std::vector<std::string>& widening) {
  QueryPlan plan;
  const auto& stop = STOP();
  std::vector<TermId> content, stop_terms;
  std::vector<NamedWord> named;  // content words that context lines carry
  QueryWords asked;
  for (const std::string& token : tokens) {
    std::optional<TermId> term = gen.term_id(token);
    plan.token_ids.push_back(term);
    const bool held = term && gen.df[*term] > 0;
    const bool stop_word = stop.count(token) > 0;
    std::optional<TermId> carried;
    if (!stop_word) carried = gen.term_id(context_token(token));
    const bool in_context = carried && gen.df[*carried] > 0;
    asked.note(stop_word, code_point_count(token) > 1, held || in_context);
    auto same = [&](const NamedWord& word) { return word.carried == *carried; };
    if (in_context && std::none_of(named.begin(), named.end(), same))
      named.push_back({*carried, held ? term : std::nullopt});
    if (!held) continue;
    std::vector<TermId>& into = stop_word ? stop_terms : content;
    if (std::find(into.begin(), into.end(), *term) == into.end()) into.push_back(*term);
  }
  // Nor does widening: what it adds to a query whose words are missing
  // comes from its stop words and one-letter tokens (or from words gone).
  if (asked.words_missing()) return plan;
  const std::vector<TermId>& chosen = content.empty() && named.empty() ? stop_terms : content;
  for (std::size_t i = 0; i < chosen.size() && i < MAX_QUERY_TERMS; ++i)
    plan.terms.push_back(QueryTerm{chosen[i], bm25_weight(gen.idf(chosen[i]))});
  plan.own_terms = plan.terms.size();
  // A word in a context line counts as CONTEXT_TERM_WEIGHT of one, at the
  // word's own idf where a text holds it: the field weighs less, the word
  // is as rare.
  for (const NamedWord& word : named) {
    if (plan.terms.size() >= MAX_QUERY_TERMS) break;
    const double idf = gen.idf(word.own ? *word.own : word.carried);
    plan.terms.push_back(QueryTerm{word.carried, bm25_weight(idf) * CONTEXT_TERM_WEIGHT});
  }
  for (const std::string& token : widening) {
    if (plan.terms.size() >= MAX_QUERY_TERMS) break;
    std::optional<TermId> term = gen.term_id(token);
    if (!term || gen.df[*term] == 0 || stop.count(token)) continue;
    auto same = [&](const QueryTerm& known) { return known.term == *term; };
    if (std::find_if(plan.terms.begin(), plan.terms.end(), same) != plan.terms.end()) continue;
    plan.terms.push_back(QueryTerm{*term, bm25_weight(gen.idf(*term)) * WIDENED_TERM_WEIGHT});
  }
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

FineScored score_candidate(const Generation& gen, const QueryPlan& plan, const FineScoreWeights& weights,
                           const Candidate& candidate) {
  auto slots = static_cast<double>(plan.own_terms);
  FineScored hit;
  hit.doc = candidate.doc;
  hit.term_mask = candidate.term_mask;
  hit.tf_sum = candidate.tf_sum;
  ScoreSignals& s = hit.signals;
  double base = candidate.bm25;
  s.base_score = base;
  double present = own_present(plan, candidate.term_mask);
  double length = std::max<double>(1, gen.doc_length(candidate.doc));
  double density = std::min(1.0, static_cast<double>(candidate.tf_sum) / (DENSITY_FULL * length));
  s.density = base * weights.density * density;
  bool all = plan.own_terms >= 2 && present == slots;
  s.all_present = all ? base * weights.all_present : 0;
  double missing = slots > 0 ? (slots - present) / slots : 0;
  hit.penalty_share = std::min(1.0, weights.absence_penalty * missing);
  settle(hit);
  return hit;
}

void first_tier_scores(const Generation& gen, const QueryPlan& plan, const FineScoreWeights& weights,
                       std::span<const Candidate> candidates, std::vector<double>& scores) {
  scores.resize(candidates.size());
  for (std::size_t i = 0; i < candidates.size(); ++i) scores[i] = first_tier_score(gen, plan, weights, candidates[i]);
}

std::vector<FineScored> score_candidates(const Generation& gen, const QueryPlan& plan,
                                         const FineScoreWeights& weights, std::span<const Candidate> candidates) {
  std::vector<FineScored> out;
  out.reserve(candidates.size());
  for (const Candidate& candidate : candidates) out.push_back(score_candidate(gen, plan, weights, candidate));
  return out;
}

double first_tier_factor(const QueryPlan& plan, const FineScoreWeights& weights, std::size_t held) {
  // Only the user's own words (the first own_terms slots) count for
  // all_present and the absence penalty; the held terms may be any slots.
  const std::size_t own = plan.own_terms;
  const std::size_t own_held = std::min({held, plan.terms.size(), own});
  const double lift = 1.0 + weights.density + (own >= 2 && own_held == own ? weights.all_present : 0.0);
  const double missing = own > 0 ? static_cast<double>(own - own_held) / static_cast<double>(own) : 0;
  return lift * (1.0 - std::min(1.0, weights.absence_penalty * missing));
}

double first_tier_least(const QueryPlan& plan, const FineScoreWeights& weights, std::size_t slot) {
  // Density and all_present only add; the penalty is at most that for
  // every own word but this one (every own word, for an added term).
  const std::size_t own = plan.own_terms;
  if (own == 0) return 1.0;
  const std::size_t own_held = slot < own ? 1 : 0;
  const double missing = static_cast<double>(own - own_held) / static_cast<double>(own);
  return 1.0 - std::min(1.0, weights.absence_penalty * missing);
}

double proximity_ceiling(const QueryPlan& plan, const FineScoreWeights& weights, const FineScored& hit) {
  if (!needs_proximity(plan, hit)) return 0;
  const std::size_t slots = plan.own_terms;
  double most = 0;
  if (slots >= 2) {
    std::size_t pairs = 0;
    for (std::size_t slot = 0; slot + 1 < slots; ++slot)
      if ((hit.term_mask >> slot & 3u) == 3u) ++pairs;
    most += weights.compound * static_cast<double>(pairs) / static_cast<double>(slots - 1);
  }
  // The phrase holds every query term.
  if (static_cast<std::size_t>(own_present(plan, hit.term_mask)) == slots) most += weights.phrase;
  return hit.signals.base_score * most * (1.0 - hit.penalty_share);
}

double second_tier_ceiling(const QueryPlan& plan, const FineScoreWeights& weights, const FineScored& hit) {
  if (plan.terms.empty()) return 0;
  const std::size_t slots = plan.own_terms;
  double most = slots == 0 ? 0 : weights.title * own_present(plan, hit.term_mask) / static_cast<double>(slots);
  if (!plan.filenames.empty()) most += weights.filename_exact + weights.filename_sub;
  return hit.signals.base_score * most * (1.0 - hit.penalty_share) + proximity_ceiling(plan, weights, hit);
}

void add_title_signals(const Generation& gen, const QueryPlan& plan, const FineScoreWeights& weights, FineScored& hit,
                       DocumentReadings* readings) {
  DocumentReading fresh;
  DocumentReading& read = readings ? *readings->find_or_add(hit.doc).first : fresh;
  if (!read.titled) {
    if (weights.title > 0) read.title_slots = title_slots(gen, plan, hit.doc);
    if (!plan.filenames.empty()) {
      const FileMatch file = file_match(plan, gen.doc_titles[hit.doc]);
      read.file_exact = file.exact != 0;
      read.file_sub = file.sub != 0;
    }
    read.titled = true;
  }
  ScoreSignals& s = hit.signals;
  double base = s.base_score;
  if (weights.title > 0) s.title = base * weights.title * title_share(plan, read.title_slots);
  if (!plan.filenames.empty())
    s.filename = base * (weights.filename_exact * (read.file_exact ? 1.0 : 0.0) +
                         weights.filename_sub * (read.file_sub ? 1.0 : 0.0));
  settle(hit);
}

void add_proximity_signals(const Generation& gen, const QueryPlan& plan, const FineScoreWeights& weights,
                           FineScored& hit, DocumentReadings* readings) {
  if (!needs_proximity(plan, hit)) return;
  DocumentReading fresh;
  DocumentReading& read = readings ? *readings->find_or_add(hit.doc).first : fresh;
  if (!read.scanned) {
    std::span<const std::uint8_t> bytes = gen.forward_bytes(hit.doc);
    const Proximity near = scan_proximity(plan, bytes, text_start(bytes));
    read.compound = near.compound;
    read.phrase = near.phrase;
    read.scanned = true;
  }
  const Proximity near{read.compound, read.phrase};
  ScoreSignals& s = hit.signals;
  s.compound = s.base_score * weights.compound * near.compound;
  s.phrase = near.phrase ? s.base_score * weights.phrase : 0;
  settle(hit);
}

void add_document_signals(const Generation& gen, const QueryPlan& plan, const FineScoreWeights& weights,
                          FineScored& hit) {
  add_title_signals(gen, plan, weights, hit);
  add_proximity_signals(gen, plan, weights, hit);
}

// score_candidate's arithmetic, in its order (adding the zero signals of
// the second tier changes no value), without filling the signals.
double first_tier_score(const Generation& gen, const QueryPlan& plan, const FineScoreWeights& weights,
                        const Candidate& candidate) {
  auto slots = static_cast<double>(plan.own_terms);
  double base = candidate.bm25;
  double present = own_present(plan, candidate.term_mask);
  double length = std::max<double>(1, gen.doc_length(candidate.doc));
  double density = base * weights.density * std::min(1.0, static_cast<double>(candidate.tf_sum) / (DENSITY_FULL * length));
  double all_present = plan.own_terms >= 2 && present == slots ? base * weights.all_present : 0;
  double missing = slots > 0 ? (slots - present) / slots : 0;
  double penalty_share = std::min(1.0, weights.absence_penalty * missing);
  double boosted = base + density + all_present;
  return boosted - boosted * penalty_share;
}

}  // namespace zirn::engine
