#pragma once
// The authentication and role layer: the outermost layer of the server in
// enterprise mode. For each request, in order: exempt routes pass
// untouched; after a failed first run everything else is 503; the
// first-run route passes only before any user exists; the caller comes from
// the X-API-Key header (or the api_key query parameter), else from the
// login-session cookie (re-read from the store, so a deleted or demoted
// user loses rights at once); no caller -> 401 and an audit row; a role
// below the route's minimum -> 403 and an audit row; a cookie caller's
// unsafe request from another origin -> 403 and an audit row; otherwise the
// caller is attached, a write passes the restore's gate (restore_route.h),
// the rest of the chain runs and its outcome is audited with the response
// status. The client is the connecting address, or the
// one a trusted proxy forwards (client_address.h; then the request's
// remote_addr becomes it). Audit rows are limited per address (no caller)
// or per caller, the rest counted (write_audit_row); an admin's changes are
// always written.
//
// Refusals are {"error": text} with no "detail". Failures of the store
// propagate (the app answers 500) and then no outcome row is written.

#include "server/http_app.h"

namespace zirn::enterprise {

struct Enterprise;

inline constexpr std::string_view UNAUTHORIZED_TEXT = "Authentication required. Provide X-API-Key header.";

// The layer bound to `enterprise` and to `app` (for its served host names).
// Both must outlive the layer.
http::App::Layer enterprise_middleware(Enterprise& enterprise, const http::App& app);

}  // namespace zirn::enterprise
