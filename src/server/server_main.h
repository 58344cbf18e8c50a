#pragma once
// The zirn-server program: configuration, data directory, enterprise check,
// routes, binding, start-up, serving.

namespace zirn {

// Runs the program; returns its exit code. With `exit_after_startup` it
// stops after the start-up sequence instead of serving (a configuration
// check). Never throws.
int run_server(bool exit_after_startup);

}  // namespace zirn
