// The plain OCR cascade, the confidence-scored patch OCR and the image OCR
// driver, with scripted engines.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "ingest/ocr/image_codec.h"
#include "ingest/ocr/ocr.h"
#include "ingest/ocr/test_ocr_engines.h"
#include "ingest/readers/test_files.h"
#include "support/test_env.h"

namespace zirn::readers {
namespace {

using testing::FileMaker;
using testing::PaddleScript;
using testing::RapidScript;
using testing::ScopedOcrComponents;
using testing::ScriptedTesseract;

// Builds one PaddleOCR-like result with no polygons; with no scores given, the confidence path
// falls back to 0.5.
PaddleResult lines(std::vector<std::string> texts, std::vector<double> scores = {}) {
  PaddleResult result;
  result.rec_texts = std::move(texts);
  result.rec_scores = std::move(scores);
  return result;
}

// Builds a RapidOCR-like answer with ok set to true; leaving scores as nullopt makes the
// confidence path use 0.5.
RapidResult rapid(std::vector<std::string> texts, std::optional<std::vector<double>> scores = std::nullopt) {
  return {true, std::move(texts), std::move(scores)};
}

// Engines with scripts that read nothing until a test says otherwise.
struct Engines {
  std::shared_ptr<PaddleScript> paddle = std::make_shared<PaddleScript>();
  std::shared_ptr<RapidScript> rapid = std::make_shared<RapidScript>();
  std::shared_ptr<ScriptedTesseract> tesseract = std::make_shared<ScriptedTesseract>();

  // Paddle answers with an empty list and Rapid with a default RapidResult whose ok is false, so
  // both count as having read nothing.
  Engines() {
    paddle->answer = [](const std::string&, const Image&) { return std::vector<PaddleResult>{}; };
    rapid->answer = [](const ImageInput&) { return RapidResult{}; };
  }
  // A component whose flag is false stays an empty factory or a null engine, and has_paddle,
  // has_rapid and has_tesseract treat that as absent. `analysis` turns on image_analysis, which
  // lets ocr_image run the deskew pass when PaddleOCR is absent.
  OcrComponents components(bool with_paddle, bool with_tesseract, bool with_rapid, bool analysis = false) const {
    OcrComponents made;
    if (with_paddle) made.make_paddle = testing::paddle_factory(paddle);
    if (with_rapid) made.make_rapid = testing::rapid_factory(rapid);
    if (with_tesseract) made.tesseract = tesseract;
    made.image_analysis = analysis;
    return made;
  }
};

// Counts the files named zirn-ocr-*.png in TMPDIR, or in /tmp when TMPDIR is unset. A test uses it
// to check that no temporary PNG is left behind.
std::size_t temp_pngs() {
  std::size_t count = 0;
  const char* dir = std::getenv("TMPDIR");
  for (const auto& entry : std::filesystem::directory_iterator(dir ? dir : "/tmp")) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("zirn-ocr-") && name.ends_with(".png")) ++count;
  }
  return count;
}

// Temporary files go to a folder of the test's own, so counting is exact.
class OcrCascade : public ::testing::Test {
 protected:
  FileMaker temp_;
  // Declared after temp_, so the folder exists before TMPDIR points at it, and TMPDIR is restored
  // before the folder goes.
  zirn::testing::ScopedEnv tmpdir_{"TMPDIR", temp_.dir().string()};
  // A 20x10 patch has a longest side of 20, so patch_scale gives max(3, 80/20) = 4 and the scored
  // path reads it at 80x40.
  Image image_{20, 10, 1};
};

TEST_F(OcrCascade, NoEngineReadsNothingAndWritesNoFile) {
  // With empty components each entry point finds no engine; the scored path answers with empty
  // text and confidence 0.0, not a tag.
  const ScopedOcrComponents none(OcrComponents{});
  EXPECT_EQ(_raw_ocr(image_), (OcrOutcome{"", "no_ocr_engine"}));
  EXPECT_EQ(_ocr_with_conf(image_), (ScoredText{"", 0.0}));
  EXPECT_EQ(_ocr_image(image_), (OcrOutcome{"", "no_ocr_engine"}));
  EXPECT_EQ(temp_pngs(), 0u);
}

