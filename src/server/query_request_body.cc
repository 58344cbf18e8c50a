/*
 * Parses a query body into out, turning a validation error into a 422 JSON reply, then cleans the
 * question text.
 */
#include "server/query_request_body.h"

#include "models/validation.h"
#include "server/search_routes.h"

namespace zirn {

std::optional<http::Response> parse_query_request(std::string_view body, QueryRequest& out) {
  try {
    out = QueryRequest::parse(body);
  } catch (const ValidationError& error) {
    return http::Response::json(error.error_body(), 422);
  }
  out.q = clean_query_text(out.q);
  return std::nullopt;
}

}  // namespace zirn
