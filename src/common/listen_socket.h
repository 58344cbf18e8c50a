#pragma once
// Listening sockets of the programs' HTTP servers (zirn-server, zirn-mcp
// --sse): one owner per port, and a reason when a port can't be had.

#include <string>

namespace zirn {

// Sets SO_REUSEADDR (a restarted server rebinds over old connections) and
// nothing else. httplib's own default sets SO_REUSEPORT instead, with which
// a second server of the same user binds a port already served and the
// kernel splits the connections between the two: the second start would
// not fail, and requests would reach either server.
void set_listen_socket_options(int socket_fd);

// Why a bind that set errno to `error` failed: the system's text, or, for 0
// (a host name that resolves to nothing leaves errno alone), "no address of
// that name".
std::string bind_failure_reason(int error);

}  // namespace zirn
