// zirn-server: the HTTP program (port 7878 on 127.0.0.1 by default).
//   --exit-after-startup  run the start-up sequence, then exit (config check)
// It composes the server with enterprise mode, so it sits here, above both.

#include <iostream>

#include "common/allocator.h"
#include "common/program_args.h"
#include "common/secret_env.h"
#include "enterprise/enterprise_mode.h"
#include "server/server_main.h"

namespace {

constexpr std::string_view USAGE =
    "Usage: zirn-server [--exit-after-startup]\n"
    "Serves ZIRN's HTTP API and web page, by default on http://127.0.0.1:7878.\n"
    "\n"
    "Options:\n"
    "  --exit-after-startup  run the start-up steps, then exit (a configuration check)\n"
    "  -h, --help            show this help and exit\n"
    "\n"
    "Settings come from the environment: ZIRN_DATA_DIR (data folder), ZIRN_HOST,\n"
    "ZIRN_PORT, ZIRN_SEARCH_DEPTH, OPENAI_API_KEY, ... (see README.md).\n";

}  // namespace

int main(int argc, char** argv) {
  zirn::keep_memory_private();
  zirn::take_secrets_from_environment();
  if (zirn::wants_help(argc, argv)) {
    std::cout << USAGE;
    return 0;
  }
  if (auto unknown = zirn::unknown_argument(argc, argv, {"--exit-after-startup"})) {
    return zirn::usage_error(std::cerr, "zirn-server", *unknown, USAGE);
  }
  zirn::tune_allocator();
  const bool exit_after_startup = argc > 1;  // the only argument it takes
  return zirn::run_server(exit_after_startup, zirn::enterprise::make_enterprise_mode);
}
