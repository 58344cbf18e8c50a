// zirn-negation: runs the negation library's self-test.
#include <exception>
#include <iostream>
#include <optional>

#include "common/program_args.h"
#include "ranking/negation.h"

namespace {

constexpr std::string_view USAGE =
    "Usage: zirn-negation\n"
    "Self-test of ZIRN's query negation: runs worked examples of queries with\n"
    "NOT and \"-\" exclusions and prints what each one keeps and excludes; exits\n"
    "non-zero when an example gives another result.\n"
    "\n"
    "Options:\n"
    "  -h, --help  show this help and exit\n";

}  // namespace

int main(int argc, char** argv) {
  // When exit_for_arguments gives a status, main returns it and no example runs.
  if (std::optional<int> status = zirn::exit_for_arguments(argc, argv, "zirn-negation", USAGE)) return *status;
  // An example whose result differs makes run_negation_self_test throw; any std::exception is
  // printed to standard error with exit status 1, and a full run exits 0.
  try {
    zirn::run_negation_self_test(std::cout);
  } catch (const std::exception& error) {
    std::cerr << "Self-test failed: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
