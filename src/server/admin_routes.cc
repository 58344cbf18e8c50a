/*
 * Serves three read-only admin routes: reader formats split into supported and needing
 * installation, the notices file as an escaped HTML page, and the ray engine's metrics. The
 * notices lookup walks a candidate list in order. That list comes from a mutex-guarded test
 * override when one is set, else from the executable's directory and the working directory.
 */
#include "server/admin_routes.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include "common/files.h"
#include "common/text.h"
#include "ingest/readers/reader_table.h"
#include "ranking/ray_engine.h"
#include "ranking/ray_metrics.h"
#include "server/http_app.h"
#include "server/route_table.h"
#include "server/services.h"

namespace zirn {

namespace {

std::mutex candidates_mutex;
std::optional<std::vector<std::filesystem::path>> candidates_override;  // GUARDED_BY(candidates_mutex)

std::filesystem::path program_dir() {
  std::error_code error;
  // Resolves the running executable through the /proc link. When that fails, the working directory
  // is used as the program directory.
  std::filesystem::path program = std::filesystem::canonical("/proc/self/exe", error);
  if (error) return std::filesystem::current_path();
  return program.parent_path();
}

std::vector<std::filesystem::path> current_candidates() {
  {
    std::lock_guard lock(candidates_mutex);
    // The override is copied out while the lock is held. The real candidate list is built after
    // the lock is released.
    if (candidates_override) return *candidates_override;
  }
  return licenses_candidates(program_dir(), std::filesystem::current_path());
}

http::Response get_formats() {
  Json supported = Json::array();
  Json needs_install = Json::object();
  std::vector<std::string> names;
  for (const auto& [suffix, status] : readers::get_supported_formats()) {
    // A status counts as supported only when it begins with "supported". Any other status text is
    // reported as it stands under needs_install, keyed by suffix.
    if (status.rfind("supported", 0) == 0) {
      names.push_back(suffix);
    } else {
      needs_install[suffix] = status;
    }
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) supported.push_back(name);
  Json reply = Json::object();
  reply["supported_count"] = names.size();
  reply["supported"] = supported;
  reply["needs_install_count"] = needs_install.size();
  reply["needs_install"] = needs_install;
  return http::Response::json(reply);
}

http::Response get_licenses() {
  for (const std::filesystem::path& candidate : current_candidates()) {
    std::error_code error;
    // Missing candidates, and ones whose existence check errors, are skipped. The first existing
    // one decides the response.
    if (!std::filesystem::exists(candidate, error)) continue;
    std::optional<std::string> text = read_file(candidate);
    // An existing file that cannot be read, or is not UTF-8, throws instead of falling through to
    // the next candidate.
    if (!text || !is_valid_utf8(*text)) {
      throw std::runtime_error("cannot read " + candidate.string() + " as UTF-8 text");
    }
    return http::Response::html(licenses_page(*text));
  }
  std::string detail(LICENSES_FILE_NAME);
  detail.append(" file not found");
  Json body = Json::object();
  body["detail"] = detail;
  return http::Response::json(body, 404);
}

http::Response admin_rt_stats(const Services& services) {
  if (!services.ray_engine) return http::Response::json(Json{{"enabled", false}});
  return http::Response::json(to_json(services.ray_engine->get_metrics()));
}

}  // namespace

std::vector<std::filesystem::path> licenses_candidates(const std::filesystem::path& program_dir,
                                                       const std::filesystem::path& working_dir) {
  const std::filesystem::path name{std::string(LICENSES_FILE_NAME)};
  const std::filesystem::path package_parent = program_dir.parent_path();
  return {working_dir / name, package_parent / name, package_parent.parent_path() / name, working_dir / name,
          working_dir / "pypi" / name};
}

void set_licenses_candidates_for_testing(std::optional<std::vector<std::filesystem::path>> candidates) {
  std::lock_guard lock(candidates_mutex);
  candidates_override = std::move(candidates);
}

std::string licenses_page(std::string_view text) {
  // "&" is escaped first so that the "&lt;" made for "<" is not escaped again. For example, "a &
  // <b" becomes "a &amp; &lt;b".
  const std::string escaped = replace_all(replace_all(text, "&", "&amp;"), "<", "&lt;");
  return "<pre style='font-family:monospace;background:#0a0a0f;color:#e0e0e0;padding:40px;margin:0;"
         "min-height:100vh'>" +
         escaped + "</pre>";
}

void register_admin_rt_stats_routes(http::App& app, Services& services) {
  // The handler captures services by reference, so the Services object must outlive the app.
  // ray_engine is checked again on each request.
  app.route("GET", "/admin/rt-stats", {}, [&services](http::Request&) { return admin_rt_stats(services); });
}

void register_formats_routes(http::App& app, Services&) {
  app.route("GET", "/formats", {}, [](http::Request&) { return get_formats(); });
}

void register_licenses_routes(http::App& app, Services&) {
  app.route("GET", "/licenses", {}, [](http::Request&) { return get_licenses(); });
}

}  // namespace zirn
