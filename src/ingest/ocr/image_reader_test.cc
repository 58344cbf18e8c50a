// Image files and scanned PDF pages as document text: the real engines on
// rendered text, and scripted ones for the composition rules.

#include <gtest/gtest.h>

#include "common/text.h"
#include "ingest/captions/test_caption_runtime.h"
#include "ingest/ocr/image_codec.h"
#include "ingest/ocr/image_fixtures.h"
#include "ingest/ocr/image_transform.h"
#include "ingest/ocr/ocr.h"
#include "ingest/ocr/tesseract_engine.h"
#include "ingest/ocr/test_ocr_engines.h"
#include "ingest/readers/document_readers.h"
#include "ingest/readers/reader_table.h"
#include "ingest/readers/registry.h"
#include "ingest/readers/test_files.h"
#include "support/test_env.h"

namespace zirn::readers {
namespace {

using testing::FileMaker;
using testing::ScopedOcrComponents;
using testing::ScriptedTesseract;

// Case-insensitive substring test: every word must occur somewhere in the text, not necessarily as
// a whole word, so "part" is also found inside "department"; an empty list gives true.
bool contains_words(const std::string& text, std::initializer_list<const char*> words) {
  const std::string lower = to_lower(text);
  for (const char* word : words) {
    if (lower.find(to_lower(word)) == std::string::npos) return false;
  }
  return true;
}

// Tesseract that reads "W<width>" on every image, and nothing else.
OcrComponents width_reader(const std::shared_ptr<ScriptedTesseract>& tesseract) {
  // The scripted engine answers with the width of whatever image reached it, so the output shows
  // which images were read: a 50-pixel-wide image gives "W50", and a rendered Letter page gives
  // "W2550".
  tesseract->text = [](const Image& image) { return "W" + std::to_string(image.width); };
  OcrComponents components;
  components.tesseract = tesseract;
  return components;
}

// Pins this build's OCR setup. Only suffixes in IMAGE_EXTENSIONS are checked, and each must report
// Tesseract with deskew.
TEST(ImageReader, ThisBuildReadsImagesWithTesseractAndDeskew) {
  EXPECT_TRUE(HAS_TESSERACT);
  EXPECT_TRUE(HAS_OCR);
  EXPECT_TRUE(HAS_PILLOW);
  EXPECT_TRUE(HAS_SKIMAGE);
  EXPECT_FALSE(HAS_FLORENCE);
  for (const auto& [suffix, status] : get_supported_formats()) {
    if (!IMAGE_EXTENSIONS.contains(suffix)) continue;
    EXPECT_EQ(status, "supported (Tesseract) + deskew (angled text)") << suffix;
  }
}

TEST(ImageReader, ReadsTextFromEveryImageFormatWhateverTheSuffixCase) {
  struct Case {
    const char* name;
    ImageFormat format;
    int channels;
  };
  // The suffixes mix upper, lower and mixed case, and the images mix grey and RGB, so both the
  // suffix lookup and the channel handling of each decoder are exercised.
  const Case cases[] = {{"SCAN.PNG", ImageFormat::png, 1},  {"photo.JPG", ImageFormat::jpeg, 3},
                        {"photo.jpeg", ImageFormat::jpeg, 1}, {"fax.TIFF", ImageFormat::tiff, 1},
                        {"fax.tif", ImageFormat::tiff, 3},  {"old.Bmp", ImageFormat::bmp, 3},
                        {"anim.gif", ImageFormat::gif, 1},  {"web.WEBP", ImageFormat::webp, 3}};
  FileMaker files;
  const Image text = testing::text_image({"INVOICE 2024", "PART 12345"}, 48);
  for (const Case& c : cases) {
    Image image = text;
    if (c.channels == 3) image = to_rgb(text);
    const ReadResult read = read_file(files.make(c.name, encode_image(image, c.format)));
    EXPECT_TRUE(contains_words(read.text, {"invoice", "2024", "part", "12345"})) << c.name << ": " << read.text;
    // A prefix check, because the tag may carry more after it, such as "+deskew".
    EXPECT_TRUE(read.tag.starts_with("ocr-tesseract")) << c.name << ": " << read.tag;
  }
}

// Black text on a transparent ground, as drawing programs save it: every
// pixel black, only the text opaque.
Image on_transparent_ground(const Image& grey) {
  // Every channel starts at zero: black and fully transparent. Alpha is the inverse of the grey
  // value, so the white ground (255) becomes alpha 0 and black ink becomes alpha 255. A reader
  // that ignored alpha would see an all-black picture.
  Image rgba(grey.width, grey.height, 4, 0);
  for (std::size_t at = 0; at < grey.pixels.size(); ++at) rgba.pixels[at * 4 + 3] = 255 - grey.pixels[at];
  return rgba;
}

// The words of `text` in lower case, without the punctuation around them
// and without the page headings of a PDF.
std::vector<std::string> tokens_of(const std::string& text) {
  std::vector<std::string> tokens;
  for (const std::string& line : split(text, "\n")) {
    // Skips the "[Page N]" headings that read_pdf puts before each page, so they do not count as
    // added words.
    if (line.starts_with("[Page ")) continue;
    for (const std::string& token : split_whitespace(to_lower(line))) {
      const std::size_t first = token.find_first_not_of(".,;:");
      if (first == std::string::npos) continue;
      // Trims only leading and trailing ".,;:", so "morning." becomes "morning". A token made only
      // of these marks, such as "...", was skipped above.
      tokens.push_back(token.substr(first, token.find_last_not_of(".,;:") + 1 - first));
    }
  }
  return tokens;
}

// Each case is checked in both directions. Missed words are drawn words absent from the output;
// added words are output words that are neither drawn nor tolerated. Membership is tested with
// find, so repeats are not counted.
TEST(ImageReader, ReadsWhatThePageSaysAndNothingElse) {
  const std::vector<std::string> paragraph = {"The pump station was inspected on Monday morning.",
                                              "All valves were closed before the pressure test began.",
                                              "The report lists three faults and their repairs."};
  testing::PdfPageSpec inline_scan;
  // Placed at (72, 500) points in a 300 x 100 point box and written into the page content as an
  // inline image rather than as its own object.
  testing::PdfImage scan = testing::pdf_inline_image(testing::text_image({"SHIPPING MANIFEST", "CONTAINER 4471"}, 40));
  scan.x = 72;
  scan.y = 500;
  scan.w = 300;
  scan.h = 100;
  inline_scan.images = {scan};
  struct Case {
    const char* name;
    std::string file_name;
    std::string bytes;
    std::string words;  // every word it must give, and the only ones it may give
    const char* tag;
    std::string tolerated = "";  // words the plain pass itself makes up
  };
  const Case cases[] = {
      // The region pass must leave the tall letters of level text alone.
      {"a plain paragraph", "paragraph.png", encode_image(testing::text_image(paragraph, 24), ImageFormat::png),
       join(paragraph, " "), "ocr-tesseract"},
      // The label at 30 degrees is read by the region pass alone; "a" is
      // what Tesseract's plain pass makes of the slanted line.
      {"a drawing with angled labels", "drawing.png", encode_image(testing::drawing_with_angled_labels(), ImageFormat::png),
       "PUMP STATION 4410 VALVE 2231", "ocr-tesseract+deskew", "a"},
      {"black text on a transparent ground", "label.png",
       encode_image(on_transparent_ground(testing::text_image({"INVOICE 2024 PART 12345", "VALVE"}, 48)),
                    ImageFormat::png),
       "INVOICE 2024 PART 12345 VALVE", "ocr-tesseract"},
      {"a scanned page drawn as an inline image", "inline.pdf", testing::scanned_pdf({inline_scan}),
       "SHIPPING MANIFEST CONTAINER 4471", "pdf+ocr"},
  };
  FileMaker files;
  for (const Case& c : cases) {
    const ReadResult read = read_file(files.make(c.file_name, c.bytes));
    // The tag must match exactly, so this also shows whether the deskew pass took part.
    EXPECT_EQ(read.tag, c.tag) << c.name << ": " << read.text;
    const std::vector<std::string> drawn = tokens_of(c.words);
    const std::vector<std::string> tolerated = tokens_of(c.tolerated);
    const std::vector<std::string> given = tokens_of(read.text);
    const auto among = [](const std::vector<std::string>& words, const std::string& word) {
      return std::find(words.begin(), words.end(), word) != words.end();
    };
    std::vector<std::string> missed, added;
    for (const std::string& word : drawn) {
      if (!among(given, word)) missed.push_back(word);
    }
    for (const std::string& word : given) {
      if (!among(drawn, word) && !among(tolerated, word)) added.push_back(word);
    }
    EXPECT_EQ(missed, std::vector<std::string>()) << c.name << ": " << read.text;
    EXPECT_EQ(added, std::vector<std::string>()) << c.name << ": " << read.text;
  }
}

// Blank pages give "ocr_no_text", while broken, missing or oversized files give "image_error:"
// with the reason.
TEST(ImageReader, ImagesWithoutTextHaveNoTextAndFailuresSayWhy) {
  FileMaker files;
  EXPECT_EQ(read_file(files.make("blank.png", encode_image(Image(300, 200, 1), ImageFormat::png))),
            (ReadResult{"", "ocr_no_text"}));
  EXPECT_EQ(read_file(files.make("broken.jpg", "\xFF\xD8\xFF not really a JPEG")),
            (ReadResult{"", "image_error: the image header cannot be read"}));
  const ReadResult missing = read_file(files.path("missing.png"));
  EXPECT_TRUE(missing.tag.starts_with("image_error: [Errno 2] No such file or directory")) << missing.tag;
  const std::string big = files.make("big.png", encode_image(testing::text_image({"HUGE 99"}, 40), ImageFormat::png));
  // Set after the file is made, so the cap applies only to the read: the image is 318 x 140 =
  // 44520 pixels, far over 1000.
  const zirn::testing::ScopedEnv cap("ZIRN_OCR_MAX_PIXELS", "1000");
  EXPECT_EQ(read_file(big), (ReadResult{"", "image_error: image of 318 x 140 pixels is over the limit of 1000 "
                                            "(ZIRN_OCR_MAX_PIXELS)"}));
}

TEST(ImageReader, TesseractWithoutItsLanguageDataIsReportedNotSilent) {
  FileMaker files;
  const std::string path =
      files.make("label.png", encode_image(testing::text_image({"PART 12345"}, 40), ImageFormat::png));
  // TESSDATA_PREFIX points to an empty temporary directory, so the engine cannot find its English
  // data.
  const std::string empty = files.dir().string();  // holds no eng.traineddata
  const zirn::testing::ScopedEnv no_data("TESSDATA_PREFIX", empty);
  OcrComponents components;
  // The pool loads its data only when first used, so the failure appears during the read, not
  // here.
  components.tesseract = make_tesseract_engine(1);  // a pool that has not loaded its data yet
  components.image_analysis = true;
  const ScopedOcrComponents installed(components);
  // The same reason must surface in three places: the image error, the PDF error, and the status
  // of every image suffix.
  const std::string why = "Tesseract could not load its English data from TESSDATA_PREFIX=" + empty;
  EXPECT_EQ(read_file(path), (ReadResult{"", "image_error: " + why}));
  testing::PdfPageSpec scan;
  scan.images = {testing::pdf_flate_image(testing::text_image({"PART 12345"}, 40))};
  EXPECT_EQ(read_file(files.make("scan.pdf", testing::scanned_pdf({scan}))),
            (ReadResult{"", "pdf_error: no text layer, and OCR is unavailable: " + why}));
  for (const auto& [suffix, status] : get_supported_formats()) {
    if (!IMAGE_EXTENSIONS.contains(suffix)) continue;
    EXPECT_EQ(status, "needs: apt-get install tesseract-ocr-eng  (OCR unavailable: " + why + ")") << suffix;
  }
}

TEST(ImageReader, ComposesOcrTextAndCaption) {
  FileMaker files;
  const std::string path = files.make("chart.png", encode_image(Image(120, 100, 1), ImageFormat::png));
  auto rapid = std::make_shared<testing::RapidScript>();
  // Rapid's lines are "", "Q3 sales" and "". Joined by newlines they give "\nQ3 sales\n", which
  // the reader keeps untrimmed.
  rapid->answer = [](const ImageInput&) { return RapidResult{true, std::vector<std::string>{"", "Q3 sales", ""}, {}}; };
  OcrComponents with_rapid;
  with_rapid.make_rapid = testing::rapid_factory(rapid);
  {
    const ScopedOcrComponents none(OcrComponents{});
    const testing::ScopedCaptionRuntime no_captions(nullptr);
    // With neither OCR nor captions, the reader answers NEEDS_OCR without opening the file.
    EXPECT_EQ(read_image(path), (ReadResult{"", NEEDS_OCR}));
  }
  {
    const ScopedOcrComponents none(OcrComponents{});
    const testing::ScopedCaptions captions;
    EXPECT_EQ(read_image(path), (ReadResult{"[VISUAL]\na chart\nTEXT", "visual"}));
  }
  {
    const ScopedOcrComponents ocr(with_rapid);
    const testing::ScopedCaptions captions;
    // The untrimmed OCR text "\nQ3 sales\n", then the "\n\n" join, then "[VISUAL]\n" plus the
    // caption. The tags are joined by "+".
    EXPECT_EQ(read_image(path), (ReadResult{"\nQ3 sales\n\n\n[VISUAL]\na chart\nTEXT", "ocr-rapid+visual"}));
    rapid->answer = [](const ImageInput&) { return RapidResult{true, std::vector<std::string>{" ", "\n"}, {}}; };
    // OCR text made only of whitespace is dropped along with its tag, leaving only the caption.
    EXPECT_EQ(read_image(path), (ReadResult{"[VISUAL]\na chart\nTEXT", "visual"}));
    captions.script->answer = [](const std::string&, const Image&) { return std::optional<std::string>(" "); };
    // A blank caption is dropped as well. With no OCR failure recorded, the result is
    // "ocr_no_text" rather than an error.
    EXPECT_EQ(read_image(path), (ReadResult{"", "ocr_no_text"}));
  }
}

// Page 1 has only an image, so it is read by OCR. Page 2 keeps its own text layer. Pages are
// separated by "\n\n[Page N]\n", and the whole document is tagged "pdf+ocr".
TEST(ScannedPdf, PagesWithoutTextAreReadFromTheirImages) {
  FileMaker files;
  testing::PdfPageSpec scanned;
  scanned.images = {testing::pdf_jpeg_image(testing::page_image({"SHIPPING MANIFEST", "CONTAINER 4471", "PORT OF ROTTERDAM"}))};
  testing::PdfPageSpec typed;
  typed.text = "This page has a text layer of its own.";
  const std::string pdf = files.make("scan.pdf", testing::scanned_pdf({scanned, typed}));
  const ReadResult read = read_file(pdf);
  EXPECT_EQ(read.tag, "pdf+ocr");
  ASSERT_TRUE(read.text.starts_with("[Page 1]\n")) << read.text;
  EXPECT_TRUE(contains_words(read.text, {"shipping", "manifest", "container", "4471", "rotterdam"})) << read.text;
  EXPECT_NE(read.text.find("\n\n[Page 2]\nThis page has a text layer of its own."), std::string::npos) << read.text;
}

TEST(ScannedPdf, EachImageIsReadAndABrokenOneSkipped) {
  FileMaker files;
  testing::PdfPageSpec page;
  // Widths 50 to 90 identify the five images. The undeflatable 60, and the 90 whose JPEG is
  // broken, fail in decode and are skipped; the good Flate (50), JPEG (70) and unfiltered (80)
  // images are read in order. No "W2550" appears, so the page was read image by image, not
  // rendered.
  page.images = {testing::pdf_flate_image(Image(50, 40, 1)),
                 testing::pdf_raw_image(60, 40, "/FlateDecode", "not deflated at all"),
                 testing::pdf_jpeg_image(Image(70, 40, 3)),
                 testing::pdf_raw_image(80, 40, "", std::string(80 * 40, '\x80')),
                 testing::pdf_raw_image(90, 40, "/DCTDecode", "broken jpeg")};
  const auto tesseract = std::make_shared<ScriptedTesseract>();
  const ScopedOcrComponents installed(width_reader(tesseract));
  EXPECT_EQ(read_pdf(files.make("three.pdf", testing::scanned_pdf({page}))),
            (ReadResult{"[Page 1]\nW50\nW70\nW80", "pdf+ocr"}));
}

TEST(ScannedPdf, PagesWithImagesWeCannotDecodeAreReadAsRendered) {
  FileMaker files;
  testing::PdfPageSpec page;
  // The text is short and large, so the page still counts as a scan, and its rendering holds the
  // words for the real engine to read.
  page.text = "FAX 2024";  // short: the page counts as a scan
  page.text_points = 36;
  page.images = {testing::pdf_flate_image(Image(50, 40, 1)),
                 testing::pdf_raw_image(64, 64, "/JBIG2Decode", std::string(100, '\x01'), "/DeviceGray", 1)};
  const std::string pdf = files.make("fax.pdf", testing::scanned_pdf({page}));
  {
    const auto tesseract = std::make_shared<ScriptedTesseract>();
    const ScopedOcrComponents installed(width_reader(tesseract));
    // 8.5 inches x 300 dpi = 2550 pixels wide. The Flate image's own "W50" is absent, because the
    // rendered page replaces all of the page's images.
    EXPECT_EQ(read_pdf(pdf), (ReadResult{"[Page 1]\nW2550", "pdf+ocr"}));  // US Letter at 300 dpi
  }
  // Outside the scope the default engines are back, and they read the Helvetica text from the
  // rendered page.
  const ReadResult real = read_pdf(pdf);
  EXPECT_EQ(real.tag, "pdf+ocr");
  EXPECT_TRUE(contains_words(real.text, {"fax", "2024"})) << real.text;
}

TEST(ScannedPdf, DecodesSampledImagesByTheirParameters) {
  // A 4 x 2 image in each layout: the first column dark.
  struct Case {
    const char* name;
    std::string colour_space;
    int bits;
    std::string samples;
    std::string extra;
    int channels;
  };
  const std::string palette = "[/Indexed /DeviceRGB 1 <000000FFFFFF>]";
  // In every layout, pixel 0 of each row is dark and the rest are light. For 1-bit rows, 0x70 is
  // 0111 0000: the first four bits give black, white, white, white, and the low four bits are row
  // padding. For the inverted case, 0x80 with /Decode [1 0] maps bit 1 to black. For CMYK, K = FF
  // is black and all zeros is white. The two-entry palette maps index 0 to black. For the stencil
  // mask, a 0 sample paints in the current colour, which is black.
  const Case cases[] = {
      {"grey 8", "/DeviceGray", 8, std::string("\x00\xFF\xFF\xFF\x00\xFF\xFF\xFF", 8), "", 1},
      {"grey 1", "/DeviceGray", 1, std::string("\x70\x70", 2), "", 1},
      {"grey 1 inverted", "/DeviceGray", 1, std::string("\x80\x80", 2), " /Decode [1 0]", 1},
      {"grey 16", "/DeviceGray", 16, std::string("\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF", 16), "", 1},
      {"rgb", "/DeviceRGB", 8, std::string("\x00\x00\x00", 3) + std::string(9, '\xFF') + std::string("\x00\x00\x00", 3) + std::string(9, '\xFF'), "", 3},
      {"cmyk", "/DeviceCMYK", 8, std::string("\x00\x00\x00\xFF", 4) + std::string(12, '\x00') + std::string("\x00\x00\x00\xFF", 4) + std::string(12, '\x00'), "", 3},
      {"indexed", palette, 1, std::string("\x70\x70", 2), "", 3},
      {"stencil mask", "", 1, std::string("\x70\x70", 2), " /ImageMask true", 1},
  };
  for (const Case& c : cases) {
    testing::PdfImage image = testing::pdf_raw_image(4, 2, "", c.samples, c.colour_space, c.bits);
    if (c.colour_space.empty()) {
      // Replaces the whole dictionary so that the stencil mask has no /ColorSpace entry.
      image.dictionary = "/Type /XObject /Subtype /Image /Width 4 /Height 2 /BitsPerComponent 1";
    }
    image.dictionary += c.extra;
    testing::PdfPageSpec page;
    page.images = {image};
    FileMaker files;
    const std::string pdf = files.make("sampled.pdf", testing::scanned_pdf({page}));
    const auto tesseract = std::make_shared<ScriptedTesseract>();
    const ScopedOcrComponents installed(width_reader(tesseract));
    // A single "W4" shows that exactly one 4-pixel-wide image reached OCR.
    EXPECT_EQ(read_pdf(pdf).text, "[Page 1]\nW4") << c.name;
    ASSERT_EQ(tesseract->seen().size(), 1u) << c.name;
    const Image seen = tesseract->seen()[0];
    EXPECT_EQ(seen.channels, c.channels) << c.name;
    for (int y = 0; y < 2; ++y) {
      for (int x = 0; x < 4; ++x) {
        // Only the first channel of each pixel is compared, which covers both grey and RGB output.
        const int value = seen.row(y)[static_cast<std::size_t>(x) * seen.channels];
        EXPECT_EQ(value, x == 0 ? 0 : 255) << c.name << " at " << x << "," << y;
      }
    }
  }
}

}  // namespace
}  // namespace zirn::readers
