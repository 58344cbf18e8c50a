// zirn-onboard: the built-in model's self-test (no arguments).

#include <exception>
#include <iostream>
#include <optional>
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
  if (std::optional<int> status = zirn::exit_for_arguments(argc, argv, "zirn-onboard", USAGE)) return *status;
  try {
    zirn::run_onboard_self_test();
  } catch (const std::exception& error) {
    zirn::console_error(std::string("Error: ") + error.what());
    return 1;
  }
  return 0;
}
