#pragma once
// POST /admin/backup (the archive as a streamed download) and POST
// /admin/restore (an archive streamed to a temporary file under a size cap,
// checked whole, then taken up by the running server).

namespace zirn {
struct Services;
namespace http {
class App;
}
}  // namespace zirn

namespace zirn::enterprise {

struct Enterprise;

void mount_backup_routes(http::App& app, Enterprise& enterprise, Services& services);

}  // namespace zirn::enterprise
