#pragma once
// The zirn-server program: configuration, data directory, enterprise mode,
// routes, binding, start-up, serving.

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace zirn {

namespace http {
class App;
}
struct Services;

// What the first run of enterprise mode needs of the server's settings.
struct EnterpriseStart {
  std::string admin_address;                  // the admin page, for the console
  bool beyond_loopback = false;               // other machines reach the server
  std::optional<std::string> admin_password;  // ZIRN_ADMIN_PASSWORD, when set
  bool configuration_check = false;           // --exit-after-startup: change nothing, show no key
};

// Enterprise mode as the server drives it. The program, which sits above
// both, supplies it (enterprise/main_server.cc); this library knows only
// this interface.
class EnterpriseExtension {
 public:
  virtual ~EnterpriseExtension() = default;
  // At load, before the server's own routes: opens the store on
  // `data_dir`, installs the request layer on `app` and mounts the admin
  // routes. Throws on failure. `app` and `services` outlive the extension.
  virtual void wire(http::App& app, Services& services, const std::string& data_dir) = 0;
  // The start-up step before the listener serves: the first run, or the
  // checks of an existing store (the built-in admin password is replaced by
  // `start.admin_password`, and refused beyond loopback). A configuration
  // check writes nothing: no first admin, no key, no password change. Never
  // throws (a failure is printed and handled inside).
  virtual void first_run(const EnterpriseStart& start) = 0;
};
using EnterpriseFactory = std::function<std::unique_ptr<EnterpriseExtension>()>;

// Runs the program; returns its exit code. With `exit_after_startup` it
// stops after the start-up sequence instead of serving (a configuration
// check). `enterprise` makes the extension when ZIRN_ENTERPRISE is set;
// without one, enterprise mode can't start and the server exits. Never
// throws.
int run_server(bool exit_after_startup, const EnterpriseFactory& enterprise = {});

}  // namespace zirn
