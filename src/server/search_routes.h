#pragma once
// Helpers of the search endpoints, exposed for tests.

#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "engine/engine.h"

namespace zirn {

// Longest query text the API accepts, in bytes; longer texts are cut (at a
// code point boundary).
inline constexpr std::size_t MAX_QUERY_BYTES = 8192;
// Largest `offset` of GET /search.
inline constexpr long long MAX_SEARCH_OFFSET = 10000;

// Query text from outside: invalid UTF-8 repaired, cut to MAX_QUERY_BYTES.
std::string clean_query_text(std::string_view raw);

// The stored fine-score weights when they are a non-empty object of finite,
// non-negative numbers; nullopt otherwise (the built-in weights apply).
std::optional<Json> usable_stored_weights(const std::optional<std::string>& stored);

// The weights the core index scores with: built-in ones overridden by the
// known names of `stored`.
engine::FineScoreWeights weights_from_json(const Json& stored);

Json weights_to_json(const engine::FineScoreWeights& weights);

}  // namespace zirn
