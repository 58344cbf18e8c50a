// zirn-server: the HTTP program (port 7878 on 127.0.0.1 by default).
//   --exit-after-startup  run the start-up sequence, then exit (config check)

#include <cstring>

#include "server/server_main.h"

int main(int argc, char** argv) {
  bool exit_after_startup = false;
  for (int idx = 1; idx < argc; ++idx) {
    if (std::strcmp(argv[idx], "--exit-after-startup") == 0) exit_after_startup = true;
  }
  return zirn::run_server(exit_after_startup);
}
