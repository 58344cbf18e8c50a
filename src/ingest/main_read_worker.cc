// zirn-read-worker: reads files for a reader pool (ingest/reader_pool.h);
// the pool starts it, hands it files over descriptor 3 and bounds it.
// Started by hand it says so and exits 2.

#include "ingest/reader_worker.h"

int main(int argc, char** argv) { return zirn::run_reader_worker(argc, argv); }
