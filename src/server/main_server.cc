// zirn-server: the HTTP program (port 7878 on 127.0.0.1 by default).
//   --exit-after-startup  run the start-up sequence, then exit (config check)

#include <malloc.h>

#include <cstdlib>
#include <cstring>

#include "enterprise/enterprise_mode.h"
#include "server/server_main.h"

namespace {

// Blocks this large or larger get their own mapping, handed back whole when
// freed. glibc's default threshold climbs (up to 32 MiB) after the first large
// frees, after which the index builds' big, short-lived tables land in the
// per-thread arenas and their pages stay resident long after the build. An
// explicit MALLOC_MMAP_THRESHOLD_ in the environment still wins.
constexpr int MMAP_THRESHOLD_BYTES = 256 * 1024;

void tune_allocator() {
  if (std::getenv("MALLOC_MMAP_THRESHOLD_") != nullptr) return;
  mallopt(M_MMAP_THRESHOLD, MMAP_THRESHOLD_BYTES);
}

}  // namespace

int main(int argc, char** argv) {
  tune_allocator();
  bool exit_after_startup = false;
  for (int idx = 1; idx < argc; ++idx) {
    if (std::strcmp(argv[idx], "--exit-after-startup") == 0) exit_after_startup = true;
  }
  return zirn::run_server(exit_after_startup, zirn::enterprise::make_enterprise_mode);
}
