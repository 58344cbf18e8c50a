#pragma once
// The inside of a reader worker (see ingest/reader_pool.h): a process that
// reads the files a ReaderPool hands it, one at a time, and answers each
// with the reader's result.
//
// Exit codes the pool reads: 0 when the pool closed the socket, and the
// ones below. A worker whose allocation fails under its memory limit ends
// at once with WORKER_EXIT_MEMORY, so that the pool names the limit rather
// than whatever the reader would have made of the failure.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ingest/readers/read_result.h"

namespace zirn {

inline constexpr int WORKER_EXIT_MEMORY = 86;    // an allocation failed: the memory limit
inline constexpr int WORKER_EXIT_PROTOCOL = 87;  // a request that is no request
inline constexpr int WORKER_EXIT_USAGE = 2;      // started by hand, or for a program that is gone

// Readers a worker program puts before the table's (tests add readers that
// crash, hang or swell), each for the files whose name before its suffix is
// the one given ("crash" takes "crash.json").
using ExtraReaders = std::vector<std::pair<std::string_view, readers::Reader>>;

// The whole life of a worker program: `argv` is {program, pid of the pool's
// process}; the socket is descriptor 3. Returns the exit code.
int run_reader_worker(int argc, char** argv, const ExtraReaders& extra = {});

}  // namespace zirn
