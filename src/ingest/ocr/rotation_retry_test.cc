// The rotation retry of doubtful PaddleOCR lines, with a scripted engine.

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <numbers>

#include "ingest/ocr/image_fixtures.h"
#include "ingest/ocr/image_transform.h"
#include "ingest/ocr/ink_regions.h"
#include "ingest/ocr/ocr.h"
#include "ingest/ocr/test_ocr_engines.h"
#include "ingest/readers/test_files.h"
#include "support/test_env.h"

namespace zirn::readers {
namespace {

using testing::PaddleScript;
using testing::ScopedOcrComponents;

constexpr int W = 400;
constexpr int H = 300;

// A line of the first pass: its text, score, centre and slope.
struct Line {
  std::string text;
  double score;
  Point centre;
  double slope = 30;  // degrees, top edge falling to the right when positive
};

// A four-point polygon around `centre` whose first edge has `slope`.
Polygon box(Point centre, double slope) {
  const double a = slope * std::numbers::pi / 180;
  const double dx = 40 * std::cos(a), dy = 40 * std::sin(a);
  const double nx = -10 * std::sin(a), ny = 10 * std::cos(a);
  return {{centre.x - dx - nx, centre.y - dy - ny},
          {centre.x + dx - nx, centre.y + dy - ny},
          {centre.x + dx + nx, centre.y + dy + ny},
          {centre.x - dx + nx, centre.y - dy + ny}};
}

PaddleResult result_of(const std::vector<Line>& lines) {
  PaddleResult result;
  for (const Line& line : lines) {
    result.rec_texts.push_back(line.text);
    result.rec_scores.push_back(line.score);
    result.rec_polys.push_back(box(line.centre, line.slope));
  }
  return result;
}

// A PaddleOCR that answers `first` for the first pass and, for the turned
// copy of each bin in turn, `by_bin[bin]` (centres given on the unturned
// image, moved onto the copy here). Records the bins it was asked for.
struct RetryScript {
  std::vector<Line> first;
  std::map<int, std::vector<Line>> by_bin;
  std::vector<int> expected_bins;
  int fail_at_call = -1;
  std::size_t first_pass_calls = 1;  // 2 when the plain pass reads first
  std::shared_ptr<PaddleScript> script = std::make_shared<PaddleScript>();

