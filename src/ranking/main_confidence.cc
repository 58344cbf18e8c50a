// zirn-confidence: runs the confidence detection self-test.

#include <iostream>
#include <optional>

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
  // When exit_for_arguments gives a status, main returns it at once and the self-test never runs.
  if (std::optional<int> status = zirn::exit_for_arguments(argc, argv, "zirn-confidence", USAGE)) return *status;
  // The self-test gets standard output and standard error, and its return value becomes the exit
  // status.
  return zirn::run_confidence_self_test(std::cout, std::cerr);
}
