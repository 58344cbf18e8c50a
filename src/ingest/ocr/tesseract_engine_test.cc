// The real Tesseract: rendered text, word confidences, threads and the time
// budget.

#include "ingest/ocr/tesseract_engine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "common/text.h"
#include "ingest/ocr/image_fixtures.h"
#include "ingest/ocr/ocr_budget.h"
#include "support/cpu_affinity.h"

namespace zirn::readers {
namespace {

// The check is a case-insensitive substring match, so each word may also occur inside a longer
// word.
bool contains_words(const std::string& text, std::initializer_list<const char*> words) {
  const std::string lower = to_lower(text);
  for (const char* word : words) {
    if (lower.find(to_lower(word)) == std::string::npos) return false;
  }
  return true;
}

// Counts the entries of /proc/self/task, one per thread of this process.
std::size_t thread_count() {
  return static_cast<std::size_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator()));
}

TEST(Tesseract, ReadsRenderedTextInEveryLayout) {
  const std::shared_ptr<TesseractEngine> engine = make_tesseract_engine();
  // Covers grey, RGB and RGBA; the 4-channel case goes through compositing over white before
  // recognition.
  for (const int channels : {1, 3, 4}) {
    const Image image = testing::text_image({"INVOICE 2024", "PART 12345"}, 40, 30, channels);
    const std::string text = engine->image_to_string(image);
    EXPECT_TRUE(contains_words(text, {"invoice", "2024", "part", "12345"})) << channels << ": " << text;
  }
}

TEST(Tesseract, WordTableHasConfidences) {
  const std::shared_ptr<TesseractEngine> engine = make_tesseract_engine();
  const std::vector<TesseractWord> words = engine->image_to_data(testing::text_image({"SHIP 2024 ORDER"}, 40));
  std::string joined;
  for (const TesseractWord& word : words) {
    joined += word.text + " ";
    EXPECT_GT(word.conf, 50) << word.text;
    EXPECT_LE(word.conf, 100) << word.text;
  }
  EXPECT_TRUE(contains_words(joined, {"ship", "2024", "order"})) << joined;
  EXPECT_TRUE(engine->image_to_data(Image(200, 100, 1)).empty());  // a blank page has no words
  // An empty image is rejected before any recognition starts.
  EXPECT_THROW(engine->image_to_string(Image()), std::runtime_error);
}

TEST(Tesseract, ThreadsShareAPoolAndStartNoThreadsOfTheirOwn) {
  const std::shared_ptr<TesseractEngine> engine = make_tesseract_engine(2);
  const Image image = testing::text_image({"ORDER 777"}, 40);
  // The count is taken before any reader thread starts, so it is the baseline to return to.
  const std::size_t before = thread_count();
  std::vector<std::string> texts(4);
  {
    std::vector<std::jthread> readers;
    for (std::size_t at = 0; at < texts.size(); ++at) {
      // Four callers share two engines, so at most two recognise at once and the others wait for
      // an engine to come back.
      readers.emplace_back([&, at] { texts[at] = engine->image_to_string(image); });
    }
  }
  for (const std::string& text : texts) EXPECT_TRUE(contains_words(text, {"order", "777"})) << text;
  // No OpenMP worker threads stayed behind: every recognition ran on its
  // caller's thread.
  EXPECT_EQ(thread_count(), before);
}

TEST(Tesseract, PoolIsSizedByTheCpusThisThreadMayUse) {
  const std::size_t allowed = zirn::testing::allowed_cpus();
  // Pinning to one CPU only shows a change when at least two are allowed.
  if (allowed < 2) GTEST_SKIP() << "needs two CPUs to pin to one";
  EXPECT_EQ(default_tesseract_engines(), allowed);
  std::size_t pinned = 0;
  ASSERT_TRUE(zirn::testing::run_on_cpus(1, [&] { pinned = default_tesseract_engines(); }));
  EXPECT_EQ(pinned, 1u);
}

TEST(Tesseract, ChargesTheTimeBudgetOfItsFile) {
  const std::shared_ptr<TesseractEngine> engine = make_tesseract_engine();
  const Image image = testing::text_image({"ORDER 777"}, 40);
  // With zero time left the deadline is already past, so the call throws OcrBudgetExceeded and the
  // budget reports an overrun.
  OcrBudget spent(std::chrono::milliseconds(0));
  {
    const OcrBudgetScope scope(spent);
    EXPECT_THROW(engine->image_to_string(image), OcrBudgetExceeded);
  }
  EXPECT_TRUE(spent.overrun());
  // A fresh budget with ample time reads normally and is not marked overrun.
  OcrBudget ample(std::chrono::seconds(60));
  const OcrBudgetScope scope(ample);
  EXPECT_TRUE(contains_words(engine->image_to_string(image), {"order"}));
  EXPECT_FALSE(ample.overrun());
}

}  // namespace
}  // namespace zirn::readers
