#pragma once
// Test fixture: the real server in enterprise mode on a loopback port (the
// start-up sequence's services on a temp data folder, the enterprise layer
// and admin routes, the route table), with the first admin bootstrapped.

#include <memory>
#include <string>

#include "enterprise/admin_routes.h"
#include "enterprise/enterprise.h"
#include "enterprise/middleware.h"
#include "server/server_test_util.h"

namespace zirn::enterprise::testing {

inline constexpr const char* ADMIN_PASSWORD = "admin-pw";

class EnterpriseServerTest : public testing_server::ServerTest {
 protected:
  void start_enterprise(http::ServerLimits limits = {4, 1 << 20, 5, 5}) {
    if (!services_) start_services();
    enterprise_ = std::make_unique<Enterprise>(keeper().data_dir());
    boot_ = enterprise_->db.bootstrap(ADMIN_PASSWORD);
    serve(limits);
  }

  // Restarts only the HTTP side (same services and store), e.g. with other limits.
  void serve(http::ServerLimits limits) {
    stop_http();
    app_ = std::make_unique<http::App>(
        http::AppInfo{"ZIRN", std::string(ZIRN_VERSION), "Make any data searchable with cited answers."});
    app_->add_layer(enterprise_middleware(*enterprise_, *app_));
    mount_admin_routes(*app_, *enterprise_, services());
    register_routes(*app_, services());
    ASSERT_TRUE(app_->bind("127.0.0.1", 0));
    server_ = std::thread([this, limits] { app_->listen_after_bind(limits); });
    base_ = "http://127.0.0.1:" + std::to_string(app_->bound_port());
    ASSERT_TRUE(testing_server::wait_until([&] { return get("/health").status != 0; }));
  }

  HttpHeaders with_key(const std::string& key, HttpHeaders headers = {{"Content-Type", "application/json"}}) {
    headers.emplace_back("X-API-Key", key);
    return headers;
  }
  testing_server::Reply as_admin(const std::string& method, const std::string& path, const Json& body = nullptr) {
    return send(method, path, body.is_null() ? "" : dumps(body), with_key(boot_.api_key));
  }
  // The "zirn_session=..." pair of a login reply's Set-Cookie.
  static std::string cookie_of(const testing_server::Reply& reply) {
    const std::string set = reply.raw.header("Set-Cookie");
    return set.substr(0, set.find(';'));
  }

  std::unique_ptr<Enterprise> enterprise_;
  BootstrapResult boot_;
};

}  // namespace zirn::enterprise::testing
