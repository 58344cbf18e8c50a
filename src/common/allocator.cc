#include "common/allocator.h"

#include <malloc.h>

#include <cstdlib>

namespace zirn {
namespace {

// Blocks this large or larger get their own mapping, handed back whole when
// freed. glibc's default threshold climbs (up to 32 MiB) after the first large
// frees, after which the index builds' big, short-lived tables land in the
// per-thread arenas and their pages stay resident long after the build.
constexpr int MMAP_THRESHOLD_BYTES = 256 * 1024;

// glibc gives threads up to eight arenas per core; each keeps the small
// blocks its threads freed. With 32 request workers taking turns, every
// write's short-lived allocations land in yet another arena, and resident
// memory climbed for tens of thousands of requests. A few arenas serve the
// workers as fast (each thread has its own cache of small blocks in front)
// and reuse what was freed.
constexpr int MAX_ARENAS = 4;

}  // namespace

void tune_allocator() {
  if (std::getenv("MALLOC_MMAP_THRESHOLD_") == nullptr) mallopt(M_MMAP_THRESHOLD, MMAP_THRESHOLD_BYTES);
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) mallopt(M_ARENA_MAX, MAX_ARENAS);
}

}  // namespace zirn
