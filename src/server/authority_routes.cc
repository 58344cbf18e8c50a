// GET/POST /config/authority, POST /config/authority/auto-classify and
// GET/POST /config/instructions: the per-file authority weights the search
// multiplies scores by, and the project instructions every answer gets.

#include <cmath>

#include "common/text.h"
#include "corpus_keeper/corpus_keeper.h"
#include "server/http_app.h"
#include "server/management_common.h"
#include "server/route_table.h"
#include "server/services.h"

namespace zirn {

namespace {

// The store's column default, taken by a row whose category is null.
constexpr const char* DEFAULT_CATEGORY = "general";

// Returns the stored text as it is, with no length or other check; before anything is stored the
// reply is {"instructions": ""}.
http::Response get_instructions(Services& services) {
  Json reply = Json::object();
  reply["instructions"] = keeper_of(services).get_project_instructions();
  return http::Response::json(reply);
}

http::Response set_instructions(Services& services, http::Request& request) {
  const Json body = json_object_body(request);
  // A body with no "instructions" member gets "", so posting {} clears the stored instructions and
  // replies with length 0. A member that is present but null is not replaced by the default, so it
  // is refused as not a string.
  const Json value = member_or(body, "instructions", Json(""));
  if (!value.is_string()) throw HttpError(400, "instructions must be a string");
  const std::string text = value.get<std::string>();
  // The count is in code points, not bytes. For example, "Réponds en français" is 19 code points
  // but 21 UTF-8 bytes, because é and ç take two bytes each. The tests accept 100000 characters
  // and refuse 100001.
  const std::size_t length = code_point_count(text);
  if (length > MAX_INSTRUCTIONS_CHARS) {
    throw HttpError(400, "instructions may hold at most " + std::to_string(MAX_INSTRUCTIONS_CHARS) + " characters");
  }
  keeper_of(services).set_project_instructions(text);
  Json reply = Json::object();
  reply["status"] = "ok";
  reply["length"] = length;
  return http::Response::json(reply);
}

// Copies each category and its count into a JSON object; an empty set of counts gives {}.
Json counts_to_json(const CategoryCounts& counts) {
  Json out = Json::object();
  for (const auto& [category, count] : counts) out[category] = count;
  return out;
}

http::Response get_authority(Services& services) {
  Json summary = Json::object();
  // Keys the reply by category, and each group serialises itself. With no weights stored, the
  // whole reply is {"authority": {}}.
  for (const auto& [category, group] : keeper_of(services).get_authority_summary()) {
    summary[category] = group.to_json();
  }
  Json reply = Json::object();
  reply["authority"] = summary;
  return http::Response::json(reply);
}

// null, "", false and 0 all mean "not given".
std::string source_file_member(const Json& body) {
  const Json value = member_or(body, "source_file", Json());
  // The missing test runs before the type test, so false and 0 report "required". Any other
  // number, such as 12, falls through to "must be a string".
  const bool missing = value.is_null() || (value.is_string() && value.get<std::string>().empty()) ||
                       (value.is_boolean() && !value.get<bool>()) || (value.is_number() && value == Json(0));
  if (missing) throw HttpError(400, "source_file is required");
  if (!value.is_string()) throw HttpError(400, "source_file must be a string");
  refuse_nul(value.get<std::string>(), "source_file");
  return value.get<std::string>();
}

double weight_member(const Json& body) {
  // The default 1.0 applies only when the member is absent. The tests show that text such as "1.5"
  // converts to a number, while "high" and null give no value. isfinite then turns away "nan" and
  // "inf". Zero is allowed; any negative weight is refused.
  std::optional<double> weight = number_from_json(member_or(body, "weight", Json(1.0)));
  if (!weight || !std::isfinite(*weight)) throw HttpError(400, "weight must be a number");
  if (*weight < 0) throw HttpError(400, "weight must be >= 0");
  return *weight;
}

http::Response set_authority(Services& services, http::Request& request) {
  const Json body = json_object_body(request);
  const std::string source_file = source_file_member(body);
  const double weight = weight_member(body);
  // An absent category becomes "custom". A null category is accepted and stored as
  // DEFAULT_CATEGORY, so the file is listed under "general" in the summary.
  const Json category = member_or(body, "category", Json("custom"));
  if (!category.is_null() && !category.is_string()) throw HttpError(400, "category must be a string");
  keeper_of(services).set_authority(source_file, weight,
                                    category.is_null() ? DEFAULT_CATEGORY : category.get<std::string>());
  Json reply = Json::object();
  reply["source_file"] = source_file;
  reply["weight"] = weight;
  // Echoes the category as the request gave it, so a null category comes back as null even though
  // "general" was stored.
  reply["category"] = category;
  reply["status"] = "ok";
  return http::Response::json(reply);
}

http::Response auto_classify_authority(Services& services) {
  Json reply = Json::object();
  // auto_classify_all returns counts per category. The tests show it leaves a weight that was set
  // by hand unchanged, while still counting that file.
  reply["classified"] = counts_to_json(keeper_of(services).auto_classify_all());
  reply["status"] = "ok";
  return http::Response::json(reply);
}

}  // namespace

void register_instructions_routes(http::App& app, Services& services) {
  // Every route here uses the same_site guard; the tests show that a request carrying a foreign
  // Origin gets 403.
  app.route("GET", "/config/instructions", {}, [&services](http::Request&) { return get_instructions(services); },
            {http::Guard::same_site, false});
  app.route("POST", "/config/instructions", {},
            [&services](http::Request& request) { return set_instructions(services, request); },
            {http::Guard::same_site, true});
}

void register_authority_routes(http::App& app, Services& services) {
  app.route("GET", "/config/authority", {}, [&services](http::Request&) { return get_authority(services); },
            {http::Guard::same_site, false});
  app.route("POST", "/config/authority", {},
            [&services](http::Request& request) { return set_authority(services, request); },
            {http::Guard::same_site, true});
  app.route("POST", "/config/authority/auto-classify", {},
            [&services](http::Request&) { return auto_classify_authority(services); },
            {http::Guard::same_site, false});
}

}  // namespace zirn
