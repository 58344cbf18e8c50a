#pragma once
// Small helpers shared by the corpus-management and configuration handlers:
// the service objects they need, raw JSON bodies read member by member, and
// the checks on paths and numbers from outside.
//
// Every function is stateless and safe on any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "services/fine_weights.h"  // number_from_json

namespace zirn {

class CorpusKeeper;
class AnswerForge;
struct Services;

namespace http {
struct Request;
}

// The most characters of project instructions POST /config/instructions saves
// (under the saved setting "instructions").
inline constexpr std::size_t MAX_INSTRUCTIONS_CHARS = 100000;

// True for a signed-in caller below admin (enterprise mode): one whose reads
// of local files are bound to the folders editors may ingest from.
bool bound_to_ingest_folders(const http::Request& request);

// True for a signed-in caller whose role is below admin (enterprise mode).
bool below_admin(const http::Request& request);

// The process-wide corpus keeper; throws std::runtime_error when start-up has
// not created it (the server's 500 reply).
CorpusKeeper& keeper_of(Services& services);
AnswerForge& forge_of(Services& services);

// The body as a JSON object. Throws HttpError 422 when it is not JSON or not
// an object.
Json json_object_body(const http::Request& request);

// A member that may be absent (-> `fallback`) or null (-> null, not the fallback).
Json member_or(const Json& body, const char* name, Json fallback);

// Throws HttpError 400 "<what> contains a NUL byte" when `text` holds one.
void refuse_nul(std::string_view text, std::string_view what);

// How a value shows in a detail text: text unchanged, null "None", booleans
// "True"/"False", anything else as JSON.
std::string value_text(const Json& value);

// A JSON string member that may be absent or null; throws HttpError 400
// "<name> must be a string" for any other type.
std::optional<std::string> optional_text_member(const Json& body, const char* name,
                                                std::optional<std::string> fallback = std::nullopt);

}  // namespace zirn
