#pragma once
// In-memory images as the OCR and caption code passes them around: 8-bit
// samples, interleaved, rows top to bottom. No image library here; the
// codecs (image_codec.h) and the transforms (image_transform.h) keep theirs
// inside their own files.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace zirn::readers {

// A position in pixel units: x to the right, y downward.
struct Point {
  double x = 0;
  double y = 0;
};

// 1 channel: grey ("L"); 3: red, green, blue ("RGB"); 4: RGB and alpha ("RGBA").
struct Image {
  int width = 0;
  int height = 0;
  int channels = 0;
  std::vector<std::uint8_t> pixels;  // height * width * channels bytes

  Image() = default;
  Image(int w, int h, int c, std::uint8_t fill = 255)
      : width(w), height(h), channels(c), pixels(static_cast<std::size_t>(w) * h * c, fill) {}

  bool empty() const { return width <= 0 || height <= 0; }
  std::size_t row_bytes() const { return static_cast<std::size_t>(width) * channels; }
  std::uint8_t* row(int y) { return pixels.data() + static_cast<std::size_t>(y) * row_bytes(); }
  const std::uint8_t* row(int y) const { return pixels.data() + static_cast<std::size_t>(y) * row_bytes(); }
  // The mode name the caption path reports: "L", "RGB" or "RGBA".
  std::string mode() const { return channels == 1 ? "L" : channels == 3 ? "RGB" : "RGBA"; }

  // Spelled out, not defaulted: pdf_page_images.cc, which includes this, is
  // built as C++17.
  bool operator==(const Image& other) const {
    return width == other.width && height == other.height && channels == other.channels && pixels == other.pixels;
  }
};

// A file that is not an image we can decode, or one over the pixel cap.
struct ImageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The path of an image file or an in-memory image, as the OCR passes take
// it. Borrows what it is built from, which must outlive it.
class ImageInput {
 public:
  ImageInput(const std::string& path) : path_(&path) {}  // NOLINT: implicit by design
  ImageInput(const Image& image) : image_(&image) {}     // NOLINT: implicit by design

  bool is_path() const { return path_ != nullptr; }
  const std::string& path() const { return *path_; }
  const Image& image() const { return *image_; }

 private:
  const std::string* path_ = nullptr;
  const Image* image_ = nullptr;
};

}  // namespace zirn::readers
