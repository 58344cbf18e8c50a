#pragma once
// The built-in model's self-test: makes sure the model is on disk, loads it
// and runs three fixed questions (answer from code, streaming, a question the
// context can't answer), printing answers, tokens, latency and statistics.

#include <string>
#include <vector>

namespace zirn {

// Runs the self-test on the console and returns the titles of the tests
// whose reply was an error (printed as the answer, like any reply); empty
// when all three answered. Failures of the download or of loading the model
// propagate (the program turns them into a failure status).
std::vector<std::string> run_onboard_self_test();

}  // namespace zirn