  OcrComponents components() {
    script->answer = [this](const std::string&, const Image& image) -> std::vector<PaddleResult> {
      const std::size_t calls = script->paths.size();
      if (static_cast<int>(calls) - 1 == fail_at_call) throw std::runtime_error("engine failure");
      if (calls <= first_pass_calls) return {result_of(first)};
      const std::size_t call = calls - first_pass_calls;
      EXPECT_LE(call, expected_bins.size());
      if (call > expected_bins.size()) return {};
      const int bin = expected_bins[call - 1];
      const auto [canvas_width, canvas_height] = rotated_canvas(W, H, -bin);
      EXPECT_EQ(image.width, canvas_width) << "bin " << bin;
      EXPECT_EQ(image.height, canvas_height) << "bin " << bin;
      const RotationMap map(-bin, W, H, image.width, image.height);
      std::vector<Line> moved = by_bin[bin];
      for (Line& line : moved) line.centre = map.to_canvas(line.centre);
      return {result_of(moved)};
    };
    OcrComponents made;
    made.make_paddle = testing::paddle_factory(script);
    return made;
  }
  std::size_t turned_copies() const { return script->paths.size() - first_pass_calls; }
};

class RotationRetry : public ::testing::Test {
 protected:
  testing::FileMaker temp_;
  zirn::testing::ScopedEnv tmpdir_{"TMPDIR", temp_.dir().string()};
  Image image_{W, H, 3};
};

TEST(SlopeBin, TenDegreeBinsHalfToEven) {
  struct Case {
    double degrees;
    int bin;
  };
  const Case cases[] = {{14.9, 10}, {15, 20}, {25, 20}, {35, 40}, {-15, -20}, {5, 0}, {-5, 0},
                        {4.99, 0},  {175, 180}, {165, 160}, {-175, -180}, {180, 180}, {0, 0}};
  for (const Case& c : cases) EXPECT_EQ(slope_bin(c.degrees), c.bin) << c.degrees;
}

TEST_F(RotationRetry, DoubtfulBoxesAreRetriedOncePerKeptBinInAscendingOrder) {
  // Slopes measured from line polygons; none lies on a bin boundary.
  struct Case {
    const char* name;
    std::vector<double> slopes;
    std::vector<int> bins;
  };
  const Case cases[] = {
      {"level -5..5", {-4.9, 0, 4.9}, {}},
      {"about upside down", {176, -176, 179}, {}},
      {"165 -> 160", {164}, {160}},
      {"14 and 16: two runs", {16, 14}, {10, 20}},
      {"16 and 24 share 20", {16, 24}, {20}},
      {"negatives first", {30, -30, 90, -90}, {-90, -30, 30, 90}},
  };
  for (const Case& c : cases) {
    RetryScript retry;
    for (double slope : c.slopes) retry.first.push_back({"doubt", 0.5, {200, 150}, slope});
    retry.expected_bins = c.bins;
    const ScopedOcrComponents installed(retry.components());
    EXPECT_EQ(_rotation_retry_paddle(image_), "") << c.name;
    EXPECT_EQ(retry.turned_copies(), c.bins.size()) << c.name;
  }
}

TEST_F(RotationRetry, AcceptanceRules) {
  // Boxes sloped 90 degrees: a quarter turn maps positions exactly, so the
  // 50-pixel bound is tested on the spot.
  const Point at{200, 150};
  struct Case {
    const char* name;
    Line box;
    Line detection;
    std::string want;
  };
  const Case cases[] = {
      {"accepted", {"d0ubt", 0.5, at, 90}, {"DOUBT ", 0.9, at}, "DOUBT"},
      {"0.85 is unmarked", {"ab", 0.5, at, 90}, {" AB", 0.85, at}, "AB"},
      {"0.8499 is marked 85%", {"ab", 0.5, at, 90}, {"AB", 0.8499, at}, "AB [OCR confidence: 85%]"},
      {"0.7 is taken, marked", {"ab", 0.5, at, 90}, {"AB", 0.7, at}, "AB [OCR confidence: 70%]"},
      {"0.734 shows 73%", {"ab", 0.5, at, 90}, {"AB", 0.734, at}, "AB [OCR confidence: 73%]"},
      {"box at 0.7 is not doubtful", {"ab", 0.7, at, 90}, {"AB", 0.99, at}, ""},
      {"one character is not doubtful", {" a ", 0.1, at, 90}, {"AB", 0.99, at}, ""},
      {"one character is no candidate", {"ab", 0.1, at, 90}, {" A ", 0.99, at}, ""},
      {"below 0.7 is no candidate", {"ab", 0.1, at, 90}, {"AB", 0.69, at}, ""},
      {"equal score does not take", {"ab", 0.6, at, 90}, {"AB", 0.6, at}, ""},
      {"50 px away is too far", {"ab", 0.5, at, 90}, {"AB", 0.9, {at.x + 30, at.y + 40}}, ""},
      {"49.9 px away is near", {"ab", 0.5, at, 90}, {"AB", 0.9, {at.x + 49.9, at.y}}, "AB"},
  };
  for (const Case& c : cases) {
    RetryScript retry;
    retry.first = {c.box};
    retry.by_bin[90] = {c.detection};
    retry.expected_bins = {90};
    const ScopedOcrComponents installed(retry.components());
    EXPECT_EQ(_rotation_retry_paddle(image_), c.want) << c.name;
  }
}

TEST_F(RotationRetry, EachBoxImprovedOnceByTheFirstAcceptableDetection) {
  RetryScript retry;
  retry.first = {{"one", 0.3, {100, 100}, -20}, {"two", 0.6, {110, 100}, 20}, {"far", 0.2, {300, 250}, 20},
                 {"x", 0.1, {100, 100}, 20}};
  // Bin -20 reads near both boxes: the first unimproved box in first-pass
  // order that scored lower takes each detection.
  retry.by_bin[-20] = {{"ONE", 0.9, {105, 100}}, {"TWO", 0.8, {105, 100}}, {"MORE", 0.95, {105, 100}}};
  // Bin 20 reads the same spot better: both boxes are taken already.
  retry.by_bin[20] = {{"BETTER", 0.99, {105, 100}}, {"FAR", 0.75, {300, 250}}};
  retry.expected_bins = {-20, 20};
  const ScopedOcrComponents installed(retry.components());
  EXPECT_EQ(_rotation_retry_paddle(image_), "ONE\nTWO [OCR confidence: 80%]\nFAR [OCR confidence: 75%]");
}

TEST_F(RotationRetry, NothingToRetryMakesNoTurnedCopy) {
  struct Case {
    const char* name;
    std::vector<PaddleResult> first;
  };
  PaddleResult no_scores = result_of({{"ab", 0.1, {1, 1}}});
  no_scores.rec_scores.clear();
  const Case cases[] = {{"empty result", {}},
                        {"empty rec_texts", {PaddleResult{}}},
                        {"empty rec_scores", {no_scores}},
                        {"no doubtful line", {result_of({{"ab", 0.95, {1, 1}}})}}};
  for (const Case& c : cases) {
    auto script = std::make_shared<PaddleScript>();
    script->answer = [&](const std::string&, const Image&) { return c.first; };
    OcrComponents components;
    components.make_paddle = testing::paddle_factory(script);
    const ScopedOcrComponents installed(std::move(components));
    EXPECT_EQ(_rotation_retry_paddle(image_), "") << c.name;
    EXPECT_EQ(script->paths.size(), 1u) << c.name;
  }
}

TEST_F(RotationRetry, LinesBeyondTheShortestListAreIgnored) {
  RetryScript retry;
  retry.first = {{"ab", 0.5, {200, 150}, 30}, {"cd", 0.5, {100, 100}, -30}};
  const ScopedOcrComponents installed(retry.components());
  retry.script->answer = [&](const std::string&, const Image&) {
    PaddleResult result = result_of(retry.first);
    result.rec_polys.pop_back();  // the second line has no polygon
    if (retry.script->paths.size() == 1) return std::vector{result};
    PaddleResult turned = result;
    turned.rec_scores = {0.9};  // and no second score in the turned copy
    turned.rec_polys = {box(RotationMap(-30, W, H, retry.script->images.back().width,
                                        retry.script->images.back().height)
                                .to_canvas({200, 150}),
                            0)};
    turned.rec_texts = {"AB", "CD"};
    return std::vector{turned};
  };
  EXPECT_EQ(_rotation_retry_paddle(image_), "AB");
  EXPECT_EQ(retry.turned_copies(), 1u);  // only bin 30; -30 came from the ignored line
}

TEST_F(RotationRetry, AFailureOnALaterBinDropsEverything) {
  RetryScript retry;
  retry.first = {{"ab", 0.5, {100, 100}, -40}, {"cd", 0.5, {200, 100}, 10}, {"ef", 0.5, {300, 100}, 60}};
  retry.by_bin[-40] = {{"AB", 0.9, {100, 100}}};
  retry.by_bin[10] = {{"CD", 0.9, {200, 100}}};
  retry.expected_bins = {-40, 10, 60};
  retry.fail_at_call = 3;  // the third turned copy
  const ScopedOcrComponents installed(retry.components());
  EXPECT_EQ(_rotation_retry_paddle(image_), "");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(temp_.dir()), {}), 0);  // no temporary file left
}

