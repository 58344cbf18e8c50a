#include "enterprise/client_address.h"

#include <gtest/gtest.h>

#include "support/test_env.h"

namespace zirn::enterprise {
namespace {

// Every address of one /64 is one key; IPv4 addresses and other /64s are
// their own; spellings of one address are one key.
TEST(AddressKey, IPv6CountsByItsPrefix) {
  struct Case {
    const char* address;
    const char* key;
  };
  const Case cases[] = {
      {"203.0.113.7", "203.0.113.7"},
      {"::ffff:203.0.113.7", "203.0.113.7"},
      {"[::FFFF:CB00:7107]", "203.0.113.7"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:DB8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
      {"[2001:db8:1:2:0:0:0:9]", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"::1", "::/64"},
      // A link-local caller takes any address on its link; each link is its own.
      {"fe80::1%eth0", "fe80::/64%eth0"},
      {"fe80::a:b:c:d%eth0", "fe80::/64%eth0"},
      {"fe80::a:b:c:d%eth1", "fe80::/64%eth1"},
      {"[FE80::2%1]", "fe80::/64%lo"},  // a link's number is its name
      {"fe80::1", "fe80::/64"},           // a forwarded hop: no link
      {"2001:db8:1:2::1%eth0", "2001:db8:1:2::/64"},  // a zone names nothing here
      {"unknown", "unknown"},
      {"10.0.0.1%eth0", "10.0.0.1%eth0"},
      {"203.0.113.7:8080", "203.0.113.7:8080"},
  };
  for (const Case& c : cases) EXPECT_EQ(address_key(c.address), c.key) << c.address;
}

TEST(CanonicalAddress, RefusesWhatIsNoAddress) {
  for (const char* text : {"", " 10.0.0.1", "10.0.0.1 ", "10.1", "127.1", "10.0.0.1:80", "[10.0.0.1", "10.0.0.1%eth0",
                           "%eth0", "[fe80::1]%eth0", "zirn.lan", "[]", "1.2.3.4.5", "::g", "fe80::1%",
                           "fe80::1%a/b", "fe80::1%a b", "fe80::1%%eth0"}) {
    EXPECT_FALSE(canonical_address(text).has_value()) << "'" << text << "'";
    EXPECT_FALSE(canonical_address(text, Zone::kept).has_value()) << "'" << text << "'";
  }
}

TEST(CanonicalAddress, KeepsTheZoneOfALinkLocalAddressOnlyWhenAsked) {
  struct Case {
    const char* text;
    const char* dropped;
    const char* kept;
  };
  const Case cases[] = {
      {"fe80::1%eth0", "fe80::1", "fe80::1%eth0"},
      {"[FE80::0:1%eth0]", "fe80::1", "fe80::1%eth0"},
      {"fe80::1%1", "fe80::1", "fe80::1%lo"},
      {"2001:db8::1%eth0", "2001:db8::1", "2001:db8::1"},
      {"::ffff:10.0.0.1%eth0", "10.0.0.1", "10.0.0.1"},
      {"fe80::1", "fe80::1", "fe80::1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(canonical_address(c.text, Zone::dropped), c.dropped) << c.text;
    EXPECT_EQ(canonical_address(c.text, Zone::kept), c.kept) << c.text;
  }
}

http::Request from(std::string remote, std::vector<std::string> forwarded) {
  http::Request request;
  request.remote_addr = std::move(remote);
  for (std::string& value : forwarded) request.headers.emplace_back("X-Forwarded-For", std::move(value));
  return request;
}

// Only a trusted proxy's header is read, and of it only what the trusted
// proxies wrote: the last hop that is not one of them.
TEST(ClientAddresses, TakeTheForwardedClientOnlyFromTrustedProxies) {
  const ClientAddresses clients({"127.0.0.1", "10.0.0.2", "fe80::1%v0"});
  struct Case {
    const char* remote;
    std::vector<std::string> forwarded;
    const char* client;
  };
  const Case cases[] = {
      {"127.0.0.1", {"203.0.113.7"}, "203.0.113.7"},
      {"::ffff:127.0.0.1", {"203.0.113.7"}, "203.0.113.7"},
      {"127.0.0.1", {"198.51.100.1, 203.0.113.7"}, "203.0.113.7"},  // the client wrote the first
      {"127.0.0.1", {"198.51.100.1", "203.0.113.7"}, "203.0.113.7"},  // headers in order
      {"127.0.0.1", {"203.0.113.7, 10.0.0.2"}, "203.0.113.7"},        // through two trusted proxies
      {"127.0.0.1", {"2001:DB8::7"}, "2001:db8::7"},
      {"127.0.0.1", {"[2001:db8::7]"}, "2001:db8::7"},
      {"127.0.0.1", {"203.0.113.7, not-an-address"}, "127.0.0.1"},
      {"127.0.0.1", {"10.0.0.2"}, "127.0.0.1"},
      {"127.0.0.1", {""}, "127.0.0.1"},
      {"127.0.0.1", {}, "127.0.0.1"},
      {"198.51.100.9", {"203.0.113.7"}, "198.51.100.9"},  // not a proxy: its header is its own to write
      {"fe80::9%eth0", {"203.0.113.7"}, "fe80::9%eth0"},   // a peer, on the link it came over
      {"fe80::1%v0", {"203.0.113.7"}, "203.0.113.7"},      // the proxy, on its link
      {"fe80::1%v1", {"203.0.113.7"}, "fe80::1%v1"},       // its address on another link
      {"127.0.0.1", {"fe80::7%eth0"}, "fe80::7"},          // a forwarded zone is the caller's text
      {"127.0.0.1", {"203.0.113.7, fe80::1%v0"}, "fe80::1"},
      // A port some proxies write after the client's address.
      {"127.0.0.1", {"203.0.113.7:4711"}, "203.0.113.7"},
      {"127.0.0.1", {"[2001:db8::7]:8080"}, "2001:db8::7"},
      {"127.0.0.1", {"[fe80::7%eth0]:8080"}, "fe80::7"},
      {"127.0.0.1", {"2001:db8::7:8080"}, "2001:db8::7:8080"},  // no brackets: all of it is the address
      {"127.0.0.1", {"203.0.113.7:123456"}, "127.0.0.1"},
      {"127.0.0.1", {"203.0.113.7:"}, "127.0.0.1"},
      {"", {"203.0.113.7"}, "unknown"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(clients.client_of(from(c.remote, c.forwarded)), c.client)
        << c.remote << " " << (c.forwarded.empty() ? "-" : c.forwarded.front());
  }
  // An entry without a zone matches no peer that has one.
  EXPECT_EQ(ClientAddresses({"fe80::1"}).client_of(from("fe80::1%v1", {"203.0.113.7"})), "fe80::1%v1");
  // None trusted (the default): no header is read.
  EXPECT_EQ(ClientAddresses().client_of(from("127.0.0.1", {"203.0.113.7"})), "127.0.0.1");
}

TEST(TrustedProxies, ReadAddressesAndWarnOfTheRest) {
  zirn::testing::ScopedEnv env(
      "ZIRN_TRUSTED_PROXIES", " 127.0.0.1, ,::FFFF:10.0.0.2,[::1], proxy.lan ,10.0.0.0/8,fe80::1%v0,fe80::2,FE80::3%1");
  TrustedProxies proxies = read_trusted_proxies();
  EXPECT_EQ(proxies.addresses,
            (std::vector<std::string>{"127.0.0.1", "10.0.0.2", "::1", "fe80::1%v0", "fe80::3%lo"}));
  ASSERT_EQ(proxies.warnings.size(), 3u);
  EXPECT_NE(proxies.warnings[0].find("'proxy.lan' ignored"), std::string::npos) << proxies.warnings[0];
  EXPECT_NE(proxies.warnings[1].find("'10.0.0.0/8' ignored"), std::string::npos) << proxies.warnings[1];
  EXPECT_NE(proxies.warnings[2].find("'fe80::2' ignored (a link-local address names its link"), std::string::npos)
      << proxies.warnings[2];
}

}  // namespace
}  // namespace zirn::enterprise
