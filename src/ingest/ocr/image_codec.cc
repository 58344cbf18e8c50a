/*
 * Decodes image bytes into Image through Leptonica and encodes Image back into file bytes.
 * decode_image checks the header against the pixel cap before pixReadMem allocates anything; for
 * GIF it checks the screen and every frame's area. converted then turns the PIX into 8-bit grey or
 * 32-bit colour, and from_pix copies it out sample by sample. encode_image takes the reverse path
 * through to_pix and pixWriteMem. Every PIX lives in a PixPtr, so each early throw frees it, and
 * every entry into Leptonica first calls quiet_leptonica.
 */
#include "ingest/ocr/image_codec.h"

#include <leptonica/allheaders.h>

#include <memory>
#include <mutex>
#include <variant>

#include "ingest/ocr/ocr_budget.h"
#include "ingest/readers/file_input.h"

namespace zirn::readers {
namespace {

// Lets unique_ptr own a PIX; pixDestroy takes the pointer's address, so the deleter hands it its
// local copy.
struct PixDeleter {
  void operator()(PIX* pix) const { pixDestroy(&pix); }
};
using PixPtr = std::unique_ptr<PIX, PixDeleter>;

// Reads a little-endian 16-bit value from at and at + 1; each caller first checks that both bytes
// are in range.
std::uint32_t le16(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint8_t>(bytes[at]) | (static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[at + 1])) << 8);
}

// Skips GIF data sub-blocks from `at`; returns the offset after the
// terminator, or npos when the data ends first.
std::size_t skip_gif_sub_blocks(std::string_view bytes, std::size_t at) {
  while (at < bytes.size()) {
    const std::size_t length = static_cast<std::uint8_t>(bytes[at]);
    if (length == 0) return at + 1;
    // A length byte of n covers n + 1 bytes; at may jump past the end, and the loop test then
    // turns that into npos.
    at += 1 + length;
  }
  return std::string_view::npos;
}

// giflib decodes every frame of a GIF at once, whatever its screen says:
// the cap applies to the frames' total area.
void check_gif_frames(std::string_view bytes) {
  if (bytes.size() < 13) return;  // too short to decode anyway
  // Bytes 6 to 9 hold the logical screen's width and height, so a huge screen is refused even when
  // its frames are small.
  check_pixel_count(le16(bytes, 6), le16(bytes, 8));
  const auto color_table = [](std::uint8_t packed) -> std::size_t {
    // Bit 7 flags a colour table, and the low three bits n give 2^(n+1) entries of 3 bytes each: n
    // = 7 means 3 << 8 = 768 bytes.
    return (packed & 0x80) ? 3u << ((packed & 0x07) + 1) : 0;
  };
  // The 13-byte header and screen descriptor come first, then the global colour table, if there is
  // one.
  std::size_t at = 13 + color_table(static_cast<std::uint8_t>(bytes[10]));
  std::uint64_t total = 0;
  while (at < bytes.size()) {
    const auto block = static_cast<std::uint8_t>(bytes[at]);
    if (block == 0x3B) return;  // trailer
    if (block == 0x21) {        // extension: label, then sub-blocks
      // Steps over the introducer and label bytes; an npos result also ends the loop.
      at = skip_gif_sub_blocks(bytes, at + 2);
    } else if (block == 0x2C && at + 10 <= bytes.size()) {
      // An image descriptor holds the separator, left and top, then width at +5 and height at +7;
      // it is 10 bytes long, with the packed byte at +9.
      total += static_cast<std::uint64_t>(le16(bytes, at + 5)) * le16(bytes, at + 7);
      // Once the running sum passes the cap, a count of total pixels by 1 row makes
      // check_pixel_count throw with the sum in its message. For example, two 300 x 200 frames
      // under a cap of 100000 give a total of 120000.
      if (total > max_image_pixels()) check_pixel_count(total, 1);
      at += 10 + color_table(static_cast<std::uint8_t>(bytes[at + 9]));
      // Steps over the LZW code size byte, then the frame's data sub-blocks.
      at = skip_gif_sub_blocks(bytes, at + 1);  // after the LZW code size
    } else {
      // Any other byte, or a descriptor cut short, stops the scan and leaves the rest to the
      // decoder.
      return;
    }
  }
}