// Ink pixels of a grey or RGB image, by the image's own Otsu threshold.
InkRegion largest_ink_region(const Image& image) {
  const std::vector<double> grey = luminance(image);
  const double threshold = otsu_threshold(grey).value();
  std::vector<bool> ink(grey.size());
  for (std::size_t at = 0; at < grey.size(); ++at) ink[at] = grey[at] < threshold;
  std::vector<InkRegion> regions = ink_regions(ink, image.width, image.height);
  return *std::max_element(regions.begin(), regions.end(),
                           [](const InkRegion& a, const InkRegion& b) { return a.area < b.area; });
}

TEST_F(RotationRetry, TheTurnedCopyHoldsTheDoubtfulLineLevelAndMapsBackExactly) {
  // A stroke sloped 30 degrees (falling to the right) stands for a line of
  // text PaddleOCR read with doubt.
  Image image(W, H, 3);
  const Point centre{230, 140};
  const double a = 30 * std::numbers::pi / 180;
  testing::draw_line(image, {centre.x - 90 * std::cos(a), centre.y - 90 * std::sin(a)},
                     {centre.x + 90 * std::cos(a), centre.y + 90 * std::sin(a)}, 9);
  auto script = std::make_shared<PaddleScript>();
  double slope_in_copy = 99;
  script->answer = [&](const std::string&, const Image& seen) -> std::vector<PaddleResult> {
    if (script->paths.size() == 1) return {result_of({{"d0ubt", 0.4, centre, 30}})};
    const InkRegion stroke = largest_ink_region(seen);
    slope_in_copy = stroke.orientation;
    // The engine reports the stroke where it sees it in the copy.
    const Point seen_at{(stroke.left + stroke.right) / 2.0, (stroke.top + stroke.bottom) / 2.0};
    return {result_of({{"DOUBT", 0.95, seen_at, 0}})};
  };
  OcrComponents components;
  components.make_paddle = testing::paddle_factory(script);
  const ScopedOcrComponents installed(std::move(components));
  EXPECT_EQ(_rotation_retry_paddle(image), "DOUBT");
  EXPECT_LT(std::fabs(slope_in_copy), 1.0);
}

TEST_F(RotationRetry, DriverAddsTheRetriedLinesAfterThePlainText) {
  RetryScript retry;
  retry.first = {{"d0ubt", 0.5, {200, 150}, 30}, {"sure", 0.99, {50, 50}, 0}};
  retry.by_bin[30] = {{"DOUBT", 0.9, {200, 150}}};
  retry.expected_bins = {30};
  retry.first_pass_calls = 2;
  const ScopedOcrComponents installed(retry.components());
  EXPECT_EQ(_ocr_image(image_), (OcrOutcome{"d0ubt\nsure\nDOUBT", "ocr-paddle+rotation"}));
}

}  // namespace
}  // namespace zirn::readers
