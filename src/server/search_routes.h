#pragma once
// Helpers of the search endpoints, exposed for tests.

#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "engine/engine.h"
#include "services/fine_weights.h"  // usable_stored_weights, weights_from_json, weights_to_json

namespace zirn {

// Longest query text the API accepts, in bytes; longer texts are cut (at a
// code point boundary).
inline constexpr std::size_t MAX_QUERY_BYTES = 8192;
// Largest `offset` of GET /search.
inline constexpr long long MAX_SEARCH_OFFSET = 10000;

// Query text from outside: invalid UTF-8 repaired, cut to MAX_QUERY_BYTES.
std::string clean_query_text(std::string_view raw);

}  // namespace zirn
