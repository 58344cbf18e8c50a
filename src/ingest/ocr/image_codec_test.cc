/*
 * Tests the codec through round trips: images drawn in memory are encoded, written to files or
 * decoded straight from bytes, and compared with what went in. Other cases cover palette images,
 * input that is refused, the pixel cap set through ZIRN_OCR_MAX_PIXELS, and the sum of GIF frame
 * areas. They also cover missing files and the private temporary PNG that TempImageFile writes
 * under TMPDIR.
 */
#include "ingest/ocr/image_codec.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "ingest/ocr/image_fixtures.h"
#include "ingest/ocr/temp_image.h"
#include "ingest/readers/test_files.h"
#include "support/test_env.h"

namespace zirn::readers {
namespace {

using testing::FileMaker;

// A grey picture with a dark square, so that lossy formats stay close.
Image sample(int channels) {
  // The image is 40 x 30 white, with rows 5 to 19 and columns 10 to 29 set to 0; fill_rect takes
  // top, left, bottom, right.
  Image image(40, 30, channels);
  testing::fill_rect(image, 5, 10, 20, 30, 0);
  return image;
}

int max_difference(const Image& a, const Image& b) {
  int worst = 0;
  // Both buffers are indexed alike, so callers compare only images of equal size and channel
  // count; the bytes are promoted to int before subtracting.
  for (std::size_t at = 0; at < a.pixels.size(); ++at) worst = std::max(worst, std::abs(a.pixels[at] - b.pixels[at]));
  return worst;
}

TEST(ImageCodec, EveryFormatRoundTripsThroughAFile) {
  struct Case {
    ImageFormat format;
    const char* name;
    int channels;
    int tolerance;
  };
  // The tolerance is 0 for lossless formats and 40 for JPEG and WebP. Mixed-case extensions show
  // that the file name plays no part, since decoding works from the bytes.
  const Case cases[] = {
      {ImageFormat::png, "scan.png", 1, 0},   {ImageFormat::png, "alpha.PNG", 4, 0},
      {ImageFormat::jpeg, "photo.jpg", 3, 40}, {ImageFormat::jpeg, "photo.JPEG", 1, 40},
      {ImageFormat::tiff, "fax.tiff", 1, 0},  {ImageFormat::tiff, "fax.TIF", 3, 0},
      {ImageFormat::bmp, "old.bmp", 3, 0},    {ImageFormat::gif, "anim.GIF", 1, 0},
      {ImageFormat::webp, "web.webp", 3, 40},
  };
  FileMaker files;
  for (const Case& c : cases) {
    const Image original = sample(c.channels);
    const Image read = open_image(files.make(c.name, encode_image(original, c.format)));
    ASSERT_EQ(std::make_pair(read.width, read.height), std::make_pair(40, 30)) << c.name;
    // A different channel count is accepted only for GIF and WebP, and such a case skips the pixel
    // comparison.
    if (read.channels != c.channels) {
      // Grey GIF and BMP come back as palette images turned into grey or RGB.
      EXPECT_TRUE(c.format == ImageFormat::gif || c.format == ImageFormat::webp) << c.name << " " << read.channels;
      continue;
    }
    EXPECT_LE(max_difference(read, original), c.tolerance) << c.name;
  }
}

TEST(ImageCodec, DecodesPaletteAndOneBitImages) {
  // A two-colour PNG is written with a palette by Leptonica only from a
  // 1-bit source; GIF always carries one.
  Image two_colours(16, 8, 1);
  // Columns 0 to 7 are black and 8 to 15 white, so after the palette is expanded the first pixel
  // must read 0 and the last 255.
  testing::fill_rect(two_colours, 0, 0, 8, 8, 0);
  const Image read = decode_image(encode_image(two_colours, ImageFormat::gif));
  ASSERT_EQ(read.width, 16);
  EXPECT_EQ(read.pixels.front(), 0);
  EXPECT_EQ(read.pixels.back(), 255);
}

TEST(ImageCodec, RefusesWhatIsNoImageAndImagesOverTheCap) {
  EXPECT_THROW(decode_image("not an image at all"), ImageError);
  EXPECT_THROW(decode_image(""), ImageError);
  const std::string png = encode_image(Image(300, 200, 1), ImageFormat::png);
  EXPECT_THROW(decode_image(png.substr(0, png.size() / 2)), ImageError);  // cut short
  const std::string gif = encode_image(Image(300, 200, 1), ImageFormat::gif);
  // 300 x 200 is 60000 pixels, one over this cap of 59999; raising the cap to 60000 further down
  // lets both images decode.
  const zirn::testing::ScopedEnv cap("ZIRN_OCR_MAX_PIXELS", "59999");
  EXPECT_THROW(decode_image(png), ImageError);
  EXPECT_THROW(decode_image(gif), ImageError);
  // check_pixel_count divides instead of multiplying, so 2^31 by 2^31 throws without forming the
  // product.
  EXPECT_THROW(check_pixel_count(1u << 31, 1u << 31), ImageError);
  const zirn::testing::ScopedEnv enough("ZIRN_OCR_MAX_PIXELS", "60000");
  EXPECT_EQ(decode_image(png).width, 300);
  EXPECT_EQ(decode_image(gif).width, 300);
}

TEST(ImageCodec, GifFramesCountTowardsTheCapTogether) {
  // A GIF whose logical screen is 1 x 1 but whose frame is 400 x 400: the
  // cap sees the frame, not the screen.
  std::string gif = encode_image(Image(400, 400, 1), ImageFormat::gif);
  // Bytes 6 to 9 are the screen's little-endian width and height, set here to 1 x 1 so that the
  // screen check alone would pass. The 400 x 400 frame, 160000 pixels, is still over 1000.
  gif[6] = 1;
  gif[7] = 0;
  gif[8] = 1;
  gif[9] = 0;
  const zirn::testing::ScopedEnv cap("ZIRN_OCR_MAX_PIXELS", "1000");
  EXPECT_THROW(decode_image(gif), ImageError);
}

TEST(ImageCodec, OpenReportsMissingFiles) {
  FileMaker files;
  try {
    open_image(files.path("absent.png"));
    FAIL() << "no error";
  } catch (const ImageError& error) {
    EXPECT_NE(std::string(error.what()).find("No such file"), std::string::npos) << error.what();
  }
}

TEST(TempImage, PrivatePngRemovedOnEveryPath) {
  FileMaker files;
  // TMPDIR points at the test's own directory, so both where the file is made and its removal can
  // be checked there.
  const zirn::testing::ScopedEnv tmpdir("TMPDIR", files.dir().string());
  std::string kept;
  try {
    const TempImageFile file(sample(1));
    kept = file.path();
    EXPECT_TRUE(kept.ends_with(".png"));
    EXPECT_EQ(std::filesystem::path(kept).parent_path(), files.dir());
    struct stat info {};
    ASSERT_EQ(::stat(kept.c_str(), &info), 0);
    // Only the owner may read and write the file.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(open_image(kept), sample(1));
    // Throwing out of the scope checks that the destructor removes the file while the stack
    // unwinds.
    throw std::runtime_error("engine failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
  // Encoding fails before any file is made, so the directory stays empty.
  EXPECT_THROW(TempImageFile{Image()}, ImageError);  // nothing to encode: no file made
  EXPECT_TRUE(std::filesystem::is_empty(files.dir()));
}

}  // namespace
}  // namespace zirn::readers
