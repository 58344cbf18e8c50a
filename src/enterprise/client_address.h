#pragma once
// Who a request comes from, for the login limits and the audit: the
// connecting address, or, when that address is a proxy the admin trusts
// (ZIRN_TRUSTED_PROXIES), the client address the proxy put in
// X-Forwarded-For. Nobody else's forwarding header is read: any client can
// write one.
//
// Thread-safety: a ClientAddresses is immutable after construction; the
// free functions are pure. Nothing here throws.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/http_request.h"

namespace zirn::enterprise {

// What becomes of the zone of an IPv6 address ("fe80::1%eth0"): kept where
// it names the link a peer came over (the kernel's, or an admin's entry),
// dropped where it is a caller's own text (a forwarded hop).
enum class Zone : bool { dropped, kept };

// The canonical text of an IPv4 or IPv6 address ("::ffff:10.0.0.1" and
// "[::FFFF:a00:1]" give "10.0.0.1"; "2001:DB8:0::1" gives "2001:db8::1"),
// with its zone as `zone` says ("fe80::1%eth0" gives "fe80::1%eth0" kept,
// "fe80::1" dropped; a zone that is a link's number is its name while that
// link exists); nullopt when `text` is no address (names, ports, blanks).
std::optional<std::string> canonical_address(std::string_view text, Zone zone = Zone::dropped);

// The key an address's allowances are counted under: an IPv4 address
// itself, an IPv6 address by its /64 ("2001:db8:1:2::/64"), since one
// machine is given a whole /64 and picks any address in it; with the zone
// the address names ("fe80::/64%eth0"): each link is its own. Text that is
// no address is its own key.
std::string address_key(std::string_view address);

class ClientAddresses {
 public:
  ClientAddresses() = default;
  // `trusted_proxies`: canonical addresses (see read_trusted_proxies).
  explicit ClientAddresses(std::vector<std::string> trusted_proxies);

  // The client of `request`: its connecting address with its zone
  // ("unknown" when it has none), unless that is a trusted proxy; then the
  // last address of its X-Forwarded-For headers (zones dropped) that is not
  // itself a trusted proxy (each proxy appends the one it was reached from,
  // so anything left of that is the client's own to write). A trusted
  // proxy's request without a usable header is the proxy's own.
  std::string client_of(const http::Request& request) const;

  // True when `request` came straight from a trusted proxy: its address and
  // zone (the link it came over) are those of an entry. An entry without a
  // zone matches no peer that has one.
  bool from_trusted_proxy(const http::Request& request) const;

  bool trusts(std::string_view address) const;

 private:
  std::vector<std::string> trusted_;
};

struct TrustedProxies {
  std::vector<std::string> addresses;  // canonical, in the order given
  std::vector<std::string> warnings;   // console lines about entries ignored
};

// ZIRN_TRUSTED_PROXIES: comma-separated addresses, blanks trimmed, zones
// kept; an entry that is no address, or a link-local one without the zone
// of its link (no peer on a link comes without one), is ignored with a
// warning.
TrustedProxies read_trusted_proxies();

}  // namespace zirn::enterprise
