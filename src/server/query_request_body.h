#pragma once
// The body of POST /query and POST /query/stream, validated, with the
// question text cleaned (invalid UTF-8 repaired, cut to MAX_QUERY_BYTES).

#include <optional>
#include <string_view>

#include "models/requests.h"
#include "server/http_app.h"

namespace zirn {

// Fills `out` and returns nullopt, or returns the 422 reply for a body that
// does not fit. Never throws on client input.
std::optional<http::Response> parse_query_request(std::string_view body, QueryRequest& out);

}  // namespace zirn
