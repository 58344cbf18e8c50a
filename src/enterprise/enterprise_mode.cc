#include "enterprise/enterprise_mode.h"

#include <exception>

#include "common/console.h"
#include "common/files.h"
#include "common/text.h"
#include "enterprise/admin_routes.h"
#include "enterprise/enterprise.h"
#include "enterprise/middleware.h"
#include "server/http_app.h"

namespace zirn::enterprise {

EnterpriseMode::EnterpriseMode() = default;
EnterpriseMode::~EnterpriseMode() = default;

void EnterpriseMode::wire(http::App& app, Services& services, const std::string& data_dir) {
  enterprise_ = std::make_unique<Enterprise>(data_dir);
  app.add_layer(enterprise_middleware(*enterprise_, app));
  mount_admin_routes(app, *enterprise_, services);
}

void EnterpriseMode::first_run(const std::string& admin_address) {
  try {
    if (enterprise_->db.bootstrapped()) {
      console_line("  Enterprise mode: ON (auth + RBAC + audit)");
      console_line("  Admin dashboard: /admin");
      return;
    }
    if (!env_var("ZIRN_ADMIN_PASSWORD")) {
      console_line("  WARNING: ZIRN_ADMIN_PASSWORD is not set; the first admin gets the default password");
    }
    BootstrapResult result = enterprise_->db.bootstrap();
    console_line("");
    for (const std::string& line : first_run_box(result, admin_address)) console_line(line);
    console_line("");
  } catch (const std::exception& error) {
    enterprise_->setup_failed = true;
    console_line(std::string("  Enterprise mode failed to initialize: ") + error.what());
    console_error("  Enterprise requests are refused (503) until the server starts cleanly");
  }
}

std::unique_ptr<EnterpriseExtension> make_enterprise_mode() { return std::make_unique<EnterpriseMode>(); }

std::vector<std::string> first_run_box(const BootstrapResult& result, const std::string& admin_address) {
  return {
      "  ╔══════════════════════════════════════════════════╗",
      "  ║           ENTERPRISE MODE — FIRST RUN            ║",
      "  ╠══════════════════════════════════════════════════╣",
      "  ║  Admin API Key: " + cut_code_points(result.api_key, 40) + "...  ║",
      "  ║  Save this key! It won't be shown again.        ║",
      "  ║                                                  ║",
      "  ║  Login: admin / (ZIRN_ADMIN_PASSWORD or 'kelpo') ║",
      "  ║  Dashboard: " + admin_address + std::string(11, ' ') + "║",
      "  ╚══════════════════════════════════════════════════╝",
  };
}

}  // namespace zirn::enterprise
