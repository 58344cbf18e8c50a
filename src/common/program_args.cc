/*
 * Scans argv from index 1 onward, skipping the program name, for help flags or arguments outside
 * an accepted list, and writes the error with the usage. exit_for_arguments combines these,
 * checking help first.
 */
#include "common/program_args.h"

#include <algorithm>
#include <iostream>

namespace zirn {

bool wants_help(int argc, char** argv) {
  for (int idx = 1; idx < argc; ++idx) {
    const std::string_view arg = argv[idx];
    if (arg == "-h" || arg == "--help") return true;
  }
  return false;
}

std::optional<std::string> unknown_argument(int argc, char** argv, std::initializer_list<std::string_view> accepted) {
  for (int idx = 1; idx < argc; ++idx) {
    const std::string_view arg = argv[idx];
    if (std::find(accepted.begin(), accepted.end(), arg) == accepted.end()) return std::string(arg);
  }
  return std::nullopt;
}

int usage_error(std::ostream& err, std::string_view program, std::string_view argument, std::string_view usage) {
  err << program << ": unknown argument '" << argument << "'\n\n" << usage << std::flush;
  return EXIT_USAGE;
}

std::optional<int> exit_for_arguments(int argc, char** argv, std::string_view program, std::string_view usage) {
  if (wants_help(argc, argv)) {
    std::cout << usage;
    return 0;
  }
  // With an empty accepted list, any argument left after the help check is unknown. For example,
  // "prog --x" prints "prog: unknown argument '--x'" and then the usage, and ends with EXIT_USAGE.
  if (auto unknown = unknown_argument(argc, argv, {})) return usage_error(std::cerr, program, *unknown, usage);
  return std::nullopt;
}

}  // namespace zirn
