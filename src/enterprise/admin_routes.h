#pragma once
// The /admin API of enterprise mode and the admin page: login and logout,
// users, API keys, organisations, the audit log and its CSV, counts, backup
// and restore. Who may call them is decided by the request layer
// (middleware.h) before a handler runs; handlers check no roles.
//
// Not thread-safe to mount: call before the server listens.

#include <cstdint>
#include <string_view>

namespace zirn {
struct Services;
namespace http {
class App;
}
}  // namespace zirn

namespace zirn::enterprise {

struct Enterprise;

// The largest body POST /admin/login takes (413 beyond it, before the body
// is read): room for any name and password, nothing for filling a disk.
inline constexpr std::uint64_t LOGIN_MAX_BODY_BYTES = 16u << 10;

// Registers the seventeen routes in their fixed order. `enterprise` and
// `services` must outlive `app`'s serving.
void mount_admin_routes(http::App& app, Enterprise& enterprise, Services& services);

// The admin page, one self-contained HTML document (embedded at build time).
std::string_view _admin_html();
// The Content-Security-Policy sent with it: its own inline style and
// script only (by hash), requests to this server only.
const std::string& admin_page_csp();

}  // namespace zirn::enterprise
