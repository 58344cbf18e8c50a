// The built-in model's wrapper on the tiny random-weight model:
//   onboard_bench [RUNS] [TOKENS]   (default 5 runs of 256 new tokens)
// Prints the model load time (p50) and generation / streaming speed in
// tokens per second (p50), so regressions in our wrapper show. The tiny
// model makes the figures about the wrapper and llama.cpp's per-token
// overhead, not about a real model's arithmetic.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/files.h"
#include "onboard/local_backend.h"
#include "onboard/tiny_model.h"

namespace {

using namespace zirn;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int tokens = argc > 2 ? std::max(1, std::atoi(argv[2])) : 256;
  TempDir dir("zirn-onboard-bench-");
  const std::filesystem::path model = dir.path() / "tiny.gguf";
  write_tiny_model(model);

  std::vector<double> load_s;
  for (int run = 0; run < runs; ++run) {
    const Clock::time_point start = Clock::now();
    LocalBackend backend(model, 1024);
    load_s.push_back(seconds_since(start));
  }

  LocalBackend backend(model, 1024);
  std::vector<double> generate_tps;
  std::vector<double> stream_tps;
  const std::string context = "The authenticate_user function decodes a signed token and looks up the user.";
  for (int run = 0; run < runs; ++run) {
    Clock::time_point start = Clock::now();
    const LocalReply reply = backend.generate("What does it do?", "", context, 0.3, tokens);
    generate_tps.push_back(static_cast<double>(tokens) / seconds_since(start));
    if (reply.finish_reason == "error") std::fprintf(stderr, "generate failed: %s\n", reply.text.c_str());

    int pieces = 0;
    start = Clock::now();
    backend.stream("What does it do?", "", context, 0.3, tokens).consume([&pieces](std::string_view) {
      ++pieces;
      return true;
    });
    stream_tps.push_back(static_cast<double>(tokens) / seconds_since(start));
  }
  std::printf("onboard tiny model (threads %d): load p50 %.3f s, generate p50 %.0f tokens/s, "
              "stream p50 %.0f tokens/s (%d runs of %d tokens)\n",
              backend.thread_count(), median(load_s), median(generate_tps), median(stream_tps), runs, tokens);
  return 0;
}
