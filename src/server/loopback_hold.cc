/*
 * Works out, from what a listening socket is bound to, whether "localhost" at its port can reach
 * only this server, and holds the other family's loopback address at that port when needed. take
 * reads the address and port through getsockname, picks the family to hold, and calls
 * hold_loopback, which binds that family's loopback address without listening. The held descriptor
 * stays open in hold_fd_ until the destructor closes it.
 */
#include "server/loopback_hold.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace zirn::http {

namespace {

// taken means the bind succeeded and the socket is kept; absent means the family or its loopback
// address doesn't exist here; taken_by_another means any other bind failure, such as the port
// already being in use.
enum class Hold { taken, absent, taken_by_another };

// Binds (never listens on) the loopback address of `family` at `port`, with
// no address reuse, so no other socket can bind it or the wildcard of the
// family at that port.
Hold hold_loopback(int family, int port, int& fd) {
  fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Hold::absent;  // no such family here: nobody can serve it
  int bound = -1;
  if (family == AF_INET6) {
    int only = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(static_cast<std::uint16_t>(port));
    address.sin6_addr = in6addr_loopback;
    bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  } else {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  if (bound == 0) return Hold::taken;
  const int error = errno;
  ::close(fd);
  fd = -1;
  // Only EADDRNOTAVAIL and EAFNOSUPPORT count as absent; every other errno counts as held by
  // someone else.
  return error == EADDRNOTAVAIL || error == EAFNOSUPPORT ? Hold::absent : Hold::taken_by_another;
}

}  // namespace

LoopbackHold::~LoopbackHold() {
  // Closing here releases the held port.
  if (hold_fd_ >= 0) ::close(hold_fd_);
}

bool LoopbackHold::take(int listening_fd) {
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  if (::getsockname(listening_fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) return false;
  char text[INET6_ADDRSTRLEN] = {};
  int other_family = 0;
  if (bound.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(bound);
    ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    port_ = ntohs(v4.sin_port);
    const std::uint32_t host = ntohl(v4.sin_addr.s_addr);
    if (host == INADDR_ANY || host == INADDR_LOOPBACK) other_family = AF_INET6;
  } else if (bound.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(bound);
    ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    port_ = ntohs(v6.sin6_port);
    int only = 0;
    socklen_t size = sizeof only;
    const bool dual = ::getsockopt(listening_fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, &size) == 0 && only == 0;
    if (IN6_IS_ADDR_UNSPECIFIED(&v6.sin6_addr) && dual) {
      both_loopbacks_ = true;
    } else if (IN6_IS_ADDR_UNSPECIFIED(&v6.sin6_addr) || IN6_IS_ADDR_LOOPBACK(&v6.sin6_addr)) {
      other_family = AF_INET;
    }
  } else {
    return false;
  }
  address_ = text;
  if (both_loopbacks_) {
    localhost_own_ = true;
  } else if (other_family != 0) {
    // A family that is absent here counts as own, since no program can serve it.
    localhost_own_ = hold_loopback(other_family, port_, hold_fd_) != Hold::taken_by_another;
  }
  return true;
}

}  // namespace zirn::http
