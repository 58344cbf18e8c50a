#pragma once
// Geometry on in-memory images: Lanczos resizing, turning about the centre
// onto an enlarged canvas, cropping, conversion to RGB and flattening onto
// white. Positions are in pixel units with (0, 0) at the top-left corner of
// the top-left pixel, x to the right and y downward, so a pixel's centre is
// at (column + 0.5, row + 0.5) and an image's centre at (width / 2,
// height / 2).

#include <utility>

#include "ingest/ocr/image.h"

namespace zirn::readers {

// A turn about the image centre, clockwise on screen by `degrees`, onto a
// canvas of the given size with the same centre. Maps points both ways; the
// two maps are exact inverses of each other.
class RotationMap {
 public:
  RotationMap(double degrees_clockwise, int source_width, int source_height, int canvas_width,
              int canvas_height);

  Point to_canvas(Point source) const;
  Point to_source(Point canvas) const;

  int canvas_width() const { return canvas_width_; }
  int canvas_height() const { return canvas_height_; }

 private:
  double cos_;
  double sin_;
  double source_cx_, source_cy_;
  double canvas_cx_, canvas_cy_;
  int canvas_width_, canvas_height_;
};

// The smallest whole-pixel canvas that holds a width x height image turned
// by `degrees` (a quarter turn swaps width and height exactly).
std::pair<int, int> rotated_canvas(int width, int height, double degrees);

struct RotatedImage {
  Image image;
  RotationMap map;  // from the input to `image` and back
};

// `image` turned clockwise on screen by `degrees_clockwise` about its centre
// onto the canvas of rotated_canvas(), corners left uncovered filled with
// `fill` in every channel, nearest-neighbour sampling (quarter turns are
// exact). Throws ImageError for an empty image.
RotatedImage rotate_expand(const Image& image, double degrees_clockwise, std::uint8_t fill = 255);

// `image` resized to width x height with Lanczos resampling.
Image resize_lanczos(const Image& image, int width, int height);

// Rows [top, bottom) and columns [left, right), clipped to the image.
Image crop(const Image& image, int top, int left, int bottom, int right);

// Grey repeated into three channels; alpha dropped (not composited).
Image to_rgb(const Image& image);

// An RGBA image composited over white, as RGB; any other image unchanged.
Image over_white(const Image& image);

}  // namespace zirn::readers
