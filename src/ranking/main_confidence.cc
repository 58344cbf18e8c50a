// zirn-confidence: runs the confidence detection self-test.

#include <iostream>

#include "ranking/confidence_report.h"

int main() { return zirn::run_confidence_self_test(std::cout, std::cerr); }