TEST_F(OcrCascade, FirstEngineWithTextWinsInPaddleTesseractRapidOrder) {
  struct Case {
    const char* name;
    std::vector<PaddleResult> paddle;
    std::string tesseract;
    RapidResult rapid;
    OcrOutcome want;
  };
  const Case cases[] = {
      {"paddle lines", {lines({"A1", "B2"})}, "tess", rapid({"r"}), {"A1\nB2", "ocr-paddle"}},
      {"paddle empty list", {}, "tess\n", rapid({"r"}), {"tess\n", "ocr-tesseract"}},
      {"paddle no rec_texts", {lines({})}, "  tess \n", rapid({"r"}), {"  tess \n", "ocr-tesseract"}},
      {"tesseract blank", {}, " \n\t", rapid({"r1", "r2"}), {"r1\nr2", "ocr-rapid"}},
      {"rapid false", {}, "", RapidResult{false, std::vector<std::string>{"r"}, std::nullopt}, {"", "no_ocr_engine"}},
      {"rapid without txts", {}, "", RapidResult{true, std::nullopt, std::nullopt}, {"", "no_ocr_engine"}},
      {"rapid empty txts", {}, "", rapid({}), {"", "no_ocr_engine"}},
  };
  for (const Case& c : cases) {
    Engines engines;
    // The lambdas capture `c` by reference, which holds because they are called only within this
    // iteration.
    engines.paddle->answer = [&](const std::string&, const Image&) { return c.paddle; };
    engines.tesseract->text = [&](const Image&) { return c.tesseract; };
    engines.rapid->answer = [&](const ImageInput&) { return c.rapid; };
    // Fresh scripts and fresh engine slots each case, so no engine created in one case carries
    // over to the next.
    const ScopedOcrComponents installed(engines.components(true, true, true));
    EXPECT_EQ(_raw_ocr(image_), c.want) << c.name;
  }
}

TEST_F(OcrCascade, FailingEnginesPassTheImageOn) {
  Engines engines;
  // Only the first PaddleOCR creation throws. Tesseract throws too, so the first call can only be
  // answered by RapidOCR.
  engines.paddle->failing_creations = 1;
  engines.paddle->answer = [](const std::string&, const Image&) { return std::vector{lines({"paddle"})}; };
  engines.tesseract->text = [](const Image&) -> std::string { throw std::runtime_error("no tesseract program"); };
  engines.rapid->answer = [](const ImageInput&) { return rapid({"rapid"}); };
  const ScopedOcrComponents installed(engines.components(true, true, true));
  EXPECT_EQ(_raw_ocr(image_), (OcrOutcome{"rapid", "ocr-rapid"}));
  // The failed creation is not remembered: the next call creates PaddleOCR.
  EXPECT_EQ(_raw_ocr(image_), (OcrOutcome{"paddle", "ocr-paddle"}));
  // The failed attempt counts as a creation, so the successful second one makes 2.
  EXPECT_EQ(engines.paddle->creations, 2);
  EXPECT_EQ(_raw_ocr(image_).tag, "ocr-paddle");
  EXPECT_EQ(engines.paddle->creations, 2);  // kept once made
}

TEST_F(OcrCascade, PathsReachPaddleAndRapidAsPathsAndTesseractOpened) {
  const std::string path = temp_.make("page.png", encode_image(Image(30, 12, 1, 200), ImageFormat::png));
  Engines engines;
  const ScopedOcrComponents installed(engines.components(true, true, true));
  // Every engine reads nothing here; the test only checks what each engine was handed.
  EXPECT_EQ(_raw_ocr(path).tag, "no_ocr_engine");
  EXPECT_EQ(engines.paddle->paths, std::vector<std::string>{path});
  EXPECT_EQ(engines.rapid->inputs, std::vector<std::string>{"path:" + path});
  ASSERT_EQ(engines.tesseract->seen().size(), 1u);
  // The plain cascade does not enlarge the opened file: a 30x12 patch would otherwise be scaled by
  // 3, to a width of 90.
  EXPECT_EQ(engines.tesseract->seen()[0].width, 30);  // opened, not enlarged
}

