/*
 * Serves agent memories over HTTP. Each endpoint checks its input, passes the work to the corpus
 * keeper that keeper_of returns, and turns the keeper's result into JSON. Storing reads text, tags
 * and then the optional string members in that order, so the first bad member decides the 400
 * detail. It then reads the new record back to report what it supersedes. Recall and listing share
 * optional_param and parse_tag_filter to turn query text into filters. Only the two writing routes
 * carry a same_site guard.
 */
#include "server/memory_routes.h"

#include <stdexcept>

#include "common/text.h"
#include "corpus_keeper/corpus_keeper.h"
#include "server/http_app.h"
#include "server/management_common.h"
#include "server/route_table.h"
#include "server/services.h"

namespace zirn {

namespace {

constexpr std::size_t STORED_PREVIEW_CHARS = 100;

// Absent or null tags give nullopt, while an empty array gives an empty list. The count is checked
// before any element, so a list of 65 is refused without its members being read. Each tag's length
// is counted in code points, so 200 'é' (400 bytes) still pass.
std::optional<std::vector<std::string>> tags_member(const Json& body) {
  auto it = body.find("tags");
  if (it == body.end() || it->is_null()) return std::nullopt;
  if (!it->is_array()) throw HttpError(400, "tags must be a list of strings");
  if (it->size() > MAX_MEMORY_TAGS) {
    throw HttpError(400, "tags may hold at most " + std::to_string(MAX_MEMORY_TAGS) + " tags");
  }
  std::vector<std::string> tags;
  for (const Json& tag : *it) {
    if (!tag.is_string()) throw HttpError(400, "tags must be a list of strings");
    if (code_point_count(tag.get<std::string>()) > MAX_MEMORY_TAG_CHARS) {
      throw HttpError(400, "a tag may hold at most " + std::to_string(MAX_MEMORY_TAG_CHARS) + " characters");
    }
    tags.push_back(tag.get<std::string>());
  }
  return tags;
}

// An absent member gives "", which the caller refuses with the same detail as a blank one. Blank
// means nothing is left after strip, but the text returned is the unstripped original, so
// surrounding spaces are stored as sent.
std::string text_member(const Json& body) {
  auto it = body.find("text");
  if (it == body.end()) return "";
  if (!it->is_string()) throw HttpError(400, "text must be a string");
  std::string text = it->get<std::string>();
  if (strip(text).empty()) throw HttpError(400, "Memory text cannot be empty");
  if (code_point_count(text) > MAX_MEMORY_TEXT_CHARS) {
    throw HttpError(400, "Memory text may hold at most " + std::to_string(MAX_MEMORY_TEXT_CHARS) + " characters");
  }
  return text;
}

http::Response store_memory_endpoint(Services& services, http::Request& request) {
  const Json body = json_object_body(request);
  const std::string text = text_member(body);
  if (text.empty()) throw HttpError(400, "Memory text cannot be empty");
  auto tags = tags_member(body);
  auto session_id = optional_text_member(body, "session_id");
  // An absent source falls back to "agent"; an explicit null stays null, so the memory is stored
  // with no source.
  auto source = optional_text_member(body, "source", std::string("agent"));
  auto expires_at = optional_text_member(body, "expires_at");

  CorpusKeeper& keeper = keeper_of(services);
  std::string memory_id;
  try {
    memory_id = keeper.store_memory(text, tags, session_id, source, expires_at);
  } catch (const std::invalid_argument&) {
    throw HttpError(400, "expires_at must be an ISO 8601 time");
  }
  // The record is read back only to learn what it supersedes; when it can't be found, supersedes
  // is null.
  std::optional<MemoryRecord> record = keeper.get_memory(memory_id);
  Json reply = Json::object();
  reply["memory_id"] = memory_id;
  // The preview is cut by code points: 125 two-byte 'é' followed by more text yields its first 100
  // characters, which are 200 bytes.
  reply["stored"] = cut_code_points(text, STORED_PREVIEW_CHARS);
  reply["supersedes"] = record && record->supersedes ? Json(*record->supersedes) : Json();
  return http::Response::json(reply);
}

// A parameter that is present but empty still gives "", not nullopt; parse_tag_filter then treats
// it as no filter.
std::optional<std::string> optional_param(const http::Request& request, const char* name) {
  if (!request.has_param(name)) return std::nullopt;
  return request.text(name);
}

http::Response recall_memory_endpoint(Services& services, http::Request& request) {
  auto hits = keeper_of(services).recall_memories(request.text("q"), static_cast<int>(request.integer("limit")),
                                                  parse_tag_filter(optional_param(request, "tags")),
                                                  optional_param(request, "session_id"));
  Json reply = Json::array();
  for (const MemoryHit& hit : hits) reply.push_back(hit.to_json());
  return http::Response::json(reply);
}

http::Response list_memories_endpoint(Services& services, http::Request& request) {
  auto items = keeper_of(services).list_memories(optional_param(request, "session_id"),
                                                 parse_tag_filter(optional_param(request, "tags")),
                                                 static_cast<int>(request.integer("limit")));
  Json memories = Json::array();
  for (const MemoryListItem& item : items) memories.push_back(item.to_json());
  Json reply = Json::object();
  reply["memories"] = memories;
  // total counts the memories in this reply after limit is applied, so /memories?limit=1 reports
  // at most 1.
  reply["total"] = memories.size();
  return http::Response::json(reply);
}

http::Response delete_memory_endpoint(Services& services, http::Request& request) {
  auto it = request.path_params.find("memory_id");
  // A missing path parameter becomes "" and goes to the keeper like any other id; a false answer
  // becomes a 404 naming the id.
  const std::string memory_id = it == request.path_params.end() ? "" : it->second;
  if (!keeper_of(services).delete_memory(memory_id)) throw HttpError(404, "Memory not found: " + memory_id);
  Json reply = Json::object();
  reply["deleted"] = memory_id;
  return http::Response::json(reply);
}

}  // namespace

// nullopt means no filter, which differs from an empty list: " , ," splits into blanks that strip
// to nothing, giving {}.
std::optional<std::vector<std::string>> parse_tag_filter(const std::optional<std::string>& tags) {
  if (!tags || tags->empty()) return std::nullopt;
  std::vector<std::string> list;
  for (const std::string& raw_tag : split(*tags, ",")) {
    std::string_view tag = strip(raw_tag);
    if (!tag.empty()) list.emplace_back(tag);
  }
  return list;
}

void register_memory_routes(http::App& app, Services& services) {
  app.route("POST", "/memory", {},
            [&services](http::Request& request) { return store_memory_endpoint(services, request); },
            {http::Guard::same_site, true});
  app.route("GET", "/memory",
            {http::text_param("q", true, "Search query"), http::int_param("limit", 5, 1, 100),
             http::text_param("tags", false, "Comma-separated tag filter"), http::text_param("session_id", false)},
            [&services](http::Request& request) { return recall_memory_endpoint(services, request); });
  app.route("GET", "/memories",
            {http::text_param("session_id", false), http::text_param("tags", false, "Comma-separated tag filter"),
             http::int_param("limit", 50, 1, 500)},
            [&services](http::Request& request) { return list_memories_endpoint(services, request); });
  app.route("DELETE", "/memory/{memory_id}", {},
            [&services](http::Request& request) { return delete_memory_endpoint(services, request); },
            {http::Guard::same_site, false});
}

}  // namespace zirn
