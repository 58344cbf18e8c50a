/*
 * Turns, resizes, crops and converts 8-bit images through OpenCV, handing it each Image as a
 * matrix over the same pixels and copying results back row by row. RotationMap keeps the centres
 * of the source and of the turned canvas, and maps points both ways between them, so positions
 * found on a turned image can be carried back to the source. rotate_expand sizes the canvas with
 * rotated_canvas so the whole turned image fits, then builds the same turn as an OpenCV affine
 * matrix. Each function that calls into OpenCV first limits it to a single thread.
 */
#include "ingest/ocr/image_transform.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <numbers>

namespace zirn::readers {
namespace {

// OpenCV would spread a resize or a turn over its own threads; the callers
// already keep every core busy with files.
void single_threaded_opencv() {
  static std::once_flag once;
  // call_once makes the setting happen once, even when many reader threads arrive at the same
  // moment. In OpenCV, 0 threads means running sequentially.
  std::call_once(once, [] { cv::setNumThreads(0); });
}

// cos and sin of a turn, exact at multiples of 90 degrees (so a quarter
// turn neither grows the canvas nor blurs the mapping).
std::pair<double, double> cos_sin(double degrees) {
  const double turns = degrees / 90.0;
  // A whole number of quarter turns takes the exact table values, because cos and sin of π/2 are
  // not exactly 0 and 1 in floating point.
  if (turns == std::round(turns)) {
    static constexpr double COS[] = {1, 0, -1, 0};
    static constexpr double SIN[] = {0, 1, 0, -1};
    // Wraps negative turns into 0..3. For -90 degrees, turns is -1, -1 % 4 is -1, adding 4 and
    // taking % 4 again gives 3, so cos is 0 and sin is -1.
    const auto quarter = static_cast<int>(((static_cast<long long>(turns) % 4) + 4) % 4);
    return {COS[quarter], SIN[quarter]};
  }
  const double radians = degrees * std::numbers::pi / 180.0;
  return {std::cos(radians), std::sin(radians)};
}

int cv_type(int channels) { return CV_8UC(channels); }

cv::Mat view(const Image& image) {
  // The matrix shares the Image's pixels without copying, so the Image must outlive it. Here it is
  // used only as OpenCV input.
  return cv::Mat(image.height, image.width, cv_type(image.channels), const_cast<std::uint8_t*>(image.pixels.data()),
                 image.row_bytes());
}

Image from_mat(const cv::Mat& mat) {
  Image image(mat.cols, mat.rows, mat.channels());
  for (int y = 0; y < mat.rows; ++y) {
    // Copied row by row, because a matrix row may be padded wider than width x channels.
    std::copy_n(mat.ptr<std::uint8_t>(y), image.row_bytes(), image.row(y));
  }
  return image;
}

}  // namespace

RotationMap::RotationMap(double degrees_clockwise, int source_width, int source_height, int canvas_width,
                         int canvas_height)
    : source_cx_(source_width / 2.0),
      source_cy_(source_height / 2.0),
      canvas_cx_(canvas_width / 2.0),
      canvas_cy_(canvas_height / 2.0),
      canvas_width_(canvas_width),
      canvas_height_(canvas_height) {
  std::tie(cos_, sin_) = cos_sin(degrees_clockwise);
}

// With y downward, (cos -sin; sin cos) turns clockwise on screen.
Point RotationMap::to_canvas(Point source) const {
  const double u = source.x - source_cx_;
  const double v = source.y - source_cy_;
  // Example: 90 degrees on a 200 x 100 source with a 100 x 200 canvas. The top-right corner (200,
  // 0) gives u = 100 and v = -50, so it maps to (0·100 + 50 + 50, 100 + 0 + 100) = (100, 200), the
  // bottom-right corner.
  return {cos_ * u - sin_ * v + canvas_cx_, sin_ * u + cos_ * v + canvas_cy_};
}

Point RotationMap::to_source(Point canvas) const {
  const double u = canvas.x - canvas_cx_;
  const double v = canvas.y - canvas_cy_;
  // The inverse turn uses the transposed matrix, so to_source(to_canvas(p)) returns p.
  return {cos_ * u + sin_ * v + source_cx_, -sin_ * u + cos_ * v + source_cy_};
}

std::pair<int, int> rotated_canvas(int width, int height, double degrees) {
  const auto [c, s] = cos_sin(degrees);
  // The slack keeps rounding noise (a width of 246.00000000000003) from
  // adding a pixel.
  constexpr double SLACK = 1e-9;
  const double w = std::fabs(width * c) + std::fabs(height * s);
  const double h = std::fabs(width * s) + std::fabs(height * c);
  // For 100 x 50 at 90 degrees, c = 0 and s = 1, giving a canvas of 50 x 100. The max with 1 keeps
  // at least one pixel on each side.
  return {std::max(1, static_cast<int>(std::ceil(w - SLACK))), std::max(1, static_cast<int>(std::ceil(h - SLACK)))};
}

RotatedImage rotate_expand(const Image& image, double degrees_clockwise, std::uint8_t fill) {
  if (image.empty()) throw ImageError("cannot turn an empty image");
  single_threaded_opencv();
  const auto [canvas_width, canvas_height] = rotated_canvas(image.width, image.height, degrees_clockwise);
  RotationMap map(degrees_clockwise, image.width, image.height, canvas_width, canvas_height);
  const auto [c, s] = cos_sin(degrees_clockwise);
  // The same turn in OpenCV's coordinates, where pixel centres are whole
  // numbers: shift by half a pixel on both sides.
  const Point origin = map.to_canvas({0.5, 0.5});
  // OpenCV maps a destination point as matrix · source. The translation is where the centre of
  // pixel (0, 0) lands, moved back half a pixel. Nearest-neighbour sampling adds no new grey
  // levels, and the canvas outside the image gets `fill`.
  const cv::Matx23d matrix(c, -s, origin.x - 0.5, s, c, origin.y - 0.5);
  cv::Mat turned;
  cv::warpAffine(view(image), turned, matrix, cv::Size(canvas_width, canvas_height), cv::INTER_NEAREST,
                 cv::BORDER_CONSTANT, cv::Scalar::all(fill));
  return {from_mat(turned), map};
}

Image resize_lanczos(const Image& image, int width, int height) {
  // Rejects an empty image or a non-positive size before calling OpenCV.
  if (image.empty() || width <= 0 || height <= 0) throw ImageError("cannot resize an empty image");
  single_threaded_opencv();
  cv::Mat resized;
  cv::resize(view(image), resized, cv::Size(width, height), 0, 0, cv::INTER_LANCZOS4);
  return from_mat(resized);
}

Image crop(const Image& image, int top, int left, int bottom, int right) {
  // Clamping bottom to at least top, and right to at least left, turns reversed or out-of-range
  // bounds into an empty image instead of a negative size. For example, top 50 and bottom 20 give
  // height 0.
  top = std::clamp(top, 0, image.height);
  bottom = std::clamp(bottom, top, image.height);
  left = std::clamp(left, 0, image.width);
  right = std::clamp(right, left, image.width);
  Image out(right - left, bottom - top, image.channels);
  const std::size_t bytes = out.row_bytes();
  for (int y = top; y < bottom; ++y) {
    std::copy_n(image.row(y) + static_cast<std::size_t>(left) * image.channels, bytes, out.row(y - top));
  }
  return out;
}

Image to_rgb(const Image& image) {
  // Grey is repeated into all three channels. For four channels, alpha is simply dropped, without
  // blending.
  if (image.channels == 3) return image;
  Image out(image.width, image.height, 3);
  const std::size_t count = static_cast<std::size_t>(image.width) * image.height;
  for (std::size_t at = 0; at < count; ++at) {
    const std::uint8_t* in = image.pixels.data() + at * image.channels;
    std::uint8_t* px = out.pixels.data() + at * 3;
    if (image.channels == 1) {
      px[0] = px[1] = px[2] = in[0];
    } else {
      px[0] = in[0];
      px[1] = in[1];
      px[2] = in[2];
    }
  }
  return out;
}

Image over_white(const Image& image) {
  // Images without alpha come back unchanged, so grey stays one channel.
  if (image.channels != 4) return image;
  Image out(image.width, image.height, 3);
  const std::size_t count = static_cast<std::size_t>(image.width) * image.height;
  for (std::size_t at = 0; at < count; ++at) {
    const std::uint8_t* in = image.pixels.data() + at * 4;
    std::uint8_t* px = out.pixels.data() + at * 3;
    const unsigned alpha = in[3];
    // Blends over white with rounding: alpha 0 gives 255, and alpha 255 gives the channel itself.
    // For value 0 at alpha 128: (0 + 255·127 + 127) / 255 = 127.
    for (int c = 0; c < 3; ++c) px[c] = static_cast<std::uint8_t>((in[c] * alpha + 255 * (255 - alpha) + 127) / 255);
  }
  return out;
}

}  // namespace zirn::readers
