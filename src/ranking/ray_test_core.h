#pragma once
// A small in-memory core index for the ray engine's tests: a fixed IDF table,
// a lower-casing word tokenizer, a stop-word set, scripted ranked hits and
// keyword scores per query. Records what it was asked.

#include <cctype>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ranking/ray_core_index.h"

namespace zirn::testing {

class TestCoreIndex final : public CoreIndexView {
 public:
  // IDF table in iteration order.
  std::vector<std::pair<std::string, double>> idf_table;
  std::set<std::string> stop_words;
  // Hits by query text; a query not listed gets none.
  std::map<std::string, std::vector<engine::RetrievalHit>> ranked_hits;
  std::map<std::string, std::vector<engine::KeywordHit>> keyword_hits;
  // Called with every text before it is tokenised (may block or throw).
  std::function<void(const std::string&)> on_tokenize;
  // Added to the test clock by each ranked / keyword call (see clock_ms).
  double ranked_cost_ms = 0.0;
  double keyword_cost_ms = 0.0;
  mutable double clock_ms = 0.0;

  struct Call {
    std::string query;
    int count;  // hits asked; for keyword calls, documents asked about
    std::string widening;
  };

  std::size_t for_each_idf(
      const std::function<void(const std::string&, double)>& visit) const override {
    for (const auto& [stem, idf] : idf_table) visit(stem, idf);
    return idf_table.size();
  }

  std::vector<std::optional<double>> idf_of(const std::vector<std::string>& stems) const override {
    std::vector<std::optional<double>> values;
    for (const std::string& stem : stems) {
      std::optional<double> value;
      for (const auto& [known, idf] : idf_table) {
        if (known == stem) value = idf;
      }
      values.push_back(value);
    }
    return values;
  }

  std::vector<std::string> tokenize(std::string_view text) const override {
    if (on_tokenize) on_tokenize(std::string(text));
    {
      std::lock_guard lock(mutex_);
      tokenized_.emplace_back(text);
    }
    std::vector<std::string> tokens;
    std::string current;
    for (char raw : text) {
      const unsigned char ch = static_cast<unsigned char>(raw);
      if (std::isalnum(ch)) {
        current += static_cast<char>(std::tolower(ch));
      } else if (!current.empty()) {
        tokens.push_back(std::move(current));
        current.clear();
      }
    }
    if (!current.empty()) tokens.push_back(std::move(current));
    return tokens;
  }

  bool is_stop(std::string_view token) const override {
    return stop_words.count(std::string(token)) > 0;
  }

  std::vector<engine::RetrievalHit> retrieve(std::string_view query, int top_k, std::string_view widening,
                                             std::size_t* matched) const override {
    std::lock_guard lock(mutex_);
    ranked_calls_.push_back(Call{std::string(query), top_k, std::string(widening)});
    clock_ms += ranked_cost_ms;
    const auto found = ranked_hits.find(std::string(query));
    std::vector<engine::RetrievalHit> hits = found == ranked_hits.end() ? std::vector<engine::RetrievalHit>{}
                                                                        : found->second;
    if (matched) *matched = hits.size();
    if (hits.size() > static_cast<std::size_t>(std::max(top_k, 0))) hits.resize(std::max(top_k, 0));
    return hits;
  }

  // The query's tokens as typed; each document's score among the scripted
  // keyword hits of the query (0 when it is not one).
  KeywordEvidence keyword_evidence(std::string_view query, const std::vector<std::string>& doc_ids) const override {
    KeywordEvidence out;
    out.tokens = tokenize(query);
    std::lock_guard lock(mutex_);
    keyword_calls_.push_back(Call{std::string(query), static_cast<int>(doc_ids.size()), {}});
    clock_ms += keyword_cost_ms;
    const auto found = keyword_hits.find(std::string(query));
    for (const std::string& doc_id : doc_ids) {
      double score = 0.0;
      if (found != keyword_hits.end()) {
        for (const engine::KeywordHit& hit : found->second)
          if (hit.doc_id == doc_id) score = hit.score;
      }
      out.bm25.push_back(score);
    }
    return out;
  }

  std::vector<Call> ranked_calls() const {
    std::lock_guard lock(mutex_);
    return ranked_calls_;
  }
  std::vector<Call> keyword_calls() const {
    std::lock_guard lock(mutex_);
    return keyword_calls_;
  }
  std::vector<std::string> tokenized() const {
    std::lock_guard lock(mutex_);
    return tokenized_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::vector<Call> ranked_calls_;
  mutable std::vector<Call> keyword_calls_;
  mutable std::vector<std::string> tokenized_;
};

}  // namespace zirn::testing
