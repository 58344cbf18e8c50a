// zirn-server: the HTTP program (port 7878 on 127.0.0.1 by default).
//   --exit-after-startup  run the start-up sequence, then exit (config check)

#include <malloc.h>

#include <cstdlib>
#include <cstring>

#include "server/server_main.h"

namespace {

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
  tune_allocator();
  bool exit_after_startup = false;
  for (int idx = 1; idx < argc; ++idx) {
    if (std::strcmp(argv[idx], "--exit-after-startup") == 0) exit_after_startup = true;
  }
  return zirn::run_server(exit_after_startup);
}
