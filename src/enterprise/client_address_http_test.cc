// The forwarded client as the real server reads it off the wire: the header
// is taken as sent, never percent-decoded on the way.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "enterprise/client_address.h"
#include "enterprise/enterprise_test_util.h"

namespace zirn::enterprise {
namespace {

using testing_server::Reply;

class ForwardedOverHttpTest : public testing::EnterpriseServerTest {
 protected:
  void SetUp() override {
    EnterpriseServerTest::SetUp();
    start_enterprise();
    enterprise_->clients = ClientAddresses({"127.0.0.1"});
  }
};

// A zone spelled like a percent escape ("fe80::1%10", "%99", "%abc") was
// decoded by the HTTP library into a control byte: the address became
// garbage and the client was counted under the proxy's own address, outside
// its allowance. And an escaped address ("203.0.113.%37") became an address
// no proxy wrote.
TEST_F(ForwardedOverHttpTest, TheForwardedAddressIsReadAsSent) {
  struct Case {
    std::string forwarded;
    std::string client;
  };
  const Case cases[] = {
      {"fe80::1%10", "fe80::1"},
      {"fe80::1%99", "fe80::1"},
      {"fe80::1%abc", "fe80::1"},
      {"fe80::1%25", "fe80::1"},
      {"fe80::1%1", "fe80::1"},
      {"fe80::1%eth0", "fe80::1"},
      {"2001:db8::1%10", "2001:db8::1"},
      {"[2001:DB8::1%41]", "2001:db8::1"},
      {"198.51.100.1, 2001:db8::2%2f", "2001:db8::2"},
      {"203.0.113.7", "203.0.113.7"},
      {"203.0.113.%37", "127.0.0.1"},   // an escape is no address
      {"%32%30%33.0.113.7", "127.0.0.1"},
      {"203.0.113.7%2C198.51.100.1", "127.0.0.1"},
  };
  std::map<std::string, std::string> wanted;  // request path -> client
  for (std::size_t idx = 0; idx < std::size(cases); ++idx) {
    const std::string path = "/forwarded-" + std::to_string(idx);
    Reply reply = send("GET", path, "", {{"X-Forwarded-For", cases[idx].forwarded}});
    EXPECT_EQ(reply.status, 401) << cases[idx].forwarded;
    wanted["GET " + path] = cases[idx].client;
  }
  std::map<std::string, std::string> seen;
  const Json rows = as_admin("GET", "/admin/audit?action=unauthorized&limit=-1").body["audit"];
  for (const Json& row : rows) {
    seen[row["detail"]] = row["ip"];
  }
  for (std::size_t idx = 0; idx < std::size(cases); ++idx) {
    const std::string action = "GET /forwarded-" + std::to_string(idx);
    EXPECT_EQ(seen[action], wanted[action]) << cases[idx].forwarded;
  }
}

}  // namespace
}  // namespace zirn::enterprise
