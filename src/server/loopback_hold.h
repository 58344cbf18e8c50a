#pragma once
// What a listening socket serves, for the server's own origin: the address
// it listens on, and whether "localhost" at its port reaches this server
// alone. Browsers send "localhost" to ::1 first and fall back to 127.0.0.1
// (or the other way round), so a server on one loopback address holds the
// other at the same port: bound, never listening, so connections there are
// refused and browsers fall back to the server, while no other program can
// serve pages under "localhost" at that port.
//
// Thread-compatible; the hold lives as long as the object.

#include <string>

namespace zirn::http {

class LoopbackHold {
 public:
  LoopbackHold() = default;
  ~LoopbackHold();
  LoopbackHold(const LoopbackHold&) = delete;
  LoopbackHold& operator=(const LoopbackHold&) = delete;

  // Reads what `listening_fd` is bound to and takes the hold it needs.
  // False when the socket can't be read.
  bool take(int listening_fd);

  // "127.0.0.1", "0.0.0.0", "::1", "::", "192.168.1.5" (no brackets).
  const std::string& address() const { return address_; }
  int port() const { return port_; }
  // Dual-stack "::": it serves 127.0.0.1 and ::1 itself.
  bool serves_both_loopbacks() const { return both_loopbacks_; }
  // True when "localhost" at port() reaches this server alone: it serves
  // both loopback addresses, or serves one and holds the other (or the
  // other doesn't exist on this machine).
  bool localhost_is_own() const { return localhost_own_; }

 private:
  std::string address_;
  int port_ = 0;
  bool both_loopbacks_ = false;
  bool localhost_own_ = false;
  int hold_fd_ = -1;
};

}  // namespace zirn::http
