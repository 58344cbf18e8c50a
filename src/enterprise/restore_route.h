#pragma once
// POST /admin/backup (the archive as a streamed download) and POST
// /admin/restore (an archive the server's intake spooled to an unnamed file
// under a size cap once an admin's request head was let through, checked
// whole, then taken up by the running server).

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
