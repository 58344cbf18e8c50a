// libFuzzer target: the request-body path, from raw bytes through the JSON
// body of the routes to the request models. Only the documented refusals may
// come out (HttpError, ValidationError); anything else, a crash or a stack
// overflow is a finding.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "models/requests.h"
#include "models/validation.h"
#include "server/http_app.h"
#include "server/http_error.h"

namespace {

template <typename Model>
void parse_as(std::string_view text) {
  try {
    Model::parse(text);
  } catch (const zirn::ValidationError&) {
  }
}

template <typename Model>
void read_as(const zirn::Json& body) {
  try {
    Model::from_json(body);
  } catch (const zirn::ValidationError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  parse_as<zirn::QueryRequest>(text);
  parse_as<zirn::IngestRequest>(text);
  parse_as<zirn::ConfigRequest>(text);
  zirn::http::Request request;
  request.body = std::string(text);
  try {
    const zirn::Json body = request.json_body();
    const zirn::Json copy = body;  // the recursion the depth limit must keep safe
    if (copy != body) std::abort();
    if (!zirn::parse_json(zirn::dumps(body))) std::abort();
    read_as<zirn::QueryRequest>(body);
    read_as<zirn::IngestRequest>(body);
    read_as<zirn::ConfigRequest>(body);
  } catch (const zirn::HttpError& error) {
    if (error.status() != 422) std::abort();
  }
  return 0;
}
