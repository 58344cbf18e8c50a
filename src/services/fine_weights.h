#pragma once
// The fine-score weights as a saved setting: reading the stored map,
// turning it into the weights the core index scores with, and checking the
// overrides a caller wants to save. Shared by the server's weight routes
// and the tool bridge's weight tools; each words its own errors from the
// problem reported here.
//
// Stateless; safe on any thread.

#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "engine/engine.h"

namespace zirn {

// The project setting that holds the saved weights (JSON text; empty or
// absent = none saved).
inline constexpr const char* WEIGHTS_KEY = "fine_score_weights";

// A JSON value as a float the way the settings accept it: numbers, booleans
// (true 1.0, false 0.0) and text that spells a decimal number. nullopt for
// anything else, null included. Non-finite values come back as they are.
std::optional<double> number_from_json(const Json& value);

// The stored fine-score weights when they are a non-empty object of finite,
// non-negative numbers; nullopt otherwise (the built-in weights apply).
std::optional<Json> usable_stored_weights(const std::optional<std::string>& stored);

// The weights the core index scores with: built-in ones overridden by the
// known names of `stored` that hold numbers.
engine::FineScoreWeights weights_from_json(const Json& stored);

Json weights_to_json(const engine::FineScoreWeights& weights);

// What is wrong with one override, in the order the checks run.
enum class WeightProblem { none, unknown_name, not_a_number, negative, not_finite };

// The built-in weights with `overrides` (a JSON object) applied in the order
// it lists them; stops at the first entry that fails a check. Checks: a
// known name, a value number_from_json reads and that is not NaN, not
// negative, finite.
struct WeightMerge {
  Json weights = Json::object();  // the complete map, key order of the built-in weights
  WeightProblem problem = WeightProblem::none;
  std::string name;  // the failing entry, when problem != none
  Json value;
};
WeightMerge merge_weight_overrides(const Json& overrides);

// The valid names in ascending order, quoted: "['absence_penalty', ...]".
std::string valid_weight_names_text();

}  // namespace zirn
