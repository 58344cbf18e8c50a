/*
 * Sets SO_REUSEADDR on a listening socket and turns a failed bind's errno into readable text.
 */
#include "common/listen_socket.h"

#include <sys/socket.h>

#include <cstring>

namespace zirn {

void set_listen_socket_options(int socket_fd) {
  int yes = 1;
  ::setsockopt(socket_fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
}

std::string bind_failure_reason(int error) {
  if (error == 0) return "no address of that name";
  return std::strerror(error);
}

}  // namespace zirn