void check_header(std::string_view bytes) {
  const auto* data = reinterpret_cast<const l_uint8*>(bytes.data());
  l_int32 format = IFF_UNKNOWN;
  // Inputs shorter than 12 bytes are refused before findFileFormatBuffer reads the magic bytes.
  if (bytes.size() < 12 || findFileFormatBuffer(data, &format) != 0 || format == IFF_UNKNOWN) {
    throw ImageError("not an image file of a known format");
  }
  if (format == IFF_GIF) return check_gif_frames(bytes);
  l_int32 width = 0, height = 0, bps = 0, spp = 0, colormap = 0;
  if (pixReadHeaderMem(data, bytes.size(), &format, &width, &height, &bps, &spp, &colormap) != 0) {
    throw ImageError("the image header cannot be read");
  }
  // Formats other than GIF are capped on the header's own width and height.
  check_pixel_count(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height));
}

PixPtr converted(PixPtr pix) {
  // The colormap is removed first, so the depth tested below belongs to the expanded image.
  if (pixGetColormap(pix.get())) pix.reset(pixRemoveColormap(pix.get(), REMOVE_CMAP_BASED_ON_SRC));
  if (!pix) return pix;
  const l_int32 depth = pixGetDepth(pix.get());
  // Only depths 8 and 32 are left after this: 16-bit keeps its most significant byte, 1, 2 and
  // 4-bit become 8-bit grey, and 24-bit becomes 32.
  if (depth == 16) {
    pix.reset(pixConvert16To8(pix.get(), L_MS_BYTE));
  } else if (depth < 8) {
    pix.reset(pixConvertTo8(pix.get(), 0));
  } else if (depth == 24) {
    pix.reset(pixConvertTo32(pix.get()));
  }
  return pix;
}

Image from_pix(PIX* pix) {
  const int width = pixGetWidth(pix);
  const int height = pixGetHeight(pix);
  const l_int32 depth = pixGetDepth(pix);
  // 8-bit is grey. 32-bit is RGBA when Leptonica reports 4 samples per pixel; otherwise it is RGB
  // and the alpha byte is dropped.
  const int channels = depth == 8 ? 1 : pixGetSpp(pix) == 4 ? 4 : 3;
  if (depth != 8 && depth != 32) throw ImageError("unsupported image depth");
  Image image(width, height, channels);
  const l_int32 words_per_line = pixGetWpl(pix);
  const l_uint32* data = pixGetData(pix);
  for (int y = 0; y < height; ++y) {
    const l_uint32* line = data + static_cast<std::size_t>(y) * words_per_line;
    std::uint8_t* out = image.row(y);
    if (channels == 1) {
      // GET_DATA_BYTE finds byte x inside Leptonica's 32-bit words whatever the host's byte order.
      for (int x = 0; x < width; ++x) out[x] = static_cast<std::uint8_t>(GET_DATA_BYTE(line, x));
      continue;
    }
    for (int x = 0; x < width; ++x) {
      const l_uint32 pixel = line[x];
      std::uint8_t* at = out + static_cast<std::size_t>(x) * channels;
      at[0] = static_cast<std::uint8_t>(pixel >> L_RED_SHIFT);
      at[1] = static_cast<std::uint8_t>(pixel >> L_GREEN_SHIFT);
      at[2] = static_cast<std::uint8_t>(pixel >> L_BLUE_SHIFT);
      if (channels == 4) at[3] = static_cast<std::uint8_t>(pixel >> L_ALPHA_SHIFT);
    }
  }
  return image;
}

