// zirn-negation: runs the negation library's self-test.
#include <exception>
#include <iostream>

#include "ranking/negation.h"

int main() {
  try {
    zirn::run_negation_self_test(std::cout);
  } catch (const std::exception& error) {
    std::cerr << "Self-test failed: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
