#pragma once
// Enterprise mode of zirn-server: at load it opens enterprise.db, reads the
// proxies whose forwarded client addresses it takes (ZIRN_TRUSTED_PROXIES),
// installs the authentication layer as the outermost layer and mounts the
// admin routes; at start-up, before the listener serves, it runs the first-run
// bootstrap, or replaces the built-in admin password where the admin still
// has it and ZIRN_ADMIN_PASSWORD is set (or prints that enterprise mode is
// on). Beyond loopback the built-in password is never accepted. A
// configuration check (--exit-after-startup) leaves both to the real start.

#include <memory>
#include <string>
#include <vector>

#include "server/server_main.h"

namespace zirn::enterprise {

struct Enterprise;
struct BootstrapResult;

class EnterpriseMode : public EnterpriseExtension {
 public:
  EnterpriseMode();
  ~EnterpriseMode() override;

  void wire(http::App& app, Services& services, const std::string& data_dir) override;
  void first_run(const EnterpriseStart& start) override;

  Enterprise& state() { return *enterprise_; }

 private:
  void replace_default_password(const EnterpriseStart& start);

  std::unique_ptr<Enterprise> enterprise_;
};

// The factory the program hands to run_server().
std::unique_ptr<EnterpriseExtension> make_enterprise_mode();

// Where the first admin's password came from.
enum class AdminPassword : bool { built_in_default, from_setting };

// The boxed first-run notice (without the blank lines around it): the whole
// first key, how the admin logs in, and the admin page's address.
std::vector<std::string> first_run_box(const BootstrapResult& result, const std::string& admin_address,
                                       AdminPassword password);

}  // namespace zirn::enterprise