PixPtr to_pix(const Image& image) {
  if (image.empty() || (image.channels != 1 && image.channels != 3 && image.channels != 4)) {
    throw ImageError("cannot encode an empty image or one of " + std::to_string(image.channels) + " channels");
  }
  const bool grey = image.channels == 1;
  // Grey becomes 8 bits per pixel and colour becomes 32. Rows are padded to words_per_line words,
  // so each row is addressed from its own start.
  PixPtr pix(pixCreate(image.width, image.height, grey ? 8 : 32));
  if (!pix) throw ImageError("out of memory for the image");
  // Records 3 or 4 samples per pixel, so the PIX says whether the alpha byte counts.
  if (!grey) pixSetSpp(pix.get(), image.channels);
  const l_int32 words_per_line = pixGetWpl(pix.get());
  l_uint32* data = pixGetData(pix.get());
  for (int y = 0; y < image.height; ++y) {
    l_uint32* line = data + static_cast<std::size_t>(y) * words_per_line;
    const std::uint8_t* in = image.row(y);
    if (grey) {
      for (int x = 0; x < image.width; ++x) SET_DATA_BYTE(line, x, in[x]);
      continue;
    }
    for (int x = 0; x < image.width; ++x) {
      const std::uint8_t* at = in + static_cast<std::size_t>(x) * image.channels;
      // RGB input gets an opaque alpha of 255.
      const l_uint32 alpha = image.channels == 4 ? at[3] : 255;
      line[x] = (l_uint32{at[0]} << L_RED_SHIFT) | (l_uint32{at[1]} << L_GREEN_SHIFT) |
                (l_uint32{at[2]} << L_BLUE_SHIFT) | (alpha << L_ALPHA_SHIFT);
    }
  }
  return pix;
}

l_int32 leptonica_format(ImageFormat format) {
  switch (format) {
    case ImageFormat::png: return IFF_PNG;
    case ImageFormat::jpeg: return IFF_JFIF_JPEG;
    case ImageFormat::tiff: return IFF_TIFF_ZIP;
    case ImageFormat::bmp: return IFF_BMP;
    case ImageFormat::gif: return IFF_GIF;
    case ImageFormat::webp: return IFF_WEBP;
  }
  // Reached only for a value outside the enum's listed members; such a value encodes as PNG.
  return IFF_PNG;
}

}  // namespace

void quiet_leptonica() {
  static std::once_flag once;
  // call_once makes the setting run only once, even when several threads decode at the same
  // moment.
  std::call_once(once, [] { setMsgSeverity(L_SEVERITY_NONE); });
}

void check_pixel_count(std::uint64_t width, std::uint64_t height) {
  const std::uint64_t cap = max_image_pixels();
  // Compares by division so the product never overflows. With a cap of 60000, 300 x 200 passes
  // (60000 / 300 = 200, which is not over 200) and 300 x 201 throws. A zero width always passes.
  if (width != 0 && height > cap / width) {
    throw ImageError("image of " + std::to_string(width) + " x " + std::to_string(height) +
                     " pixels is over the limit of " + std::to_string(cap) + " (ZIRN_OCR_MAX_PIXELS)");
  }
}

Image decode_image(std::string_view bytes) {
  // The header checks run before pixReadMem, so an image over the cap is refused before its pixels
  // are allocated.
  quiet_leptonica();
  check_header(bytes);
  PixPtr pix(pixReadMem(reinterpret_cast<const l_uint8*>(bytes.data()), bytes.size()));
  if (!pix) throw ImageError("the image data cannot be decoded");
  pix = converted(std::move(pix));
  if (!pix) throw ImageError("the image data cannot be converted");
  return from_pix(pix.get());
}

Image open_image(const std::string& path) {
  std::variant<std::string, LoadError> loaded = load_file(path, reader_limits());
  // The loader's message becomes the ImageError text, which OpenReportsMissingFiles relies on.
  if (const auto* error = std::get_if<LoadError>(&loaded)) throw ImageError(error->message);
  return decode_image(std::get<std::string>(loaded));
}

std::string encode_image(const Image& image, ImageFormat format) {
  quiet_leptonica();
  PixPtr pix = to_pix(image);
  l_uint8* data = nullptr;
  std::size_t size = 0;
  // Any buffer returned along with a failure is freed before the throw.
  if (pixWriteMem(&data, &size, pix.get(), leptonica_format(format)) != 0 || !data) {
    lept_free(data);
    throw ImageError("the image cannot be encoded");
  }
  // The bytes are copied into the string before Leptonica's buffer is released.
  std::string bytes(reinterpret_cast<const char*>(data), size);
  lept_free(data);
  return bytes;
}

}  // namespace zirn::readers
