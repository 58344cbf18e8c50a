// The image analysis and the region deskew pass, with scripted Tesseract
// readings (the fast engines of the sweep).

#include <gtest/gtest.h>

#include <cmath>
#include <deque>

#include "ingest/ocr/image_fixtures.h"
#include "ingest/ocr/image_transform.h"
#include "ingest/ocr/ink_regions.h"
#include "ingest/ocr/ocr.h"
#include "ingest/ocr/test_ocr_engines.h"

namespace zirn::readers {
namespace {

using testing::ScopedOcrComponents;
using testing::ScriptedTesseract;

std::vector<InkRegion> regions_of(const Image& image) {
  const std::vector<double> grey = luminance(image);
  const double threshold = otsu_threshold(grey).value();
  std::vector<bool> ink(grey.size());
  for (std::size_t at = 0; at < grey.size(); ++at) ink[at] = grey[at] < threshold;
  return ink_regions(ink, image.width, image.height);
}

TEST(InkRegions, LuminanceUsesBt709AndScalesGrey) {
  Image rgb(3, 1, 3, 0);
  rgb.pixels = {255, 0, 0, 0, 255, 0, 0, 0, 255};
  const std::vector<double> grey = luminance(rgb);
  EXPECT_NEAR(grey[0], 0.2125, 1e-12);
  EXPECT_NEAR(grey[1], 0.7154, 1e-12);
  EXPECT_NEAR(grey[2], 0.0721, 1e-12);
  Image rgba(1, 1, 4, 0);  // fully transparent black shows the white below
  EXPECT_NEAR(luminance(rgba)[0], 1.0, 1e-12);
  Image binary(2, 1, 1, 0);
  binary.pixels = {0, 1};
  EXPECT_EQ(luminance(binary), (std::vector<double>{0, 1}));  // values up to 1 are kept as they are
  binary.pixels = {0, 255};
  EXPECT_EQ(luminance(binary), (std::vector<double>{0, 1}));
}

TEST(InkRegions, OtsuSplitsTwoLevelsAndRefusesOne) {
  EXPECT_EQ(otsu_threshold(std::vector<double>(50, 0.4)), std::nullopt);
  EXPECT_EQ(otsu_threshold({}), std::nullopt);
  std::vector<double> grey(100, 0.9);
  std::fill(grey.begin(), grey.begin() + 10, 0.1);
  const double threshold = otsu_threshold(grey).value();
  EXPECT_GT(threshold, 0.1);
  EXPECT_LT(threshold, 0.9);
  EXPECT_NEAR(threshold, 0.1 + 0.5 * 0.8 / 256, 1e-12);  // centre of the lowest bin
}

TEST(InkRegions, ComponentsAreEightConnectedInRasterOrder) {
  Image image(60, 40, 1);
  testing::fill_rect(image, 5, 40, 15, 50);   // first met: top right
  testing::fill_rect(image, 10, 5, 30, 8);    // a U whose arms meet only at the bottom
  testing::fill_rect(image, 10, 15, 30, 18);
  testing::fill_rect(image, 27, 5, 30, 18);
  testing::fill_rect(image, 30, 30, 31, 31);  // a dot touching the next one diagonally
  testing::fill_rect(image, 31, 31, 32, 32);
  const std::vector<InkRegion> regions = regions_of(image);
  ASSERT_EQ(regions.size(), 3u);
  EXPECT_EQ(regions[0].area, 100u);
  EXPECT_EQ(std::make_tuple(regions[0].top, regions[0].left, regions[0].bottom, regions[0].right),
            std::make_tuple(5, 40, 15, 50));
  EXPECT_EQ(regions[1].area, 20u * 3 * 2 + 3u * 7);
  EXPECT_EQ(std::make_tuple(regions[1].top, regions[1].left, regions[1].bottom, regions[1].right),
            std::make_tuple(10, 5, 30, 18));
  EXPECT_EQ(regions[2].area, 2u);
}

TEST(InkRegions, OrientationIsMeasuredFromTheHorizontal) {
  struct Case {
    const char* name;
    int top, left, bottom, right;
    double degrees;
  };
  const Case cases[] = {{"wide bar", 20, 10, 30, 90, 0}, {"tall bar", 10, 40, 90, 50, 90}};
  for (const Case& c : cases) {
    Image image(100, 100, 1);
    testing::fill_rect(image, c.top, c.left, c.bottom, c.right);
    EXPECT_NEAR(std::fabs(regions_of(image).at(0).orientation), c.degrees, 1e-9) << c.name;
  }
  Image diagonal(200, 200, 1);
  testing::draw_line(diagonal, {20, 20}, {180, 180}, 5);  // falling to the right
  EXPECT_NEAR(regions_of(diagonal).at(0).orientation, 45, 0.5);
  Image square(50, 50, 1);
  testing::fill_rect(square, 10, 10, 30, 30);  // no axis: counts as 45
  EXPECT_NEAR(std::fabs(regions_of(square).at(0).orientation), 45, 1e-9);
}

TEST(InkRegions, RegionFilterBounds) {
  struct Case {
    const char* name;
    std::size_t area;
    int height, width;
    double orientation;
    bool kept;
    std::size_t image_area = 10000;
  };
  const Case cases[] = {
      {"area 100", 100, 40, 15, 90, true},
      {"area 99", 99, 40, 15, 90, false},
      {"5% of the image", 500, 40, 15, 90, true},
      {"over 5%", 501, 40, 15, 90, false},
      {"10 x 15", 120, 15, 10, 90, true},
      {"9 x 40", 120, 40, 9, 90, false},
      {"aspect under 1.5", 120, 14, 10, 90, false},
      {"20 x 300", 400, 300, 20, 90, true, 100000},
      {"20 x 301", 400, 301, 20, 90, false, 100000},
      {"15 degrees", 120, 40, 15, 15, true},
      {"-15 degrees", 120, 40, 15, -15, true},
      {"14.9 degrees", 120, 40, 15, 14.9, false},
      {"level", 120, 15, 40, 0, false},
  };
  for (const Case& c : cases) {
    InkRegion region;
    region.area = c.area;
    region.top = 3;
    region.left = 7;
    region.bottom = 3 + c.height;
    region.right = 7 + c.width;
    region.orientation = c.orientation;
    EXPECT_EQ(region_worth_reading(region, c.image_area), c.kept) << c.name;
  }
}

// A Tesseract whose word table answers readings from a queue, one per
// call, and ("", nothing) once the queue is empty.
struct Readings {
  std::shared_ptr<ScriptedTesseract> tesseract = std::make_shared<ScriptedTesseract>();
  std::shared_ptr<std::deque<TesseractWord>> queue = std::make_shared<std::deque<TesseractWord>>();

