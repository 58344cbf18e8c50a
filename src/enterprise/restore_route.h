#pragma once
// POST /admin/backup (the archive as a streamed download) and POST
// /admin/restore (an archive the server's intake spooled to an unnamed file
// under a size cap once an admin's request head was let through, checked
// whole, then taken up by the running server).

#include "server/http_app.h"

namespace zirn {
struct Services;
}  // namespace zirn

namespace zirn::enterprise {

struct Enterprise;

void mount_backup_routes(http::App& app, Enterprise& enterprise, Services& services);

// Holds the restore's take-up and the writes apart: a request that writes
// waits here while a restore asks or runs (only so many wait; the rest are
// answered 503 at once), then runs `next`. Only a caller that passed
// authentication and its role's check comes here, so no stranger takes a
// waiting place.
http::Response through_writer_gate(Enterprise& enterprise, http::Request& request, const http::App::Next& next);

}  // namespace zirn::enterprise
