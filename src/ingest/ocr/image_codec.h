#pragma once
// Image files to and from in-memory images, through Leptonica (PNG, JPEG,
// TIFF, BMP, GIF, WebP, JPEG 2000, PNM). Thread-safe.

#include <cstdint>
#include <string>
#include <string_view>

#include "ingest/ocr/image.h"

namespace zirn::readers {

enum class ImageFormat { png, jpeg, tiff, bmp, gif, webp };

// Turns Leptonica's own messages off, process-wide and once ("Error in
// ..." lines on stderr, from our decoding or from inside Tesseract): our
// callers report failures as values. Called by every path into Leptonica.
void quiet_leptonica();

// Throws ImageError when width x height is over max_image_pixels().
void check_pixel_count(std::uint64_t width, std::uint64_t height);

// Decodes an image file's bytes: the first page of a TIFF, the first frame
// of a GIF. Palette images come out RGB (RGBA when the palette has
// transparency) or grey; 1, 2, 4 and 16-bit grey come out 8-bit, with 1-bit
// ink black. The size is checked against the pixel cap before anything is
// decoded. Throws ImageError for bytes that are not a decodable image.
Image decode_image(std::string_view bytes);

// Reads and decodes the image file at `path` (within the readers' file size
// limit). Throws ImageError, with the reason, when it can't.
Image open_image(const std::string& path);

// The image encoded in `format` (JPEG at quality 75, TIFF with ZIP
// compression). Throws ImageError.
std::string encode_image(const Image& image, ImageFormat format);

}  // namespace zirn::readers
