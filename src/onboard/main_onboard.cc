// zirn-onboard: the built-in model's self-test (no arguments).

#include <exception>
#include <iostream>
#include <string>

#include "common/console.h"
#include "common/program_args.h"
#include "onboard/selftest.h"

namespace {

constexpr std::string_view USAGE =
    "Usage: zirn-onboard\n"
    "Self-test of ZIRN's built-in model: downloads it when it is missing (about\n"
    "1.1 GB, into ~/.zirn/models; $ZIRN_MODEL_HUB_URL names a mirror), loads it\n"
    "and asks it three questions, printing answers, tokens and latency.\n"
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
    return zirn::usage_error(std::cerr, "zirn-onboard", *unknown, USAGE);
  }
  try {
    zirn::run_onboard_self_test();
  } catch (const std::exception& error) {
    zirn::console_error(std::string("Error: ") + error.what());
    return 1;
  }
  return 0;
}
