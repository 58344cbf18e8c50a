#include "ranking/wormhole_index.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <unordered_set>

namespace zirn {
namespace {

constexpr double SPECTRAL_WEIGHT = 0.5;
constexpr float NORM_GUARD = 1e-12f;

using Accumulator = std::vector<std::pair<std::string, double>>;

engine::TextMap<double> keep_top(const Accumulator& acc) {
  std::vector<std::size_t> order(acc.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  if (acc.size() > BLOCK_TERM_LIMIT) {
    std::stable_sort(order.begin(), order.end(), [&acc](std::size_t a, std::size_t b) { return acc[a].second > acc[b].second; });
    order.resize(BLOCK_TERM_LIMIT);
  }
  engine::TextMap<double> out;
  for (std::size_t i : order) out.emplace(acc[i].first, acc[i].second);
  return out;
}

std::vector<engine::TextMap<double>> term_fingerprints(const TfPostingWalk& postings, std::size_t n_blocks) {
  std::vector<Accumulator> acc(n_blocks);
  std::vector<engine::TextMap<std::size_t>> slot(n_blocks);
  postings([&](const std::string& stem, double idf, std::span<const engine::DocIndex> docs,
               std::span<const engine::TermFreq> tfs) {
    if (tfs.size() < docs.size()) throw std::invalid_argument("term frequencies shorter than postings");
    if (!(idf > 0.0)) return;
    for (std::size_t i = 0; i < docs.size(); ++i) {
      const std::size_t block = docs[i] / BLOCK_SIZE;
      if (block >= n_blocks) continue;
      auto [it, fresh] = slot[block].emplace(stem, acc[block].size());
      if (fresh) acc[block].emplace_back(stem, 0.0);
      acc[block][it->second].second += static_cast<double>(tfs[i]) * idf;
    }
  });
  std::vector<engine::TextMap<double>> out;
  out.reserve(n_blocks);
  for (const Accumulator& block : acc) out.push_back(keep_top(block));
  return out;
}

double round_to_tenth(double value) { return std::nearbyint(value * 10.0) / 10.0; }

}  // namespace

std::shared_ptr<const WormholeIndex> build_wormhole_index(const TfPostingWalk& postings, std::size_t n_docs,
                                                          std::span<const float> powers, std::size_t bins) {
  const std::size_t n_blocks = (n_docs + BLOCK_SIZE - 1) / BLOCK_SIZE;
  if (n_docs == 0 || n_blocks < MIN_BLOCKS) return nullptr;
  auto index = std::make_shared<WormholeIndex>();
  index->n_docs = n_docs;
  for (std::size_t block = 0; block < n_blocks; ++block)
    index->block_ranges.emplace_back(block * BLOCK_SIZE, std::min(block * BLOCK_SIZE + BLOCK_SIZE, n_docs));
  index->block_terms = term_fingerprints(postings, n_blocks);
  if (bins == 0 || powers.size() != n_docs * bins) return index;
  index->power_bins = bins;
  index->block_powers.assign(n_blocks * bins, 0.0f);
  for (std::size_t block = 0; block < n_blocks; ++block) {
    const auto [start, end] = index->block_ranges[block];
    for (std::size_t bin = 0; bin < bins; ++bin) {
      double sum = 0;
      for (std::size_t doc = start; doc < end; ++doc) sum += powers[doc * bins + bin];
      index->block_powers[block * bins + bin] = static_cast<float>(sum / static_cast<double>(end - start));
    }
  }
  return index;
}

std::vector<std::int32_t> wormhole_route(const WormholeIndex& index, std::span<const std::string> query_tokens,
                                         const std::function<std::optional<double>(const std::string&)>& idf,
                                         std::optional<std::span<const float>> power_query, std::size_t top_blocks) {
  const std::size_t blocks = index.n_blocks();
  if (blocks == 0) return {};
  if (power_query && index.power_bins > 0 && power_query->size() != index.power_bins)
    throw std::invalid_argument("query spectrum of the wrong length");
  std::vector<double> scores(blocks, 0.0);
  std::unordered_set<std::string> unique(query_tokens.begin(), query_tokens.end());
  for (std::size_t block = 0; block < blocks; ++block)
    for (const std::string& stem : unique)
      if (index.block_terms[block].count(stem)) scores[block] += idf(stem).value_or(0.0);
  if (power_query && index.power_bins > 0) {
    float query_norm = 0;
    for (float value : *power_query) query_norm += value * value;
    query_norm = std::sqrt(query_norm);
    if (query_norm > NORM_GUARD) {
      for (std::size_t block = 0; block < blocks; ++block) {
        float dot = 0, norm = 0;
        for (std::size_t bin = 0; bin < index.power_bins; ++bin) {
          const float value = index.block_powers[block * index.power_bins + bin];
          dot += value * (*power_query)[bin];
          norm += value * value;
        }
        norm = std::sqrt(norm);
        if (norm > NORM_GUARD) scores[block] += SPECTRAL_WEIGHT * static_cast<double>(dot / (norm * query_norm));
      }
    }
  }
  const std::size_t max_blocks = std::min(top_blocks, blocks);
  std::vector<std::int32_t> out;
  if (max_blocks >= blocks) {
    for (std::size_t doc = 0; doc < index.n_docs; ++doc) out.push_back(static_cast<std::int32_t>(doc));
    return out;
  }
  if (max_blocks == 0) return out;
  std::vector<std::pair<double, std::size_t>> ranked;
  for (std::size_t block = 0; block < blocks; ++block)
    ranked.emplace_back(std::isnan(scores[block]) ? std::numeric_limits<double>::infinity() : -scores[block], block);
  std::nth_element(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(max_blocks) - 1, ranked.end());
  for (std::size_t i = 0; i < max_blocks; ++i) {
    const auto [start, end] = index.block_ranges[ranked[i].second];
    for (std::size_t doc = start; doc < end; ++doc) out.push_back(static_cast<std::int32_t>(doc));
  }
  return out;
}

Json wormhole_stats_of(const WormholeIndex* index) {
  Json stats = Json::object();
  stats["indexed"] = index != nullptr;
  if (!index) return stats;
  std::size_t total_terms = 0;
  for (const auto& terms : index->block_terms) total_terms += terms.size();
  Json ranges = Json::array();
  for (const auto& [start, end] : index->block_ranges) ranges.push_back(Json::array({start, end}));
  stats["n_docs"] = index->n_docs;
  stats["n_blocks"] = index->n_blocks();
  stats["block_size"] = BLOCK_SIZE;
  stats["block_ranges"] = std::move(ranges);
  stats["top_blocks"] = TOP_BLOCKS;
  stats["total_terms_stored"] = total_terms;
  stats["avg_terms_per_block"] =
      round_to_tenth(static_cast<double>(total_terms) / static_cast<double>(index->n_blocks()));
  stats["has_power_spectra"] = !index->block_powers.empty();
  stats["power_bins"] = index->power_bins;
  stats["estimated_bytes"] = total_terms * 80 + index->block_powers.size() * 4;
  return stats;
}

}  // namespace zirn
