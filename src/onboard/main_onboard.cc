// zirn-onboard: the built-in model's self-test (no arguments). Exits 1 when
// the model can't be had or loaded, or when any test's reply is an error.

#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "common/console.h"
#include "common/program_args.h"
#include "onboard/selftest.h"

namespace {

constexpr std::string_view USAGE =
    "Usage: zirn-onboard\n"
    "Self-test of ZIRN's built-in model: downloads it when it is missing (about\n"
    "1.1 GB, into ~/.zirn/models; $ZIRN_MODEL_HUB_URL names a mirror), loads it\n"
    "and asks it three questions, printing answers, tokens and latency. Exits 1\n"
    "when a question gets an error instead of an answer.\n"
    "\n"
    "Options:\n"
    "  -h, --help  show this help and exit\n";

}  // namespace

int main(int argc, char** argv) {
  if (std::optional<int> status = zirn::exit_for_arguments(argc, argv, "zirn-onboard", USAGE)) return *status;
  try {
    const std::vector<std::string> failed = zirn::run_onboard_self_test();
    for (const std::string& test : failed) {
      zirn::console_error("zirn-onboard: the test \"" + test + "\" failed (its error is in the report above)");
    }
    if (!failed.empty()) return 1;
  } catch (const std::exception& error) {
    zirn::console_error(std::string("Error: ") + error.what());
    return 1;
  }
  return 0;
}
