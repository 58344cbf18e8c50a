#include "enterprise/restore_route.h"

#include <fstream>
#include <memory>

#include "common/console.h"
#include "common/files.h"
#include "common/text.h"
#include "corpus_keeper/corpus_keeper.h"
#include "enterprise/backup.h"
#include "enterprise/enterprise.h"
#include "server/http_app.h"
#include "server/management_common.h"
#include "common/spooled_body.h"

namespace zirn::enterprise {

namespace fs = std::filesystem;

namespace {

using http::Request;
using http::Response;

constexpr std::size_t DOWNLOAD_CHUNK_BYTES = 1 << 16;

// Work folders live in the data folder: the same file system as the live
// files, and as private.
std::shared_ptr<TempDir> work_dir(const Enterprise& enterprise, std::string_view purpose) {
  return std::make_shared<TempDir>(std::string(".") + std::string(purpose) + "-", fs::path(enterprise.db.data_dir()));
}

Response admin_backup(Enterprise& enterprise) {
  std::shared_ptr<TempDir> work = work_dir(enterprise, "backup");
  const fs::path archive = work->path() / "zirn_backup.zip";
  write_backup(enterprise.db.data_dir(), enterprise.db, archive, work->path());
  // The producer owns the work folder and removes it once the archive is sent.
  Response response = Response::event_stream([work, archive](http::StreamSink& sink) mutable {
    {
      std::ifstream in(archive, std::ios::binary);
      std::string buffer(DOWNLOAD_CHUNK_BYTES, '\0');
      while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const auto got = static_cast<std::size_t>(in.gcount());
        if (got == 0 || !sink.write(std::string_view(buffer.data(), got))) break;
      }
    }
    work.reset();
  });
  response.content_type = "application/zip";
  response.headers.clear();
  response.headers.emplace_back("Content-Disposition", "attachment; filename=zirn_backup.zip");
  return response;
}

bool is_archive_type(const Request& request) {
  const std::string type = ascii_lower(strip(split(request.header("Content-Type"), ";").front()));
  return type == "application/zip" || type == "application/octet-stream" || type == "application/x-zip-compressed";
}

std::optional<fs::path> member_file(const CheckedBackup& checked, const std::string& name) {
  auto it = checked.files.find(name);
  if (it == checked.files.end()) return std::nullopt;
  return it->second;
}

// Takes up a checked archive: the secret key first (the keeper reads the
// saved LLM key with it), then the corpus and its manifest, then the
// accounts, whose login sessions then end.
void apply_backup(Enterprise& enterprise, Services& services, const CheckedBackup& checked) {
  const fs::path data_dir(enterprise.db.data_dir());
  if (auto key = member_file(checked, "secret.key")) {
    write_file_atomic(data_dir / "secret.key", read_file(*key).value_or(""), 0600);
  }
  auto corpus = member_file(checked, "corpus.db");
  if (corpus || checked.sources || member_file(checked, "secret.key")) {
    keeper_of(services).take_up_restore(corpus, checked.sources);
  }
  if (auto accounts = member_file(checked, "enterprise.db")) {
    enterprise.db.replace_from(*accounts);
    enterprise.sessions.clear();
  }
}

Response admin_restore(Enterprise& enterprise, Services& services, Request& request) {
  if (!is_archive_type(request)) {
    throw HttpError(415, "A restore takes a ZIP archive (Content-Type: application/zip or application/octet-stream)");
  }
  if (!request.spooled_body) throw HttpError(400, "The restore request has no archive");
  std::shared_ptr<TempDir> work = work_dir(enterprise, "restore");
  const fs::path members = work->path() / "members";
  fs::create_directory(members);
  std::lock_guard one_at_a_time(enterprise.restore_mutex);
  CheckedBackup checked;
  try {
    checked = check_backup(request.spooled_body->path(), members, restore_limits());
  } catch (const InvalidBackup& error) {
    throw HttpError(error.status(), error.what());
  }
  request.spooled_body.reset();  // room for the copies the take-up makes
  try {
    apply_backup(enterprise, services, checked);
  } catch (const std::exception& error) {
    // The whole story (with the server's paths) is for the server's log.
    console_error(std::string("  [ADMIN] restore failed: ") + error.what());
    throw HttpError(500, "The restore could not be applied (disk or database failure); see the server log");
  }
  Json restored = Json::array();
  for (const std::string& name : checked.names) restored.push_back(name);
  console_line("  [ADMIN] restored " + dumps(restored));
  return Response::json(Json{{"restored", restored}});
}

}  // namespace

void mount_backup_routes(http::App& app, Enterprise& enterprise, Services& services) {
  app.route("POST", "/admin/backup", {}, [&enterprise](Request&) { return admin_backup(enterprise); });
  // A backup may be gigabytes: it goes to a file as it arrives, never into
  // memory, and only once the caller is known to be an admin.
  http::RouteOptions upload;
  upload.raw_body = true;
  upload.max_body_bytes = restore_limits().max_upload_bytes;
  upload.body = http::BodyMode::spooled;
  app.route("POST", "/admin/restore", {},
            [&enterprise, &services](Request& request) { return admin_restore(enterprise, services, request); },
            upload);
}

}  // namespace zirn::enterprise
