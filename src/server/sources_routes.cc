// GET /sources, DELETE /sources and POST /refresh: the sources that ingest
// made, listed, removed and brought up to date with their folders.

#include <filesystem>
#include <system_error>

#include "common/console.h"
#include "common/text.h"
#include "corpus_keeper/corpus_keeper.h"
#include "corpus_keeper/source_rules.h"
#include "ingest/checked_open.h"
#include "ingest/chunker.h"
#include "models/responses.h"
#include "server/http_app.h"
#include "server/management_common.h"
#include "server/route_table.h"
#include "server/services.h"
#include "services/path_ingest.h"

namespace zirn {

namespace {

http::Response list_sources(Services& services) {
  SourcesResponse response;
  for (const SourceEntry& entry : keeper_of(services).get_sources()) {
    Source source;
    source.name = entry.name;
    source.type = entry.type;
    source.path = entry.path;
    source.chunks = entry.chunks;
    source.files = entry.files;
    source.ingested_at = entry.ingested_at;
    source.watch = entry.watch;
    response.sources.push_back(std::move(source));
  }
  response.total_chunks = keeper_of(services).source_chunk_total();
  return http::Response::json(response.to_json());
}

// Without `name` every source goes. A `name` that is given but empty is
// refused rather than read as "all": a source list that lost a name must not
// wipe the corpus.
http::Response delete_sources(Services& services, http::Request& request) {
  CorpusKeeper& keeper = keeper_of(services);
  RemoveResult result;
  if (request.has_param("name")) {
    const std::string name = request.text("name");
    if (name.empty()) throw HttpError(400, "Source name is empty (omit name to remove all sources)");
    result = keeper.remove_source(name);
  } else {
    result = keeper.remove_all();
  }
  DeleteResponse response;
  response.removed = result.removed;
  response.chunks_removed = result.chunks_removed;
  return http::Response::json(response.to_json());
}

// An editor refreshes only sources whose folder the editors' folders hold:
// elsewhere every file is refused, which must not cost the source its rows.
void check_editor_may_refresh(CorpusKeeper& keeper, const std::string& name, const std::string& folder) {
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) return;  // nothing is read: up to date
  const std::vector<std::string> folders = keeper.editor_folders();
  if (AllowedFolders(folders).hold(folder)) return;
  std::string listed;
  for (const std::string& allowed : folders) listed += (listed.empty() ? "" : ", ") + allowed;
  throw HttpError(403, "Editors may refresh only sources in the folders an admin lists in ZIRN_INGEST_FOLDERS (" +
                           (listed.empty() ? std::string("none is listed") : listed) + "): " + name);
}

// Why the folder of a folder source can't be read now; nullopt while it is
// a folder.
std::optional<std::string> folder_problem(const std::string& folder) {
  std::error_code ec;
  if (std::filesystem::is_directory(folder, ec)) return std::nullopt;
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
    return "can't be reached (" + ec.message() + ")";
  }
  if (std::filesystem::exists(folder, ec)) return std::string("is no longer a folder");
  return std::string("is missing");
}

// A folder gone from disk is not a source without files: its chunks stay
// searchable until it is back or the source is removed, and whoever asked
// is told, not answered "up_to_date".
http::Response folder_missing(const std::string& name, const std::string& folder, const std::string& problem) {
  const std::string detail = "The folder " + folder + " of source '" + name + "' " + problem +
                             ": its chunks are kept until it is back or the source is removed";
  console_line("  [REFRESH] " + strip_control(detail));
  Json reply = Json::object();
  reply["status"] = "folder_missing";
  reply["detail"] = detail;
  reply["changes"] = ChangeSet{}.to_json();
  return http::Response::json(reply);
}

http::Response refresh_source(Services& services, http::Request& request) {
  CorpusKeeper& keeper = keeper_of(services);
  const std::string name = request.text("name");
  std::optional<Json> entry = keeper.source_entry(name);
  if (!entry) throw HttpError(404, "Source not found: " + name);
  if (entry->value("type", Json()) != Json("directory")) {
    throw HttpError(400, "Only directory sources can be refreshed");
  }
  const Json path = entry->value("path", Json());
  if (path.is_string() && relative_folder_source("directory", path.get<std::string>())) {
    throw HttpError(400, "Source '" + name + "' was stored with the relative path '" + path.get<std::string>() +
                             "' and can't be refreshed: ingest the folder again by its absolute path");
  }
  const bool by_editor = bound_to_ingest_folders(request);
  if (by_editor && path.is_string()) check_editor_may_refresh(keeper, name, path.get<std::string>());
  const auto up_to_date = [] {
    Json reply = Json::object();
    reply["status"] = "up_to_date";
    reply["changes"] = ChangeSet{}.to_json();
    return http::Response::json(reply);
  };
  if (path.is_string()) {
    if (std::optional<std::string> problem = folder_problem(path.get<std::string>())) {
      return folder_missing(name, path.get<std::string>(), *problem);
    }
  }
  if (keeper.check_for_changes(name).empty()) return up_to_date();
  RefreshResult result;
  try {
    keeper.set_chunk_file(keeper_chunk_file(keeper));
    // An editor's request reads within the editors' folders, whoever added the source.
    const ReadBounds asker = by_editor ? ReadBounds::editor_folders : ReadBounds::anywhere;
    result = keeper.refresh_source(name, asker);
  } catch (const CorpusKeeper::RefreshOvertaken& overtaken) {
    // Removed meanwhile: answered as a source that was never there.
    throw HttpError(overtaken.removed() ? 404 : 409, overtaken.what());
  } catch (const RestoreNotUndone&) {
    throw;  // answered 503 with its own words
  } catch (const std::exception& error) {
    throw HttpError(500, std::string("Refresh failed: ") + error.what());
  }
  // Another refresh did the work first.
  if (result.new_files == 0 && result.changed_files == 0 && result.deleted_files == 0) return up_to_date();
  Json reply = Json::object();
  reply["status"] = "refreshed";
  const Json counts = result.to_json();
  for (const auto& [key, value] : counts.items()) reply[key] = value;
  return http::Response::json(reply);
}

}  // namespace

void register_refresh_routes(http::App& app, Services& services) {
  app.route("POST", "/refresh", {http::text_param("name", true, "Source name to refresh")},
            [&services](http::Request& request) { return refresh_source(services, request); },
            {http::Guard::same_site, false});
}

void register_sources_routes(http::App& app, Services& services) {
  app.route("GET", "/sources", {}, [&services](http::Request&) { return list_sources(services); });
  app.route("DELETE", "/sources",
            {http::text_param("name", false, "Source name to remove (omit to remove all)")},
            [&services](http::Request& request) { return delete_sources(services, request); },
            {http::Guard::same_site, false});
}

}  // namespace zirn
