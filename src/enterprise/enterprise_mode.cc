/*
 * Sets up enterprise mode and runs its first-run step. wire builds the Enterprise state on the
 * data folder, prints any warnings from reading the trusted proxies, installs the enterprise
 * middleware and mounts the admin routes; first_run must follow it, since it dereferences
 * enterprise_ without a check. On a store that already has its admin, first_run may swap the
 * built-in password and prints the mode lines; otherwise a configuration check stops before
 * bootstrapping, and a real start creates the admin and prints first_run_box. Any exception sets
 * setup_failed, which the middleware answers with 503.
 */
#include "enterprise/enterprise_mode.h"

#include <exception>

#include "common/console.h"
#include "common/text.h"
#include "enterprise/admin_routes.h"
#include "enterprise/enterprise.h"
#include "enterprise/middleware.h"
#include "server/http_app.h"

namespace zirn::enterprise {

// Defaulted here, not in the header, because destroying std::unique_ptr<Enterprise> needs
// Enterprise complete, and the header only forward-declares it.
EnterpriseMode::EnterpriseMode() = default;
EnterpriseMode::~EnterpriseMode() = default;

void EnterpriseMode::wire(http::App& app, Services& services, const std::string& data_dir) {
  enterprise_ = std::make_unique<Enterprise>(data_dir);
  TrustedProxies proxies = read_trusted_proxies();
  for (const std::string& warning : proxies.warnings) console_line(warning);
  enterprise_->clients = ClientAddresses(std::move(proxies.addresses));
  app.add_layer(enterprise_middleware(*enterprise_, app));
  mount_admin_routes(app, *enterprise_, services);
}

void EnterpriseMode::first_run(const EnterpriseStart& start) {
  try {
    // Set first, before any step that can throw, so the refusal flag reflects where the server
    // listens even when the rest fails.
    enterprise_->default_password_refused = start.beyond_loopback;
    if (enterprise_->db.bootstrapped()) {
      replace_default_password(start);
      console_line("  Enterprise mode: ON (auth + RBAC + audit)");
      console_line("  Admin dashboard: /admin");
      return;
    }
    if (!start.admin_password) {
      console_line("  WARNING: ZIRN_ADMIN_PASSWORD is not set; the first admin gets the default password");
    }
    // The first admin's key is shown once: a check that made it would use
    // up the only showing, so the real start makes it.
    if (start.configuration_check) {
      console_line("  Enterprise mode: first run pending; the server's start creates the admin and shows its API key");
      return;
    }
    // The optional setting is passed on as is; when it is absent, the box below labels the login
    // as the built-in default.
    BootstrapResult result = enterprise_->db.bootstrap(start.admin_password);
    const AdminPassword password = start.admin_password ? AdminPassword::from_setting : AdminPassword::built_in_default;
    console_line("");
    for (const std::string& line : first_run_box(result, start.admin_address, password)) console_line(line);
    console_line("");
  } catch (const std::exception& error) {
    enterprise_->setup_failed = true;
    console_line(std::string("  Enterprise mode failed to initialize: ") + error.what());
    console_error("  Enterprise requests are refused (503) until the server starts cleanly");
  }
}

// A store made on loopback keeps the built-in password until a password is
// set: the set one takes its place, so the default never reaches a network.
void EnterpriseMode::replace_default_password(const EnterpriseStart& start) {
  // Without a set password there is nothing to replace it with, and a check must leave the store
  // exactly as it found it.
  if (!start.admin_password || start.configuration_check) return;
  // Nothing is printed when the store reports that no replacement happened.
  if (!enterprise_->db.replace_default_admin_password(*start.admin_password)) return;
  console_line("  Admin password: 'admin' still had the built-in default; it is now ZIRN_ADMIN_PASSWORD");
}

std::unique_ptr<EnterpriseExtension> make_enterprise_mode() { return std::make_unique<EnterpriseMode>(); }

std::vector<std::string> first_run_box(const BootstrapResult& result, const std::string& admin_address,
                                       AdminPassword password) {
  const std::string login = password == AdminPassword::from_setting
                                ? "Login: admin / the password in ZIRN_ADMIN_PASSWORD"
                                : "Login: admin / " + std::string(DEFAULT_ADMIN_PASSWORD) + " (this machine only)";
  // The whole key: the box is the only place it is ever shown.
  std::vector<std::string> box = boxed_banner({"Admin API Key: " + result.api_key,
                                               "Save this key! It won't be shown again.", "", login,
                                               "Dashboard: " + admin_address});
  // The first line is the top border, so dropping its two corners leaves the inner width; code
  // points are counted because "═" takes several bytes. With a 60-point border, width is 58 and
  // the 27-point title gives left = (58 − 27) / 2 = 15 and right = 58 − 15 − 27 = 16. Width must
  // be at least 27 for the unsigned subtraction to hold.
  const std::size_t width = code_point_count(box.front()) - 2;
  const std::string title = "ENTERPRISE MODE — FIRST RUN";
  const std::size_t left = (width - code_point_count(title)) / 2;
  const std::size_t right = width - left - code_point_count(title);
  std::string rule;
  for (std::size_t column = 0; column < width; ++column) rule += "═";
  // Puts the centred title row and a "╠═…╣" divider right under the top border, above the key
  // line.
  box.insert(box.begin() + 1,
             {"║" + std::string(left, ' ') + title + std::string(right, ' ') + "║", "╠" + rule + "╣"});
  for (std::string& line : box) line = "  " + line;
  return box;
}

}  // namespace zirn::enterprise
