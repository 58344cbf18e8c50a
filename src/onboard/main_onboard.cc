// zirn-onboard: the built-in model's self-test (no arguments).

#include <exception>
#include <string>

#include "common/console.h"
#include "onboard/selftest.h"

int main() {
  try {
    zirn::run_onboard_self_test();
  } catch (const std::exception& error) {
    zirn::console_error(std::string("Error: ") + error.what());
    return 1;
  }
  return 0;
}
