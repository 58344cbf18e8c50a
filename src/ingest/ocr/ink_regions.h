#pragma once
// The image analysis of the region deskew pass, in plain C++: grey values,
// Otsu's threshold, 8-connected components of the ink in raster order and
// their area, bounding box and orientation.

#include <cstddef>
#include <optional>
#include <vector>

#include "ingest/ocr/image.h"
#include "ingest/ocr/ocr_engines.h"

namespace zirn::readers {

// Grey values 0..1, row-major. Three channels: BT.709 luminance
// (0.2125 R + 0.7154 G + 0.0721 B on values scaled to 0..1); four: the same
// after compositing over white; one: the values, divided by 255 when any
// is above 1.
std::vector<double> luminance(const Image& image);

// Otsu's threshold of `grey` over 256 bins between its least and greatest
// value; nullopt when all values are equal (it cannot be computed).
std::optional<double> otsu_threshold(const std::vector<double>& grey);

// One connected component.
struct InkRegion {
  std::size_t area = 0;  // pixels
  int top = 0, left = 0, bottom = 0, right = 0;  // bounding box, ends exclusive
  double orientation = 0;  // degrees in (-90, 90]: major axis against the horizontal
};

// The 8-connected components of the pixels where `ink` is true (a
// `width` x `height` mask, row-major), in the order in which a scan row by
// row, left to right, first meets each.
std::vector<InkRegion> ink_regions(const std::vector<bool>& ink, int width, int height);

// Whether the region deskew pass reads a region: area within
// [100, 0.05 x image area], both box sides >= 10, long / short side >= 1.5,
// long side <= 300, |orientation| >= 15 degrees.
bool region_worth_reading(const InkRegion& region, std::size_t image_area);

// Whether the region is a letter or a word of text that a plain OCR pass
// read as `words`: its box lies inside the box of a word read with
// confidence >= 85, or inside one read with >= 50 without spanning it (at
// least 80% of its width and height). Word boxes are widened by a little
// slack (an eighth of their height, at least 2 pixels) for the two
// binarisations' differing edges.
bool already_read(const InkRegion& region, const std::vector<PlacedWord>& words);

}  // namespace zirn::readers
