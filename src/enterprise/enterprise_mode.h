#pragma once
// Enterprise mode of zirn-server: at load it opens enterprise.db, installs
// the authentication layer as the outermost layer and mounts the admin
// routes; at start-up it runs the first-run bootstrap (or prints that
// enterprise mode is on) before the listener serves.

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
  void first_run(const std::string& admin_address) override;

  Enterprise& state() { return *enterprise_; }

 private:
  std::unique_ptr<Enterprise> enterprise_;
};

// The factory the program hands to run_server().
std::unique_ptr<EnterpriseExtension> make_enterprise_mode();

// The boxed first-run notice (without the blank lines around it): the
// first key cut to 40 characters, and the admin page's address.
std::vector<std::string> first_run_box(const BootstrapResult& result, const std::string& admin_address);

}  // namespace zirn::enterprise