  explicit Readings(std::vector<TesseractWord> readings) {
    queue->assign(readings.begin(), readings.end());
    tesseract->words = [q = queue](const Image&) {
      if (q->empty()) return std::vector<TesseractWord>{};
      TesseractWord next = q->front();
      q->pop_front();
      return std::vector<TesseractWord>{next};
    };
  }
  OcrComponents components() const {
    OcrComponents made;
    made.tesseract = tesseract;
    made.image_analysis = true;
    return made;
  }
  std::size_t calls() const { return tesseract->seen().size(); }
};

std::vector<TesseractWord> repeated(std::string text, double conf, int count) {
  return std::vector<TesseractWord>(static_cast<std::size_t>(count), TesseractWord{std::move(text), conf});
}

std::vector<TesseractWord> concat(std::initializer_list<std::vector<TesseractWord>> parts) {
  std::vector<TesseractWord> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

TEST(RotationSweep, OrderAndEarlyExits) {
  const Image patch(100, 40, 1);
  struct Case {
    const char* name;
    std::vector<TesseractWord> readings;  // in the order the sweep asks
    SweepResult want;
    std::size_t calls;
  };
  const Case cases[] = {
      {"unturned accepted", {{"AB", 85}}, {"AB", 0.85, 0}, 1},
      {"coarse 60 accepted at once", {{"a", 50}, {"b", 60}, {"CD", 85}}, {"CD", 0.85, 60}, 3},
      {"unturned best, no fine sweep", concat({{{"AB", 75}}, repeated("x", 50, 11)}), {"AB", 0.75, 0}, 12},
      {"unturned best, fine sweep", concat({{{"AB", 60}}, repeated("x", 50, 17)}), {"AB", 0.6, 0}, 18},
      {"coarse best of 0.7 skips the fine sweep",
       concat({{{"a", 10}}, repeated("x", 50, 2), {{"NINETY", 70}}, repeated("x", 69, 8)}),
       {"NINETY", 0.7, 90}, 12},
      {"ties keep the earlier reading", concat({{{"a", 60}}, repeated("x", 60, 11), repeated("y", 60, 6)}),
       {"a", 0.6, 0}, 18},
      // Best coarse 30 (0.6); the fine centre moves with each improvement:
      // 15 (0.65), then 5 (0.66), then 0 (0.9, accepted: the sweep stops).
      {"fine centre moves",
       concat({{{"a", 10}, {"THIRTY", 60}}, repeated("x", 10, 10), {{"F15", 65}, {"F5", 66}, {"F0", 90}}}),
       {"F0", 0.9, 0}, 15},
      // With a coarse best at 0, the fine candidates go below 0 unwrapped.
      {"below zero", concat({{{"a", 50}}, repeated("x", 10, 11), {{"M15", 55}}, repeated("x", 10, 5)}),
       {"M15", 0.55, -15}, 18},
  };
  for (const Case& c : cases) {
    Readings readings(c.readings);
    const ScopedOcrComponents installed(readings.components());
    const SweepResult got = _rotation_ocr_patch(patch);
    EXPECT_EQ(got.text, c.want.text) << c.name;
    EXPECT_DOUBLE_EQ(got.confidence, c.want.confidence) << c.name;
    EXPECT_EQ(got.angle_degrees, c.want.angle_degrees) << c.name;
    EXPECT_EQ(readings.calls(), c.calls) << c.name;
  }
}

TEST(RotationSweep, TurnsThePatchItWasGivenEveryTime) {
  const Image patch(100, 40, 1);
  Readings readings(concat({{{"a", 10}, {"THIRTY", 60}}, repeated("x", 10, 16)}));
  const ScopedOcrComponents installed(readings.components());
  _rotation_ocr_patch(patch);
  const std::vector<Image> seen = readings.tesseract->seen();
  ASSERT_EQ(seen.size(), 18u);
  const std::vector<int> angles = {0,   30,  60,  90,  120, 150, 180, 210, 240,
                                   270, 300, 330, 15, 20, 25, 35, 40, 45};
  for (std::size_t call = 0; call < seen.size(); ++call) {
    auto [w, h] = rotated_canvas(100, 40, angles[call]);
    const int scale = patch_scale(w, h);
    EXPECT_EQ(seen[call].width, w * scale) << "call " << call;
    EXPECT_EQ(seen[call].height, h * scale) << "call " << call;
  }
}

// Four tall bars (orientation 90) and distractors the filter drops.
Image drawing(int channels = 1) {
  Image image(400, 300, channels);
  testing::fill_rect(image, 0, 0, 40, 15);       // A: touches the corner
  testing::fill_rect(image, 100, 300, 150, 315);  // C (met after B: lower)
  testing::fill_rect(image, 60, 100, 120, 115);   // B
  testing::fill_rect(image, 200, 50, 215, 150);   // level bar: dropped
  testing::fill_rect(image, 250, 300, 255, 303);  // speck: dropped
  testing::fill_rect(image, 240, 200, 290, 215);  // D
  return image;
}

TEST(RegionPass, ReadsRegionsInLabelOrderWithMarksBelowRetry) {
  Readings readings(concat({{{"  A1 ", 90}},                                        // A: accepted at once
                            {{"B2", 69}}, repeated("x", 10, 17),                     // B: best 0.69, marked
                            {{"c", 95}},                                              // C: one character
                            {{" D4 ", 70}}, repeated("x", 10, 11)}));                // D: 0.7, no mark
  const ScopedOcrComponents installed(readings.components());
  EXPECT_EQ(_rotation_ocr_regions(drawing()), "A1\nB2 [OCR confidence: 69%]\nD4");
  EXPECT_EQ(readings.calls(), 1u + 18 + 1 + 12);
  // A's cut-out is clipped at the image corner: 15 + 6 by 40 + 6, tripled.
  const Image first = readings.tesseract->seen().at(0);
  EXPECT_EQ(std::make_pair(first.width, first.height), std::make_pair(63, 138));
}

TEST(RegionPass, RegionsInsideWordsAlreadyReadAreLeftAlone) {
  Readings readings({{"A1", 90}, {"D4", 90}});
  const ScopedOcrComponents installed(readings.components());
  // A (0, 0)-(15, 40), B (100, 60)-(115, 120), C (300, 100)-(315, 150),
  // D (200, 240)-(215, 290), as left, top, right, bottom.
  const std::vector<PlacedWord> words_read = {
      {"a", 49, {0, 0, 15, 40}},        // unsure: A is read
      {"B", 85, {103, 63, 112, 117}},   // sure: B lies inside, within the slack of an eighth of its height
      {"cc", 50, {290, 95, 345, 155}},  // fair, and C is a part of it: left alone
      {"d", 84, {200, 240, 215, 290}},  // fair, and D spans it: read
      {"ZZ", 99, {207, 240, 215, 290}}, // sure, but D sticks out by more than the slack: read
  };
  EXPECT_EQ(_rotation_ocr_regions(drawing(), words_read), "A1\nD4");
  EXPECT_EQ(readings.calls(), 2u);
}

TEST(RegionPass, ColourDrawingsAreCutOutInColour) {
  Readings readings({{"A1", 90}});
  const ScopedOcrComponents installed(readings.components());
  _rotation_ocr_regions(drawing(3));
  EXPECT_EQ(readings.tesseract->seen().at(0).channels, 3);
}

TEST(RegionPass, NothingToReadGivesEmptyText) {
  Readings readings({{"ZZ", 99}});
  const ScopedOcrComponents installed(readings.components());
  EXPECT_EQ(_rotation_ocr_regions(Image(100, 100, 1, 128)), "");  // one grey level
  Image level_only(200, 200, 1);
  testing::fill_rect(level_only, 50, 20, 65, 120);
  EXPECT_EQ(_rotation_ocr_regions(level_only), "");
  EXPECT_EQ(_rotation_ocr_regions(std::string("/no/such/image.png")), "");
  EXPECT_EQ(readings.calls(), 0u);
}

// The driver adds the region text even when the plain pass found none; the
// tag then names the engine that read the regions, not "no_ocr_engine".
TEST(RegionPass, DriverNamesTheEngineThatReadTheRegions) {
  struct Case {
    const char* name;
    std::string plain;                  // Tesseract's plain text of the whole image
    std::vector<TesseractWord> words;   // its readings of the regions, in turn
    bool rapid;                         // RapidOCR present: reads regions, not the whole image
    OcrOutcome want;
  };
  const Case cases[] = {
      {"Tesseract reads nothing plain, then a region", " \n", {{"A1", 90}}, false, {"A1", "ocr-tesseract+deskew"}},
      {"RapidOCR reads the regions Tesseract can't", "", {}, true, {"R2\nR2\nR2\nR2", "ocr-rapid+deskew"}},
      {"Tesseract reads both", "PLAN 7", {{"A1", 90}}, false, {"PLAN 7\nA1", "ocr-tesseract+deskew"}},
  };
  for (const Case& c : cases) {
    Readings readings(c.words);
    readings.tesseract->text = [&c](const Image&) { return c.plain; };
    OcrComponents components = readings.components();
    auto script = std::make_shared<testing::RapidScript>();
    script->answer = [](const ImageInput& input) {
      if (input.image().width == 400) return RapidResult{};  // the whole drawing
      return RapidResult{true, std::vector<std::string>{"R2"}, std::vector<double>{0.9}};
    };
    if (c.rapid) components.make_rapid = testing::rapid_factory(script);
    const ScopedOcrComponents installed(components);
    EXPECT_EQ(_ocr_image(drawing()), c.want) << c.name;
  }
}

}  // namespace
}  // namespace zirn::readers
