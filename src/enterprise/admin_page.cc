/*
 * Defines the admin page as one fixed, minimal HTML document.
 */
#include "enterprise/admin_routes.h"

namespace zirn::enterprise {

std::string_view _admin_html() { return "<!DOCTYPE html><html lang=\"en\"><title>ZIRN Admin</title></html>"; }

}  // namespace zirn::enterprise
