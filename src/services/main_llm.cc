// zirn-llm: lists the usable LLM backends and tries the first one, whole and
// streamed. Takes no arguments. Exits 1, saying why on stderr, when no
// backend is usable or when the generation or the streaming test got an
// error instead of text.
//
// ZIRN_TEST_OLLAMA_URL exists for this program's end-to-end test only: it
// moves the fixed local Ollama address to a fake server. Nothing else reads it.

#include <cstdio>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/program_args.h"
#include "common/pyfmt.h"
#include "common/secret_env.h"
#include "llm/backend_selection.h"
#include "llm/llm_endpoints.h"
#ifdef ZIRN_WITH_ONBOARD
#include "onboard/local_llm_backend.h"
#endif

namespace zirn {
namespace {

const std::string kEqualsRule(60, '=');
const std::string kDashRule(60, '-');

// A text written the way the report shows it: between single quotes, or
// between double quotes when it holds a single quote and no double quote.
std::string quoted(const std::string& text) {
  const bool has_single = text.find('\'') != std::string::npos;
  const bool has_double = text.find('"') != std::string::npos;
  const char quote = has_single && !has_double ? '"' : '\'';
  std::string out(1, quote);
  for (char c : text) {
    if (c == '\\' || c == quote) out += '\\';
    out += c;
  }
  out += quote;
  return out;
}

std::string list_text(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += quoted(names[i]);
  }
  return out + "]";
}

std::string stats_text(const Json& stats) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : stats.items()) {
    if (!first) out += ", ";
    first = false;
    out += quoted(key) + ": ";
    out += value.is_string() ? quoted(value.get<std::string>()) : value.dump();
  }
  return out + "}";
}

// Why the run failed, one line each: no usable backend, or the tests that
// got an error ("generation", "streaming").
std::vector<std::string> run_report() {
  std::cout << kEqualsRule << "\nMULTI-LLM BACKEND\n" << kEqualsRule << "\n";
  const std::vector<std::string> available = get_available_backends();
  std::cout << "\nAvailable backends: " << list_text(available) << "\n";
  if (available.empty()) {
    std::cout << "\nNo backends available!\n"
              << "- For Ollama: ollama serve\n"
              << "- For OpenAI: export OPENAI_API_KEY=...\n"
              << "- For Anthropic: export ANTHROPIC_API_KEY=...\n"
              << "- For Groq: export GROQ_API_KEY=...\n";
    return {"no LLM backend is usable (see the hints above)"};
  }
  std::shared_ptr<LLMBackend> llm = get_llm();
  std::cout << "\nUsing: " << llm->config().backend << " / " << llm->config().model << "\n";

  std::cout << "\n" << kDashRule << "\nTesting generation...\n" << std::flush;
  const LLMResponse response =
      llm->generate("What is 2+2? Answer in one word.", "You are a helpful assistant. Be concise.");
  std::cout << "Response: " << response.text << "\n";
  std::vector<std::string> failed;
  if (response.failed()) failed.push_back("the generation test failed (its error is in the report above)");
  std::cout << "Tokens: " << response.tokens_used
            << ", Latency: " << py_int(static_cast<long long>(py_round(response.latency_ms))) << "ms\n";

  std::cout << "\n" << kDashRule << "\nTesting streaming...\n";
  std::cout << "Response: " << std::flush;
  const StreamEnd end = llm->stream("Count from 1 to 5.").consume([](std::string_view piece) {
    std::cout << piece << std::flush;
    return true;
  });
  if (end == StreamEnd::failed) failed.push_back("the streaming test failed (its error is in the report above)");
  std::cout << "\n";

  std::cout << "\n" << kDashRule << "\n";
  std::cout << "Stats: " << stats_text(llm->get_stats()) << "\n" << std::flush;
  return failed;
}

}  // namespace
}  // namespace zirn

namespace {

constexpr std::string_view USAGE =
    "Usage: zirn-llm\n"
    "Lists the LLM backends usable on this machine and tries the first one,\n"
    "whole and streamed. Backends: the built-in model, Ollama (a local server),\n"
    "OpenAI, Anthropic and Groq (keys in OPENAI_API_KEY, ANTHROPIC_API_KEY,\n"
    "GROQ_API_KEY). Exits 1 when no backend is usable or when either test\n"
    "gets an error instead of text.\n"
    "\n"
    "Options:\n"
    "  -h, --help  show this help and exit\n";

}  // namespace

int main(int argc, char** argv) {
  zirn::keep_memory_private();
  zirn::take_secrets_from_environment();
  if (std::optional<int> status = zirn::exit_for_arguments(argc, argv, "zirn-llm", USAGE)) return *status;
#ifdef ZIRN_WITH_ONBOARD
  zirn::register_onboard_backend();
#endif
  if (std::optional<std::string> url = zirn::env_var("ZIRN_TEST_OLLAMA_URL")) {
    zirn::set_ollama_default_url_for_testing(*url);
  }
  try {
    const std::vector<std::string> failed = zirn::run_report();
    for (const std::string& reason : failed) std::cerr << "zirn-llm: " << reason << "\n";
    if (!failed.empty()) return 1;
  } catch (const std::exception& error) {
    std::cout << std::flush;
    std::cerr << error.what() << "\n";
    return 1;
  }
  return 0;
}
