/*
 * Maps fine-score weight names to the fields of FineScoreWeights and gives their default values.
 */
#include <string>
#include <utility>
#include <vector>

#include "engine/engine.h"

namespace zirn::engine {

// Reuses the const lookup and casts const away. The pointer refers into *this, which is non-const
// in this overload.
double* FineScoreWeights::find(std::string_view name) {
  return const_cast<double*>(static_cast<const FineScoreWeights*>(this)->find(name));
}

const double* FineScoreWeights::find(std::string_view name) const {
  if (name == "density") return &density;
  if (name == "compound") return &compound;
  if (name == "phrase") return &phrase;
  if (name == "title") return &title;
  if (name == "filename_exact") return &filename_exact;
  if (name == "filename_sub") return &filename_sub;
  if (name == "all_present") return &all_present;
  if (name == "absence_penalty") return &absence_penalty;
  return nullptr;
}

std::vector<std::pair<std::string, double>> FineScoreWeights::items() const {
  std::vector<std::pair<std::string, double>> out;
  // find() is dereferenced without a null check, so every entry of NAMES must be one of the eight
  // names that find() knows.
  for (std::string_view name : NAMES) out.emplace_back(std::string(name), *find(name));
  return out;
}

// filename_exact, at 1.5, is the largest default, nearly three times the next, phrase and
// filename_sub at 0.6.
FineScoreWeights get_default_weights() {
  FineScoreWeights weights;
  weights.density = 0.3;
  weights.compound = 0.4;
  weights.phrase = 0.6;
  weights.title = 0.5;
  weights.filename_exact = 1.5;
  weights.filename_sub = 0.6;
  weights.all_present = 0.4;
  weights.absence_penalty = 0.3;
  return weights;
}

}  // namespace zirn::engine
