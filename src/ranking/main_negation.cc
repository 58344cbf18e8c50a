// zirn-negation: runs the negation library's self-test.
#include <exception>
#include <iostream>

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
  if (zirn::wants_help(argc, argv)) {
    std::cout << USAGE;
    return 0;
  }
  if (auto unknown = zirn::unknown_argument(argc, argv, {})) {
    return zirn::usage_error(std::cerr, "zirn-negation", *unknown, USAGE);
  }
  try {
    zirn::run_negation_self_test(std::cout);
  } catch (const std::exception& error) {
    std::cerr << "Self-test failed: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
