/*
 * Enforces the OCR limits read from the environment and a per-thread pointer to the time budget of
 * the file being read. OcrBudgetScope installs a budget on its thread and restores the previous
 * one when it ends, so engines find it through current_ocr_budget(). charge() throws once the
 * deadline has passed and records the overrun for report_ocr_overrun. cap_ocr_file_time sets a
 * process-wide cap that ocr_file_time_limit applies to budgets created later.
 */
#include "ingest/ocr/ocr_budget.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <optional>

#include "common/console.h"
#include "common/files.h"

namespace zirn::readers {
namespace {

// Each thread sees its own pointer, so a budget installed on one thread is invisible to the
// others.
thread_local OcrBudget* current_budget = nullptr;
// Zero means no cap; a lone value needs no ordering with other memory, hence relaxed access.
std::atomic<std::int64_t> ocr_cap_seconds{0};

// A positive whole number from the environment, else `fallback`.
std::uint64_t env_count(const char* name, std::uint64_t fallback) {
  const std::optional<std::string> value = env_var(name);
  if (!value || value->empty()) return fallback;
  std::uint64_t parsed = 0;
  for (const char c : *value) {
    if (c < '0' || c > '9') return fallback;
    // Rejects the value before parsed x 10 + 9 could exceed the maximum, so an overlong number
    // falls back instead of wrapping.
    if (parsed > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) return fallback;
    parsed = parsed * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // "0" also falls back, so a limit cannot be set to zero this way.
  return parsed == 0 ? fallback : parsed;
}

}  // namespace

std::uint64_t max_image_pixels() { return env_count("ZIRN_OCR_MAX_PIXELS", DEFAULT_MAX_IMAGE_PIXELS); }

std::chrono::milliseconds ocr_file_time_limit() {
  // One week; it keeps a huge setting from overflowing when seconds are converted to milliseconds,
  // e.g. 1000000 becomes 604800.
  constexpr std::uint64_t MAX_SECONDS = 7 * 24 * 3600;
  std::uint64_t seconds = std::min(env_count("ZIRN_OCR_FILE_SECONDS", DEFAULT_OCR_FILE_SECONDS), MAX_SECONDS);
  const std::int64_t cap = ocr_cap_seconds.load(std::memory_order_relaxed);
  if (cap > 0) seconds = std::min(seconds, static_cast<std::uint64_t>(cap));
  return std::chrono::seconds(seconds);
}

void cap_ocr_file_time(std::chrono::seconds cap) {
  // A negative cap is stored as 0, which lifts the cap.
  ocr_cap_seconds.store(std::max<std::int64_t>(cap.count(), 0), std::memory_order_relaxed);
}

std::chrono::milliseconds OcrBudget::remaining() const {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
  return std::max(left, std::chrono::milliseconds(0));
}

void OcrBudget::charge() {
  // charge consumes nothing; it only checks the clock, so with under a millisecond left
  // remaining() is 0 and the call is refused.
  if (remaining().count() > 0) return;
  overrun_.store(true, std::memory_order_relaxed);
  throw OcrBudgetExceeded();
}

// Saves the previous pointer so nested scopes restore it in reverse order; a scope must end on the
// thread that made it.
OcrBudgetScope::OcrBudgetScope(OcrBudget& budget) : previous_(current_budget) { current_budget = &budget; }

OcrBudgetScope::~OcrBudgetScope() { current_budget = previous_; }

OcrBudget* current_ocr_budget() { return current_budget; }

void report_ocr_overrun(const OcrBudget& budget, const std::string& file) {
  if (!budget.overrun()) return;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(budget.limit()).count();
  // The limit is credited to the reader's cap whenever it equals the cap in seconds.
  const bool capped = ocr_cap_seconds.load(std::memory_order_relaxed) == seconds;
  console_line("  [OCR] time budget of " + std::to_string(seconds) + " s used up; images of " + file +
               " after that were not read (" +
               (capped ? "the reader's time limit bounds it: ZIRN_READER_CPU_SECONDS_PER_MB raises it"
                       : "ZIRN_OCR_FILE_SECONDS raises it") +
               ")");
}

}  // namespace zirn::readers
