#pragma once
// How the server process sets up glibc's allocator (programs that measure
// the server's work set it up the same way).

namespace zirn {

// Blocks of MMAP_THRESHOLD_BYTES or more get their own mapping, and threads
// share a few arenas; MALLOC_MMAP_THRESHOLD_ and MALLOC_ARENA_MAX in the
// environment still win. Call once, before any thread starts.
void tune_allocator();

}  // namespace zirn