TEST_F(OcrCascade, InMemoryImagesReachPaddleThroughATemporaryPngThatIsRemoved) {
  for (const bool fails : {false, true}) {
    Engines engines;
    // Each call checks that the temporary file exists while PaddleOCR reads it and that only its
    // owner can read or write it.
    engines.paddle->answer = [&](const std::string& path, const Image& seen) -> std::vector<PaddleResult> {
      EXPECT_TRUE(path.ends_with(".png"));
      struct stat info {};
      EXPECT_EQ(::stat(path.c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 0777, 0600u);
      // The first call comes from _raw_ocr and sees the 10-row patch unchanged. The second comes
      // from _ocr_with_conf and sees it scaled by 4, to 40 rows.
      EXPECT_EQ(seen.height, image_.height * (engines.paddle->paths.size() == 1 ? 1 : 4));  // patches enlarged
      if (fails) throw std::runtime_error("predict failed");
      return {lines({"x"}, {})};
    };
    const ScopedOcrComponents installed(engines.components(true, false, false));
    EXPECT_EQ(_raw_ocr(image_).tag, fails ? "no_ocr_engine" : "ocr-paddle");
    // PaddleOCR gave a line without scores, so the confidence is the unscored 0.5.
    EXPECT_EQ(_ocr_with_conf(image_), (fails ? ScoredText{"", 0.0} : ScoredText{"x", 0.5, "ocr-paddle"}));
    // The file must be gone even when predict throws.
    EXPECT_EQ(temp_pngs(), 0u) << "fails=" << fails;
  }
}

TEST(PatchScale, SmallPatchesAreEnlarged) {
  struct Case {
    int width, height, scale;
  };
  // Worked cases: 26 gives 80/26 = 3; 79 gives 80/79 = 1, raised to the floor of 3; 80 and 149
  // give 2; 150 gives 1; and a longest side of 0 gives 1.
  const Case cases[] = {{1, 1, 80}, {10, 3, 8}, {20, 10, 4}, {26, 1, 3}, {21, 5, 3}, {30, 12, 3}, {79, 79, 3},
                        {80, 40, 2}, {149, 20, 2}, {150, 20, 1}, {20, 150, 1}, {0, 0, 1}, {0, 500, 1}};
  for (const Case& c : cases) EXPECT_EQ(patch_scale(c.width, c.height), c.scale) << c.width << "x" << c.height;
}

TEST_F(OcrCascade, PatchesAreEnlargedBeforeTheEnginesButPathsNever) {
  Engines engines;
  // PaddleOCR is absent and the Tesseract script gives no words, so each readable input goes on to
  // RapidOCR.
  const ScopedOcrComponents installed(engines.components(false, true, true));
  _ocr_with_conf(Image(20, 10, 1));
  _ocr_with_conf(Image(149, 20, 1));
  _ocr_with_conf(Image(0, 0, 1));  // nothing to enlarge, no division by zero
  const std::string path = temp_.make("small.png", encode_image(Image(20, 10, 1), ImageFormat::png));
  _ocr_with_conf(path);
  const std::vector<Image> seen = engines.tesseract->seen();
  ASSERT_EQ(seen.size(), 3u);  // the empty image reaches no engine
  EXPECT_EQ(std::make_pair(seen[0].width, seen[0].height), std::make_pair(80, 40));
  // A 149x20 patch has a longest side of 149, which is under 150, so it is scaled by 2 to 298x40.
  EXPECT_EQ(std::make_pair(seen[1].width, seen[1].height), std::make_pair(298, 40));
  EXPECT_EQ(std::make_pair(seen[2].width, seen[2].height), std::make_pair(20, 10));
  // Tesseract found nothing: RapidOCR gets the enlarged patches and, for the
  // path, the image Tesseract opened.
  EXPECT_EQ(engines.rapid->inputs,
            (std::vector<std::string>{"image:80x40", "image:298x40", "image:20x10"}));
}

TEST_F(OcrCascade, TesseractWordsKeepOnlyNonBlankPositiveConfidences) {
  Engines engines;
  engines.tesseract->words = [](const Image&) {
    // Only "PART" (90) and " 12 " (70) survive: the other rows are blank, or have a confidence of
    // 0 or below.
    return std::vector<TesseractWord>{{"", -1},     {"PART", 90}, {"  ", 95}, {"noise", 0},
                                      {"dash", -1}, {" 12 ", 70}, {"x", 0.0}};
  };
  const ScopedOcrComponents installed(engines.components(true, true, true));
  const ScoredText read = _ocr_with_conf(image_);
  // Kept words are joined by one space without being stripped, which gives two spaces between
  // them. The confidence is (0.90 + 0.70) / 2.
  EXPECT_EQ(read.text, "PART  12 ");
  EXPECT_DOUBLE_EQ(read.confidence, 0.8);
  // Tesseract answered first, so PaddleOCR was never asked.
  EXPECT_TRUE(engines.paddle->paths.empty());
}

TEST_F(OcrCascade, ConfidenceOfRapidAndPaddle) {
  struct Case {
    const char* name;
    bool fast_only;
    std::vector<PaddleResult> paddle;
    RapidResult rapid;
    ScoredText want;
  };
  // Worked means: Rapid (0.9 + 0.7) / 2 = 0.8; Paddle (0.9 + 0.6) / 2 = 0.75. An empty or missing
  // score list gives 0.5.
  const Case cases[] = {
      {"rapid scores", true, {lines({"p"}, {0.9})}, rapid({"a", "b"}, std::vector{0.9, 0.7}), {"a\nb", 0.8}},
      {"rapid without scores", true, {}, rapid({"a"}), {"a", 0.5}},
      {"rapid empty scores", true, {}, rapid({"a"}, std::vector<double>{}), {"a", 0.5}},
      {"fast mode skips paddle", true, {lines({"p"}, {0.9})}, RapidResult{}, {"", 0.0}},
      {"paddle before rapid", false, {lines({"p", "q"}, {0.9, 0.6})}, rapid({"a"}), {"p\nq", 0.75}},
      {"paddle without scores", false, {lines({"p"})}, rapid({"a"}), {"p", 0.5}},
      {"paddle empty, then rapid", false, {lines({})}, rapid({"a"}, std::vector{0.3}), {"a", 0.3}},
  };
  for (const Case& c : cases) {
    Engines engines;
    engines.paddle->answer = [&](const std::string&, const Image&) { return c.paddle; };
    engines.rapid->answer = [&](const ImageInput&) { return c.rapid; };
    const ScopedOcrComponents installed(engines.components(true, true, true));
    const ScoredText read = _ocr_with_conf(image_, c.fast_only);
    EXPECT_EQ(read.text, c.want.text) << c.name;
    EXPECT_DOUBLE_EQ(read.confidence, c.want.confidence) << c.name;
    if (c.fast_only) {
      // fast_only skips PaddleOCR before its slot is asked, so the engine is never created.
      EXPECT_EQ(engines.paddle->creations, 0) << c.name;
    }
  }
}

TEST_F(OcrCascade, DriverAppendsTheRecoveryPassAfterThePlainText) {
  // With PaddleOCR, the rotation retry runs (and finds nothing here); the
  // region pass never does.
  Engines engines;
  engines.paddle->answer = [](const std::string&, const Image&) { return std::vector{lines({"P"}, {0.99})}; };
  {
    const ScopedOcrComponents installed(engines.components(true, true, false, true));
    EXPECT_EQ(_ocr_image(image_), (OcrOutcome{"P", "ocr-paddle"}));
    // The recovery pass read the image again with PaddleOCR. It found nothing, so the tag carries
    // no "+rotation" suffix.
    EXPECT_EQ(engines.paddle->paths.size(), 2u);  // plain pass, then the retry's first pass
    // PaddleOCR answered the plain pass, so Tesseract never ran, and the region pass that would
    // use it did not run either.
    EXPECT_TRUE(engines.tesseract->seen().empty());
  }
  // Without image analysis (or without an engine) no recovery pass runs.
  Engines plain;
  plain.tesseract->text = [](const Image&) { return std::string("  \n"); };
  const ScopedOcrComponents installed(plain.components(false, true, false, false));
  // Tesseract's text is blank after stripping, so the driver reports no engine.
  EXPECT_EQ(_ocr_image(image_), (OcrOutcome{"", "no_ocr_engine"}));
  // Tesseract ran only once: the plain pass, with no recovery pass.
  EXPECT_EQ(plain.tesseract->seen().size(), 1u);
}

TEST_F(OcrCascade, AFailureIsReportedOnlyWhenNoEngineRanToItsEnd) {
  // Makes a Tesseract text function that always throws with the given message.
  const auto fails = [](const char* message) {
    return [message](const Image&) -> std::string { throw std::runtime_error(message); };
  };
  struct Case {
    const char* name;
    bool paddle_fails;                              // creation throws
    std::function<std::string(const Image&)> text;  // Tesseract
    bool with_rapid;                                // reads nothing
    std::string want;
  };
  const Case cases[] = {
      {"tesseract alone fails", false, fails("no language data"), false, "no language data"},
      {"first failure wins", true, fails("no language data"), false, "model download failed"},
      {"tesseract ran and found nothing", true, [](const Image&) { return std::string(" "); }, false, ""},
      {"rapid ran after tesseract failed", false, fails("no language data"), true, ""},
  };
  for (const Case& c : cases) {
    Engines engines;
    // 1000 makes every creation attempt in the case fail, including those made by the second call,
    // to ocr_image.
    engines.paddle->failing_creations = c.paddle_fails ? 1000 : 0;
    engines.tesseract->text = c.text;
    const ScopedOcrComponents installed(engines.components(c.paddle_fails, true, c.with_rapid, true));
    const PlainOcr plain = plain_ocr(image_);
    EXPECT_EQ(plain.outcome, (OcrOutcome{"", "no_ocr_engine"})) << c.name;
    EXPECT_EQ(plain.failure, c.want) << c.name;
    // The driver hands on the plain pass's failure unchanged.
    EXPECT_EQ(ocr_image(image_).failure, c.want) << c.name;
  }
}

TEST_F(OcrCascade, AFailedPlainPassRunsNoRecoveryPass) {
  Engines engines;
  engines.tesseract->text = [](const Image&) -> std::string { throw std::runtime_error("no language data"); };
  // The word table would read "AB", so any deskew pass that reached Tesseract would add a second
  // call.
  engines.tesseract->words = [](const Image&) { return std::vector<TesseractWord>{{"AB", 99}}; };
  const ScopedOcrComponents installed(engines.components(false, true, false, true));
  Image bar(100, 100, 1);
  // Darkens columns 40 to 49 on rows 10 to 49, a vertical bar standing out from the background.
  for (int y = 10; y < 50; ++y) std::fill_n(bar.row(y) + 40, 10, 0);  // a region the deskew pass would read
  EXPECT_EQ(ocr_image(bar).failure, "no language data");
  // The single call is the failed plain pass; the failure stops the driver before any recovery
  // pass.
  EXPECT_EQ(engines.tesseract->seen().size(), 1u);
}

TEST_F(OcrCascade, TesseractsPlacedWordsComeWithItsText) {
  Engines engines;
  engines.tesseract->text = [](const Image&) { return std::string("ship it ~\n"); };
  engines.tesseract->page_words = [](const Image&) {
    // The blank word is dropped however high its confidence. "it" at 49.9 and "~" are kept, so low
    // confidence or punctuation alone does not remove a word.
    return std::vector<PlacedWord>{{"ship", 50, {1, 2, 30, 12}}, {"it", 49.9, {35, 2, 45, 12}},
                                      {" ", 90, {50, 2, 55, 12}}, {"~", 95, {60, 2, 65, 12}}};
  };
  const ScopedOcrComponents installed(engines.components(false, true, false));
  const PlainOcr plain = plain_ocr(image_);
  // Tesseract's text comes back as given, with its trailing newline.
  EXPECT_EQ(plain.outcome, (OcrOutcome{"ship it ~\n", "ocr-tesseract"}));
  std::vector<std::pair<std::string, PixelBox>> words;
  for (const PlacedWord& word : plain.words) words.emplace_back(word.text, word.box);
  const std::vector<std::pair<std::string, PixelBox>> non_blank = {
      {"ship", {1, 2, 30, 12}}, {"it", {35, 2, 45, 12}}, {"~", {60, 2, 65, 12}}};
  EXPECT_EQ(words, non_blank);
  EXPECT_EQ(plain.failure, "");
}

}  // namespace
}  // namespace zirn::readers
