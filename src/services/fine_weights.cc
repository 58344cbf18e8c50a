/*
 * Converts fine-score weights between JSON and engine::FineScoreWeights and checks them. Stored
 * weights first pass usable_stored_weights, which rejects the whole map unless every value is a
 * finite, non-negative JSON number. They then go through weights_from_json, which starts from the
 * built-in weights and takes only known names. merge_weight_overrides instead starts from the
 * built-in map and applies a caller's overrides one at a time. It accepts looser values through
 * number_from_json and stops at the first entry that fails.
 */
#include "services/fine_weights.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "common/text.h"

namespace zirn {

std::optional<double> number_from_json(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number()) return value.get<double>();
  // Text goes through parse_py_float, so "2" gives 2.0 and "inf" gives infinity, which
  // check_weight later reports as not finite.
  if (value.is_string()) return parse_py_float(value.get<std::string>());
  return std::nullopt;
}

std::optional<Json> usable_stored_weights(const std::optional<std::string>& stored) {
  if (!stored || stored->empty()) return std::nullopt;
  std::optional<Json> parsed = parse_json(*stored);
  if (!parsed || !parsed->is_object() || parsed->empty()) return std::nullopt;
  for (const auto& [name, value] : parsed->items()) {
    // Quoted numbers are refused here even though overrides accept them: {"title": "2"} is not a
    // usable stored map.
    if (!value.is_number()) return std::nullopt;
    const double number = value.get<double>();
    if (!std::isfinite(number) || number < 0) return std::nullopt;
  }
  return parsed;
}

engine::FineScoreWeights weights_from_json(const Json& stored) {
  engine::FineScoreWeights weights = engine::get_default_weights();
  if (!stored.is_object()) return weights;
  for (const auto& [name, value] : stored.items()) {
    // Unknown names and non-numeric values are skipped, so those slots keep their built-in value.
    if (double* slot = weights.find(name); slot && value.is_number()) *slot = value.get<double>();
  }
  return weights;
}

Json weights_to_json(const engine::FineScoreWeights& weights) {
  Json out = Json::object();
  for (const auto& [name, value] : weights.items()) out[name] = value;
  return out;
}

namespace {

WeightProblem check_weight(const Json& defaults, const std::string& name, const Json& value, double& number_out) {
  if (!defaults.contains(name)) return WeightProblem::unknown_name;
  std::optional<double> number = number_from_json(value);
  // NaN is caught first because every comparison with it is false. It would pass the negative
  // check and be reported as not finite. Since negative is checked before finite, "-inf" is
  // reported as negative.
  if (!number || std::isnan(*number)) return WeightProblem::not_a_number;
  if (*number < 0) return WeightProblem::negative;
  if (!std::isfinite(*number)) return WeightProblem::not_finite;
  number_out = *number;
  return WeightProblem::none;
}

}  // namespace

WeightMerge merge_weight_overrides(const Json& overrides) {
  const Json defaults = weights_to_json(engine::get_default_weights());
  WeightMerge merge;
  // Accepted entries are written into this copy as the loop goes. On a failure it is returned
  // partly applied, with problem, name and value set.
  merge.weights = defaults;
  for (const auto& [name, value] : overrides.items()) {
    double number = 0;
    WeightProblem problem = check_weight(defaults, name, value, number);
    if (problem != WeightProblem::none) {
      merge.problem = problem;
      merge.name = name;
      merge.value = value;
      return merge;
    }
    merge.weights[name] = number;
  }
  return merge;
}

std::string valid_weight_names_text() {
  std::vector<std::string> names;
  for (std::string_view name : engine::FineScoreWeights::NAMES) names.emplace_back(name);
  // The message lists the names sorted, whatever order NAMES has.
  std::sort(names.begin(), names.end());
  std::string text = "[";
  for (std::size_t idx = 0; idx < names.size(); ++idx) {
    if (idx > 0) text += ", ";
    text += "'" + names[idx] + "'";
  }
  return text + "]";
}

}  // namespace zirn
