// zirn-server: the HTTP program (port 7878 on 127.0.0.1 by default).
//   --exit-after-startup  run the start-up sequence, then exit (config check)
// It composes the server with enterprise mode, so it sits here, above both.

#include <malloc.h>

#include <cstdlib>
#include <iostream>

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

// Blocks this large or larger get their own mapping, handed back whole when
// freed. glibc's default threshold climbs (up to 32 MiB) after the first large
// frees, after which the index builds' big, short-lived tables land in the
// per-thread arenas and their pages stay resident long after the build. An
// explicit MALLOC_MMAP_THRESHOLD_ in the environment still wins.
constexpr int MMAP_THRESHOLD_BYTES = 256 * 1024;

// glibc gives threads up to eight arenas per core; each keeps the small
// blocks its threads freed. With 32 request workers taking turns, every
// write's short-lived allocations land in yet another arena, and resident
// memory climbed for tens of thousands of requests. A few arenas serve the
// workers as fast (each thread has its own cache of small blocks in front)
// and reuse what was freed. An explicit MALLOC_ARENA_MAX still wins.
constexpr int MAX_ARENAS = 4;

void tune_allocator() {
  if (std::getenv("MALLOC_MMAP_THRESHOLD_") == nullptr) mallopt(M_MMAP_THRESHOLD, MMAP_THRESHOLD_BYTES);
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) mallopt(M_ARENA_MAX, MAX_ARENAS);
}

}  // namespace

int main(int argc, char** argv) {
  zirn::take_secrets_from_environment();
  if (zirn::wants_help(argc, argv)) {
    std::cout << USAGE;
    return 0;
  }
  if (auto unknown = zirn::unknown_argument(argc, argv, {"--exit-after-startup"})) {
    return zirn::usage_error(std::cerr, "zirn-server", *unknown, USAGE);
  }
  tune_allocator();
  const bool exit_after_startup = argc > 1;  // the only argument it takes
  return zirn::run_server(exit_after_startup, zirn::enterprise::make_enterprise_mode);
}
