/*
 * Loads the built-in model with ensure_model and a LocalBackend, then runs three fixed prompts
 * against it: an answer drawn from a code excerpt, the same excerpt streamed piece by piece, and a
 * question the context cannot answer. It prints each reply and, at the end, the backend's
 * statistics as JSON. A test counts as failed only when its reply reports an error: finish_reason
 * "error", or StreamEnd::failed for the stream. Whatever text comes back is printed either way.
 */
#include "onboard/selftest.h"

#include <string>

#include "common/console.h"
#include "common/json.h"
#include "common/pyfmt.h"
#include "onboard/local_backend.h"
#include "onboard/onboard_llm.h"

namespace zirn {
namespace {

// Context for the first two prompts; the first question names the function it defines.
constexpr std::string_view kCodeExcerpt =
    "def authenticate_user(token):\n"
    "    \"\"\"Check a signed web token and return the active user it names.\"\"\"\n"
    "    try:\n"
    "        payload = jwt.decode(token, SECRET_KEY, algorithms=[\"HS256\"])\n"
    "    except jwt.ExpiredSignatureError:\n"
    "        return False\n"
    "    user_id = payload[\"user_id\"]\n"
    "    user = User.query.filter_by(id=user_id, active=True).first()\n"
    "    return user\n";

// Unrelated context for the third prompt, which asks about something this line never mentions.
constexpr std::string_view kTaxLine = "def calculate_tax(amount): return amount * 0.08";

// The blank line is skipped for the third header because the stream test already ends with an
// empty line.
void print_header(std::string_view title, bool blank_line_before) {
  const std::string rule(60, '=');
  console_line((blank_line_before ? "\n" : "") + rule);
  console_line("Test: " + std::string(title));
  console_line(rule);
}

}  // namespace

std::vector<std::string> run_onboard_self_test() {
  constexpr std::string_view kRag = "RAG-style question answering";
  constexpr std::string_view kStreaming = "Streaming";
  constexpr std::string_view kNoContext = "No relevant context";
  std::vector<std::string> failed;
  console_line("Testing ZIRN built-in LLM...\n");
  const std::filesystem::path path = ensure_model();
  LocalBackend llm(path);

  print_header(kRag, true);
  const LocalReply answer = llm.generate("What does the authenticate_user function do?", {}, kCodeExcerpt);
  if (answer.finish_reason == "error") failed.emplace_back(kRag);
  console_line("\nAnswer: " + answer.text);
  console_line("Tokens: " + std::to_string(answer.tokens_used));
  console_line("Latency: " + py_fixed(answer.latency_ms, 0) + "ms");

  print_header(kStreaming, true);
  console_write("\nAnswer: ");
  // Pieces go straight to the console with no newline, so the streamed answer appears as one line;
  // the callback returns true for every piece.
  const StreamEnd end = llm.stream("Explain this function in one sentence.", {}, std::string(kCodeExcerpt)).consume([](std::string_view piece) {
    console_write(piece);
    return true;
  });
  if (end == StreamEnd::failed) failed.emplace_back(kStreaming);
  console_line("\n");

  print_header(kNoContext, false);
  const LocalReply unanswerable = llm.generate("What is the database migration strategy?", {}, kTaxLine);
  if (unanswerable.finish_reason == "error") failed.emplace_back(kNoContext);
  console_line("\nAnswer: " + unanswerable.text);

  // Printed after all three tests, so the statistics cover every call made above.
  console_line("\nStats: " + dumps(llm.get_stats()));
  return failed;
}

}  // namespace zirn
