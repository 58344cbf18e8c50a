#pragma once
// Limits that keep OCR of one hostile or huge file from taking the process
// down or a reader thread hostage: a pixel cap per image (decompression
// bombs) and a time budget per file, shared by every thread that reads
// images of that file.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace zirn::readers {

// Largest image (width x height) that is decoded or rendered:
// $ZIRN_OCR_MAX_PIXELS, default 100 million.
inline constexpr std::uint64_t DEFAULT_MAX_IMAGE_PIXELS = 100'000'000;
std::uint64_t max_image_pixels();

// Time one file may spend in OCR: $ZIRN_OCR_FILE_SECONDS, default 300, or
// the cap set below when that is less.
inline constexpr int DEFAULT_OCR_FILE_SECONDS = 300;
std::chrono::milliseconds ocr_file_time_limit();
// Caps the OCR time of every file this process reads from now on (a reader
// worker keeps OCR inside its own time limit, so that a long scan ends with
// the text read by then); 0 lifts the cap.
void cap_ocr_file_time(std::chrono::seconds cap);

// Thrown by an OCR engine asked to work after the budget of its file ran out.
struct OcrBudgetExceeded : std::runtime_error {
  OcrBudgetExceeded() : std::runtime_error("OCR time budget of the file used up") {}
};

// The OCR time of one file. Thread-safe.
class OcrBudget {
 public:
  using Clock = std::chrono::steady_clock;
  explicit OcrBudget(std::chrono::milliseconds limit = ocr_file_time_limit())
      : limit_(limit), deadline_(Clock::now() + limit) {}

  // Time left, never negative.
  std::chrono::milliseconds remaining() const;
  // Throws OcrBudgetExceeded (and remembers the refusal) when no time is left.
  void charge();
  // Whether some OCR call was refused for lack of time.
  bool overrun() const { return overrun_.load(std::memory_order_relaxed); }
  std::chrono::milliseconds limit() const { return limit_; }

 private:
  std::chrono::milliseconds limit_;
  Clock::time_point deadline_;
  std::atomic<bool> overrun_{false};
};

// Makes `budget` the one that OCR engines on this thread charge, for the
// scope's lifetime (scopes nest; the previous budget comes back).
class OcrBudgetScope {
 public:
  explicit OcrBudgetScope(OcrBudget& budget);
  ~OcrBudgetScope();
  OcrBudgetScope(const OcrBudgetScope&) = delete;
  OcrBudgetScope& operator=(const OcrBudgetScope&) = delete;

 private:
  OcrBudget* previous_;
};

// The budget of this thread's file, or nullptr outside any scope.
OcrBudget* current_ocr_budget();

// Logs once that `file`'s OCR stopped early when `budget` was overrun.
void report_ocr_overrun(const OcrBudget& budget, const std::string& file);

}  // namespace zirn::readers
