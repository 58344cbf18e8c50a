// zirn-confidence: runs the confidence detection self-test.

#include <iostream>

#include "common/program_args.h"
#include "ranking/confidence_report.h"

namespace {

constexpr std::string_view USAGE =
    "Usage: zirn-confidence\n"
    "Self-test of ZIRN's retrieval confidence rating: rates fixed score\n"
    "distributions and prints the report; exits non-zero when a rating is wrong.\n"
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
    return zirn::usage_error(std::cerr, "zirn-confidence", *unknown, USAGE);
  }
  return zirn::run_confidence_self_test(std::cout, std::cerr);
}
