#pragma once
// Where a clone of a git URL connects: with private addresses blocked
// (ZIRN_FETCH_BLOCK_PRIVATE), the host is resolved and checked before git
// runs, and git is held to the addresses checked.

#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace zirn {

// A clone refused before git ran. The message never holds credentials of
// the URL.
class GitAddressRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct GitAddressCheck {
  // The numeric addresses ("192.0.2.7", "2001:db8::1") `host` resolves to;
  // empty when it resolves to none. Default: the system's resolver.
  std::function<std::vector<std::string>(const std::string& host)> resolve;
  // Whether git may not connect to `address`. Default: loopback, private,
  // link-local, multicast and unspecified addresses, as the web fetches
  // refuse them.
  std::function<bool(const std::string& address)> refused;
  // The proxy git would take from the environment for "http" or "https"
  // ("" for none). Default: the variables libcurl reads, as the web
  // fetches take them.
  std::function<std::string(const std::string& protocol)> proxy;

  static GitAddressCheck system();
};

// How git is run for one clone.
struct GitFetchPlan {
  std::string url;                                          // what git is given
  std::vector<std::string> config;                          // "name=value", each for "git -c"
  std::vector<std::pair<std::string, std::string>> env_set;  // added to git's environment
};

// The plan for cloning `git_url` with private addresses blocked. Local forms
// (paths, "file://") are no network fetch: their plan is the URL alone.
// Over http(s) git is pinned to the checked addresses (http.curloptResolve)
// and follows no redirect; through a proxy (check.proxy), the proxy's
// address is checked and pinned instead, as the web fetches check it, and
// git takes no other proxy; over git:// it is given the checked address in
// place of the host; over ssh, ssh connects to it (HostName, with the host
// name kept for the known hosts). Each plan allows git that one protocol.
// Throws GitAddressRefused when the host (or proxy) is or resolves to a
// refused address, resolves to none, is not a plain host name or address, or the
// URL is a form whose connection can't be checked (another scheme, a
// "transport::address" helper).
GitFetchPlan plan_checked_fetch(const std::string& git_url, const GitAddressCheck& check);

}  // namespace zirn
