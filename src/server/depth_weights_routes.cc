// POST /search-depth and GET, POST, DELETE /config/weights: how many
// candidates the core index fine-scores, and the weights it scores with.
// Both are saved as project settings so they outlive the process.

#include "common/pyfmt.h"
#include "corpus_keeper/corpus_keeper.h"
#include "engine/engine.h"
#include "server/http_app.h"
#include "server/management_common.h"
#include "server/route_table.h"
#include "server/search_routes.h"
#include "server/services.h"
#include "server/startup.h"
#include "services/fine_weights.h"

namespace zirn {

namespace {

http::Response set_search_depth(Services& services, http::Request& request) {
  const long long depth = request.integer("depth");
  // The route's int_param has already bounded depth to 0..MAX_SEARCH_DEPTH, so the cast to int
  // keeps the value. The engine is set before the setting is saved.
  engine::set_search_depth(static_cast<int>(depth));
  keeper_of(services).set_project_config("search_depth", py_int(depth));
  // For depth 0 the engine chooses the effective count itself; a fixed depth such as 5000 reports
  // 5000 and the note "Fixed at 5000 candidates".
  const int effective = engine::_effective_search_depth();
  Json reply = Json::object();
  reply["search_depth"] = depth;
  reply["effective"] = effective;
  reply["note"] = depth == 0 ? "Auto (" + py_int(effective) + " candidates)"
                             : "Fixed at " + py_int(depth) + " candidates";
  return http::Response::json(reply);
}

http::Response get_weights(Services& services) {
  const Json defaults = weights_to_json(engine::get_default_weights());
  Json reply = Json::object();
  try {
    std::optional<std::string> stored = keeper_of(services).get_project_config(WEIGHTS_KEY);
    // Stored weights win only when present, not empty, and valid JSON. An empty string (left by a
    // reset), bad JSON or a throwing store all fall through to the defaults with is_default true.
    if (stored && !stored->empty()) {
      if (std::optional<Json> parsed = parse_json(*stored)) {
        reply["weights"] = *parsed;
        reply["is_default"] = false;
        reply["defaults"] = defaults;
        return http::Response::json(reply);
      }
    }
  } catch (const std::exception&) {
    // an unreadable store answers the defaults
  }
  reply["weights"] = defaults;
  reply["is_default"] = true;
  reply["defaults"] = defaults;
  return http::Response::json(reply);
}

// The first override that fails a check ends the save; nothing is stored.
[[noreturn]] void refuse_weight(const WeightMerge& merge) {
  const std::string& name = merge.name;
  // not_finite shares the final throw with none; that path is only reached through set_weights,
  // which calls this only for a real problem.
  switch (merge.problem) {
    case WeightProblem::unknown_name:
      throw HttpError(400, "Unknown weight key: " + name + ". Valid: " + valid_weight_names_text());
    case WeightProblem::not_a_number:
      throw HttpError(400, "Weight '" + name + "' must be a number, got: " + value_text(merge.value));
    case WeightProblem::negative:
      throw HttpError(400, "Weight '" + name + "' must be >= 0");
    case WeightProblem::not_finite:
    case WeightProblem::none:
      break;
  }
  throw HttpError(400, "Weight '" + name + "' must be a finite number");
}

http::Response set_weights(Services& services, http::Request& request) {
  const Json body = json_object_body(request);
  // Takes either {"weights": {...}} or the overrides at the top level; when "weights" is present,
  // other top-level members are ignored.
  const Json overrides = body.contains("weights") ? body["weights"] : body;
  if (!overrides.is_object()) throw HttpError(422, "weights must be a JSON object");
  // The tests show each save merging over the built-in defaults, not over the previous save.
  WeightMerge merge = merge_weight_overrides(overrides);
  if (merge.problem != WeightProblem::none) refuse_weight(merge);
  // Reached only when every override passed, so a refused body leaves the stored text as it was.
  keeper_of(services).set_project_config(WEIGHTS_KEY, dumps(merge.weights));
  Json reply = Json::object();
  reply["weights"] = merge.weights;
  reply["status"] = "ok";
  return http::Response::json(reply);
}

http::Response reset_weights(Services& services) {
  // A reset stores an empty string instead of removing the key; get_weights reads empty as "use
  // defaults".
  keeper_of(services).set_project_config(WEIGHTS_KEY, "");
  Json reply = Json::object();
  reply["weights"] = weights_to_json(engine::get_default_weights());
  reply["status"] = "reset_to_defaults";
  return http::Response::json(reply);
}

}  // namespace

void register_search_depth_routes(http::App& app, Services& services) {
  app.route("POST", "/search-depth",
            {http::int_param("depth", std::nullopt, 0, MAX_SEARCH_DEPTH, "Candidates for fine-scoring. 0=auto.")},
            [&services](http::Request& request) { return set_search_depth(services, request); },
            {http::Guard::same_site, false});
}

void register_weights_routes(http::App& app, Services& services) {
  app.route("GET", "/config/weights", {}, [&services](http::Request&) { return get_weights(services); },
            {http::Guard::same_site, false});
  app.route("POST", "/config/weights", {},
            [&services](http::Request& request) { return set_weights(services, request); },
            {http::Guard::same_site, true});
  app.route("DELETE", "/config/weights", {}, [&services](http::Request&) { return reset_weights(services); },
            {http::Guard::same_site, false});
}

}  // namespace zirn
