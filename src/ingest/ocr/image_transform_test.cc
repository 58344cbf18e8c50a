/*
 * Tests the geometry helpers case by case: canvas sizes of rotated_canvas, the two RotationMap
 * directions undoing each other, rotate_expand putting pixels where its map says, filling
 * uncovered corners and losing nothing over four quarter turns, then crop clipping, channel
 * handling of resize_lanczos and to_rgb, and compositing by over_white. Each check carries its
 * case (angle or name) in the failure message so a failing row can be found.
 */
#include "ingest/ocr/image_transform.h"

#include <gtest/gtest.h>

#include <cmath>

#include "ingest/ocr/image_fixtures.h"

namespace zirn::readers {
namespace {

TEST(RotateExpand, CanvasSizes) {
  struct Case {
    int width, height;
    double degrees;
    int canvas_width, canvas_height;
  };
  // Canvas sides are rounded up: 250x60 at 30 degrees gives 250 cos 30 + 60 sin 30 = 246.5 -> 247
  // and 250 sin 30 + 60 cos 30 = 176.96 -> 177; a 1x1 pixel at 45 degrees needs sqrt 2 = 1.41 ->
  // 2.
  const Case cases[] = {
      {100, 40, 0, 100, 40},   {100, 40, 90, 40, 100},  {100, 40, -90, 40, 100}, {100, 40, 180, 100, 40},
      {100, 40, 270, 40, 100}, {100, 40, 360, 100, 40}, {250, 60, 30, 247, 177}, {250, 60, -30, 247, 177},
      {1, 1, 45, 2, 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rotated_canvas(c.width, c.height, c.degrees), std::make_pair(c.canvas_width, c.canvas_height))
        << c.width << "x" << c.height << " by " << c.degrees;
  }
}

TEST(RotateExpand, MapsAreExactInversesAndCornersLandInside) {
  for (const double degrees : {0.0, 17.0, 30.0, 90.0, -45.0, 135.0, 200.0, 330.0}) {
    const auto [w, h] = rotated_canvas(250, 60, degrees);
    const RotationMap map(degrees, 250, 60, w, h);
    // The four corners plus the centre (125, 30); since the canvas is the rounded-up hull, every
    // corner must land within [0, w] x [0, h] up to floating-point noise.
    for (const Point corner : {Point{0, 0}, Point{250, 0}, Point{250, 60}, Point{0, 60}, Point{125, 30}}) {
      const Point on_canvas = map.to_canvas(corner);
      EXPECT_GE(on_canvas.x, -1e-9) << degrees;
      EXPECT_LE(on_canvas.x, w + 1e-9) << degrees;
      EXPECT_GE(on_canvas.y, -1e-9) << degrees;
      EXPECT_LE(on_canvas.y, h + 1e-9) << degrees;
      const Point back = map.to_source(on_canvas);
      EXPECT_NEAR(back.x, corner.x, 1e-9) << degrees;
      EXPECT_NEAR(back.y, corner.y, 1e-9) << degrees;
    }
  }
}

TEST(RotateExpand, PixelsGoWhereTheMapSaysClockwiseOnScreen) {
  // One black pixel right of the centre; white elsewhere.
  Image image(61, 41, 1);
  // Row 20 is the centre row of 41 (centre y 20.5) and column 50 lies 20 pixels right of the
  // centre x 30.5.
  image.row(20)[50] = 0;
  for (const double degrees : {90.0, 30.0, -30.0, 180.0}) {
    const RotatedImage turned = rotate_expand(image, degrees);
    const Point expected = turned.map.to_canvas({50.5, 20.5});  // the pixel's centre
    int found_x = -1, found_y = -1;
    for (int y = 0; y < turned.image.height; ++y) {
      for (int x = 0; x < turned.image.width; ++x) {
        if (turned.image.row(y)[x] == 0) {
          found_x = x;
          found_y = y;
        }
      }
    }
    // A tolerance of one pixel allows nearest-neighbour sampling to land on a neighbour of the
    // exact mapped centre; the last black pixel found in scan order is the one compared.
    EXPECT_NEAR(found_x + 0.5, expected.x, 1.0) << degrees;
    EXPECT_NEAR(found_y + 0.5, expected.y, 1.0) << degrees;
  }
  // A quarter turn clockwise takes the right of the centre below it.
  const RotatedImage quarter = rotate_expand(image, 90);
  // After the turn the canvas is 41x61 with centre (20.5, 30.5), so the offset of 20 to the right
  // becomes 20 downward: pixel centre (20.5, 50.5), row 50, column 20.
  EXPECT_EQ(quarter.image.row(50)[20], 0);
}

TEST(RotateExpand, UncoveredCornersAreFilledAndQuarterTurnsLoseNothing) {
  Image image(30, 10, 3, 0);  // all black
  const RotatedImage turned = rotate_expand(image, 45);
  // Channels are interleaved, so indices 0 to 2 of row 0 are the top-left pixel, which lies
  // outside the turned source.
  for (int c = 0; c < 3; ++c) EXPECT_EQ(turned.image.row(0)[c], 255);  // a corner: white fill
  const int cx = turned.image.width / 2, cy = turned.image.height / 2;
  EXPECT_EQ(turned.image.row(cy)[cx * 3], 0);
  Image marked(7, 5, 1);
  // Every pixel gets a distinct value (0 to 34), so any misplaced pixel or swapped size after the
  // four turns makes the comparison fail.
  for (int y = 0; y < 5; ++y) for (int x = 0; x < 7; ++x) marked.row(y)[x] = static_cast<std::uint8_t>(y * 7 + x);
  Image round_trip = marked;
  for (int turn = 0; turn < 4; ++turn) round_trip = rotate_expand(round_trip, 90).image;
  EXPECT_EQ(round_trip, marked);
  EXPECT_THROW(rotate_expand(Image(), 30), ImageError);
}

TEST(ImageTransform, ResizeCropAndRgb) {
  const Image resized = resize_lanczos(Image(20, 10, 4), 80, 40);
  EXPECT_EQ(std::make_tuple(resized.width, resized.height, resized.channels), std::make_tuple(80, 40, 4));
  Image image(10, 8, 1);
  image.row(0)[0] = 7;
  // Top and left of -6 clip to 0, leaving rows 0 to 2 and columns 0 to 3, so the marked pixel
  // stays at the crop's origin.
  const Image corner = crop(image, -6, -6, 3, 4);  // clipped at 0
  EXPECT_EQ(std::make_pair(corner.width, corner.height), std::make_pair(4, 3));
  EXPECT_EQ(corner.row(0)[0], 7);
  // Rows 5 to 7 and columns 7 to 9 remain after clipping to the 10x8 image.
  const Image edge = crop(image, 5, 7, 20, 20);  // clipped at the size
  EXPECT_EQ(std::make_pair(edge.width, edge.height), std::make_pair(3, 3));
  Image rgba(1, 1, 4);
  // Alpha is 0, yet to_rgb keeps the colour unchanged because it drops alpha instead of
  // compositing.
  rgba.pixels = {10, 20, 30, 0};
  EXPECT_EQ(to_rgb(rgba).pixels, (std::vector<std::uint8_t>{10, 20, 30}));
  EXPECT_EQ(to_rgb(Image(1, 1, 1, 9)).pixels, (std::vector<std::uint8_t>{9, 9, 9}));
}

TEST(ImageTransform, OverWhiteCompositesAlphaAndLeavesOpaqueLayoutsAlone) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> rgba;
    std::vector<std::uint8_t> want;
  };
  // With alpha 128 each channel becomes c x 128/255 + 127: 0 -> 127, 100 -> 177.2 -> 177, 255 ->
  // 255.
  const Case cases[] = {
      {"transparent black is white", {0, 0, 0, 0}, {255, 255, 255}},
      {"opaque black stays black", {0, 0, 0, 255}, {0, 0, 0}},
      {"half transparent blends", {0, 100, 255, 128}, {127, 177, 255}},
  };
  for (const Case& c : cases) {
    Image rgba(1, 1, 4);
    rgba.pixels = c.rgba;
    const Image flat = over_white(rgba);
    EXPECT_EQ(flat.channels, 3) << c.name;
    EXPECT_EQ(flat.pixels, c.want) << c.name;
  }
  const Image grey(2, 2, 1, 40);
  EXPECT_EQ(over_white(grey), grey);
}

}  // namespace
}  // namespace zirn::readers
