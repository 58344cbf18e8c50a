// GET /browse: the sub-folders of one folder, for the page's folder picker.
// Folders only, hidden ones (leading ".") left out, names in code-point order.

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "server/http_app.h"
#include "server/management_common.h"
#include "server/route_table.h"
#include "server/services.h"

namespace zirn {

namespace {

namespace fs = std::filesystem;

// Uses the error_code overload, so a missing or unreadable path yields false instead of throwing.
// It follows symlinks, so a link to a folder counts as a folder.
bool is_folder(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

// Absolute and lexically normal, without a trailing separator ("/" stays).
std::string absolute_path(const std::string& path) {
  fs::path full = fs::path(path);
  // A relative path is resolved against the process's working directory.
  if (full.is_relative()) full = fs::current_path() / full;
  // The normalisation is lexical and never touches the disk. For example, "/tmp/../etc" becomes
  // "/etc", and "/a/b/" becomes "/a/b/" before the loop below trims it to "/a/b".
  std::string text = full.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

std::string parent_of(const std::string& path) {
  // The root is its own parent; an empty parent_path also falls back to "/".
  if (path == "/") return path;
  std::string parent = fs::path(path).parent_path().string();
  return parent.empty() ? "/" : parent;
}

std::string join_path(const std::string& folder, const std::string& name) {
  // The root case avoids producing "//name".
  return folder == "/" ? "/" + name : folder + "/" + name;
}

// The sorted names in `folder`. Throws HttpError 403 when reading is refused,
// fs::filesystem_error for any other failure.
std::vector<std::string> folder_names(const std::string& folder) {
  std::error_code error;
  fs::directory_iterator it(folder, error);
  // Only a refused permission maps to 403 here. Any other failure to open the folder surfaces as a
  // filesystem_error.
  if (error == std::errc::permission_denied) throw HttpError(403, "Permission denied: " + folder);
  if (error) throw fs::filesystem_error("cannot list folder", folder, error);
  std::vector<std::string> names;
  // increment(error) does not throw. An error met on the last step also ends the loop, which is
  // why the error is checked again after it.
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) throw fs::filesystem_error("cannot list folder", folder, error);
    names.push_back(it->path().filename().string());
  }
  if (error) throw fs::filesystem_error("cannot list folder", folder, error);
  // std::string compares byte by byte, so uppercase names sort first. For example, "B", "a b", "b"
  // come out in that order.
  std::sort(names.begin(), names.end());
  return names;
}

Json folder_entries(const std::string& folder) {
  Json dirs = Json::array();
  for (const std::string& name : folder_names(folder)) {
    // Skips hidden names (a leading '.'); is_folder then skips files and anything that is not a
    // folder.
    if (name.empty() || name.front() == '.') continue;
    const std::string full = join_path(folder, name);
    if (!is_folder(full)) continue;
    Json entry = Json::object();
    entry["name"] = name;
    entry["path"] = full;
    dirs.push_back(std::move(entry));
  }
  return dirs;
}

Json listing(const std::string& path, const std::string& parent, Json dirs) {
  Json reply = Json::object();
  reply["path"] = path;
  reply["parent"] = parent;
  reply["dirs"] = std::move(dirs);
  return reply;
}

http::Response browse(http::Request& request) {
  const std::string requested = request.text("path");
  refuse_nul(requested, "Path");
  // An absent or empty path lists the root, with "/" as both path and parent.
  if (requested.empty()) return http::Response::json(listing("/", "/", folder_entries("/")));
  const std::string folder = absolute_path(requested);
  // Files and missing paths alike give 404, reporting the normalised absolute path rather than the
  // text that was sent.
  if (!is_folder(folder)) throw HttpError(404, "Not a directory: " + folder);
  return http::Response::json(listing(folder, parent_of(folder), folder_entries(folder)));
}

}  // namespace

void register_browse_routes(http::App& app, Services&) {
  app.route("GET", "/browse", {http::text_param("path", false, "Directory to list", std::string(""))},
            [](http::Request& request) { return browse(request); }, {http::Guard::same_site, false});
}

}  // namespace zirn
