/*
 * Shared helpers for management routes: role checks on the request's caller, accessors for
 * services that throw when a service is not running, and JSON body readers that turn malformed
 * input into HttpError statuses.
 */
#include "server/management_common.h"

#include <stdexcept>

#include "common/text.h"
#include "server/http_app.h"
#include "server/http_error.h"
#include "server/services.h"

namespace zirn {

namespace {

// The role that reads local paths anywhere (outside the data folders).
constexpr std::string_view UNBOUNDED_ROLE = "admin";

}  // namespace

// False when the request has no caller or the caller's role is "admin"; any other role gives true.
bool bound_to_ingest_folders(const http::Request& request) {
  return request.caller && request.caller->role != UNBOUNDED_ROLE;
}

bool below_admin(const http::Request& request) {
  return request.caller && request.caller->role != UNBOUNDED_ROLE;
}

// Throws std::runtime_error rather than HttpError when source_mgr is empty.
CorpusKeeper& keeper_of(Services& services) {
  if (!services.source_mgr) throw std::runtime_error("the corpus keeper is not running");
  return *services.source_mgr;
}

AnswerForge& forge_of(Services& services) {
  if (!services.answer_eng) throw std::runtime_error("the answer forge is not running");
  return *services.answer_eng;
}

// A body that parses but is not an object, such as an array, gets 422.
Json json_object_body(const http::Request& request) {
  Json body = request.json_body();
  if (!body.is_object()) throw HttpError(422, "Request body must be a JSON object");
  return body;
}

// A member that is present is returned even when it is null; the fallback is used only when the
// name is missing.
Json member_or(const Json& body, const char* name, Json fallback) {
  auto it = body.find(name);
  if (it == body.end()) return fallback;
  return *it;
}

// The error names the field, as in "<what> contains a NUL byte", with status 400.
void refuse_nul(std::string_view text, std::string_view what) {
  if (text.find('\0') == std::string_view::npos) return;
  throw HttpError(400, std::string(what) + " contains a NUL byte");
}

// Strings come back unquoted, null as "None", booleans as "True" or "False"; numbers, arrays and
// objects go through dumps.
std::string value_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "None";
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  return dumps(value);
}

// Missing gives the fallback, explicit null gives nullopt even when a fallback is set, and a
// non-string gives 400.
std::optional<std::string> optional_text_member(const Json& body, const char* name,
                                                std::optional<std::string> fallback) {
  auto it = body.find(name);
  if (it == body.end()) return fallback;
  if (it->is_null()) return std::nullopt;
  if (!it->is_string()) throw HttpError(400, std::string(name) + " must be a string");
  return it->get<std::string>();
}

}  // namespace zirn
