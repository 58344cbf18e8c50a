// The caption model holder and the captions of images, PDF pages and Word
// documents, with a scripted caption runtime.

#include "ingest/captions/captions.h"

#include <gtest/gtest.h>

#include <thread>

#include "ingest/captions/caption_model.h"
#include "ingest/captions/test_caption_runtime.h"
#include "ingest/ocr/image_codec.h"
#include "ingest/ocr/image_fixtures.h"
#include "ingest/readers/document_readers.h"
#include "ingest/readers/test_files.h"

namespace zirn::readers {
namespace {

using testing::FileMaker;
using testing::ScopedCaptions;

TEST(CaptionModel, WithoutARuntimeNothingLoads) {
  // A null runtime forces the absent case whatever HAS_FLORENCE is, so loading fails and even a
  // 200x200 image captions to "".
  const testing::ScopedCaptionRuntime none(nullptr);
  EXPECT_FALSE(caption_runtime_present());
  EXPECT_FALSE(_load_florence());
  _unload_florence();  // nothing loaded: nothing to do
  EXPECT_EQ(_caption_image(Image(200, 200, 3)), "");
}

TEST(CaptionModel, LoadsOnceChoosesDeviceAndReloadsAfterRelease) {
  for (const bool cuda : {false, true}) {
    ScopedCaptions captions;
    captions.script->cuda = cuda;
    EXPECT_TRUE(_load_florence());
    // The second call finds the model loaded and loads nothing, so model_loads stays 1. The
    // settings of the first load show the device and its dtype for each cuda value.
    EXPECT_TRUE(_load_florence());
    EXPECT_EQ(captions.script->model_loads, 1);
    const CaptionLoadSettings& used = captions.script->settings.at(0);
    EXPECT_EQ(used.model_id, "microsoft/Florence-2-base");
    EXPECT_EQ(used.device, cuda ? "cuda" : "cpu");
    EXPECT_EQ(used.dtype, cuda ? "float16" : "float32");
    EXPECT_EQ(used.attn_implementation, "eager");
    EXPECT_TRUE(used.trust_remote_code);
    _unload_florence();
    EXPECT_EQ(captions.script->models_alive, 0);
    // The GPU cache is released once, and only on the CUDA pass. The reload after it loads
    // processor and model again, bringing both counts to 2.
    EXPECT_EQ(captions.script->gpu_releases, cuda ? 1 : 0);
    EXPECT_TRUE(_load_florence());
    EXPECT_EQ(captions.script->model_loads, 2);
    EXPECT_EQ(captions.script->processor_loads, 2);
  }
}

TEST(CaptionModel, AFailedLoadKeepsTheProcessorAndIsRetried) {
  ScopedCaptions captions;
  captions.script->failing_model_loads = 1;
  // The processor loads but the first model load throws. The call reports false, the processor
  // stays held, and loaded_caption_model still gives nothing because it needs both.
  EXPECT_FALSE(_load_florence());
  EXPECT_TRUE(caption_processor_held());
  EXPECT_FALSE(loaded_caption_model().has_value());
  _unload_florence();  // no model: the processor stays
  EXPECT_TRUE(caption_processor_held());
  EXPECT_TRUE(_load_florence());
  // The retry loads the processor a second time even though one was held, so processor_loads is 2.
  EXPECT_EQ(captions.script->processor_loads, 2);
}

TEST(CaptionModel, AReleaseDuringACaptionWaitsForItToFinish) {
  ScopedCaptions captions;
  int alive_during_task = -1;
  captions.script->answer = [&](const std::string& task, const Image&) -> std::optional<std::string> {
    if (task == "<MORE_DETAILED_CAPTION>") {
      // The release runs on another thread and finishes before the task goes on. It cannot block,
      // because _caption_image holds no holder lock while a task runs.
      std::thread([] { _unload_florence(); }).join();  // another thread releases the model
      alive_during_task = captions.script->models_alive;
    }
    return task;
  };
  EXPECT_EQ(_caption_image(Image(120, 120, 3)), "<MORE_DETAILED_CAPTION>\n<OCR>");
  // The caption's own shared references keep the model alive through the release; it dies once
  // _caption_image returns.
  EXPECT_EQ(alive_during_task, 1);  // still held by the caption
  EXPECT_EQ(captions.script->models_alive, 0);  // and gone once it finished
}

TEST(Captions, TwoTasksStrippedJoinedAndConvertedToRgb) {
  struct Case {
    const char* name;
    std::optional<std::string> detailed;
    std::optional<std::string> ocr;
    std::string want;
  };
  // In the case "both", "  A bar chart. \n" strips to "A bar chart." and " 2024 " to "2024",
  // joined by one newline. In "both blank" neither answer survives, so the result is "".
  const Case cases[] = {
      {"both", "  A bar chart. \n", " 2024 ", "A bar chart.\n2024"},
      {"detailed blank", " \n", "TEXT", "TEXT"},
      {"no entry for a task", std::nullopt, "TEXT", "TEXT"},
      {"both blank", "", " ", ""},
  };
  for (const Case& c : cases) {
    ScopedCaptions captions;
    captions.script->answer = [&](const std::string& task, const Image&) {
      return task == "<OCR>" ? c.ocr : c.detailed;
    };
    // The 4-channel image reaches the model as RGB at its 150x120 size, with 512 tokens and 3
    // beams for both tasks.
    EXPECT_EQ(_caption_image(Image(150, 120, 4)), c.want) << c.name;
    ASSERT_EQ(captions.script->calls.size(), 2u) << c.name;
    EXPECT_EQ(captions.script->calls[0].task, "<MORE_DETAILED_CAPTION>");
    EXPECT_EQ(captions.script->calls[1].task, "<OCR>");
    for (const testing::CaptionCall& call : captions.script->calls) {
      EXPECT_EQ(call.mode, "RGB");
      EXPECT_EQ(std::make_pair(call.width, call.height), std::make_pair(150, 120));
      EXPECT_EQ(std::make_pair(call.max_new_tokens, call.num_beams), std::make_pair(512, 3));
    }
  }
}

TEST(Captions, AFailureInTheSecondTaskDropsTheFirst) {
  ScopedCaptions captions;
  captions.script->answer = [](const std::string& task, const Image&) -> std::optional<std::string> {
    if (task == "<OCR>") throw std::runtime_error("out of memory");
    return "a chart";
  };
  // The first task's "a chart" is lost: the throw from "<OCR>" makes the whole caption empty.
  EXPECT_EQ(_caption_image(Image(150, 120, 3)), "");
  FileMaker files;
  const std::string path = files.make("chart.png", encode_image(Image(150, 120, 1), ImageFormat::png));
  captions.script->answer = [](const std::string&, const Image&) { return std::optional<std::string>("seen"); };
  // The one-channel PNG is read from its path and converted, and both tasks answer "seen". A
  // missing path fails to open and gives "".
  EXPECT_EQ(_caption_image(path), "seen\nseen");  // a path is opened first
  EXPECT_EQ(_caption_image(files.path("missing.png")), "");
}

TEST(Captions, WordPicturesInRelationshipOrderAboveTheSizeFloor) {
  ScopedCaptions captions;
  int picture = 0;
  captions.script->answer = [&](const std::string& task, const Image& image) -> std::optional<std::string> {
    if (task == "<OCR>") return std::nullopt;
    if (image.width == 120) return " ";  // a blank caption gives no block
    return "picture " + std::to_string(++picture) + " " + std::to_string(image.width);
  };
  FileMaker files;
  const std::string docx = files.path("report.docx");
  testing::write_docx_with_pictures(
      docx, "Quarterly report",
      {{encode_image(Image(99, 500, 1), ImageFormat::png), "png"},
       {encode_image(Image(100, 100, 3), ImageFormat::jpeg), "jpeg"},
       {"", "png", true},                                   // linked, not inside
       {"not an image", "png"},                             // unreadable
       {encode_image(Image(120, 130, 1), ImageFormat::png), "png"},
       {encode_image(Image(300, 200, 4), ImageFormat::png), "png"}});
  // Traced: 99x500 falls under the floor by width. 100x100 meets it exactly and becomes picture 1.
  // The linked and the unreadable entries give no caption. 120x130 is captioned but blank, so it
  // adds no block and the counter does not advance. 300x200 becomes picture 2. OCR answers
  // nothing, so each caption is one line.
  EXPECT_EQ(read_docx(docx),
            (ReadResult{"Quarterly report\n\n[VISUAL]\npicture 1 100\n\n[VISUAL]\npicture 2 300", "docx+visual"}));
}

TEST(Captions, PdfPagesCaptionTheirImagesAndSkipBrokenOnes) {
  ScopedCaptions captions;
  captions.script->answer = [](const std::string& task, const Image& image) -> std::optional<std::string> {
    if (task == "<OCR>") return std::nullopt;
    return "image " + std::to_string(image.width);
  };
  FileMaker files;
  testing::PdfPageSpec page;
  page.text = "A page with enough text to skip OCR.";
  page.images = {testing::pdf_flate_image(Image(99, 500, 1)), testing::pdf_jpeg_image(Image(100, 100, 3)),
                 testing::pdf_raw_image(120, 120, "/DCTDecode", "broken"),
                 testing::pdf_flate_image(Image(200, 150, 3))};
  testing::PdfPageSpec plain;
  plain.text = "No images here at all, only text.";
  const std::string pdf = files.make("deck.pdf", testing::scanned_pdf({page, plain}));
  const ReadResult read = read_pdf(pdf);
  // On page 1, 99x500 falls under the floor and 100x100 gives "image 100". The broken 120x120
  // passes the declared-size check but fails to decode and is skipped. 200x150 gives "image 200".
  // Page 2 has no images.
  EXPECT_EQ(read.text,
            "[Page 1]\nA page with enough text to skip OCR.\n\n\n\n[VISUAL]\nimage 100\nimage 200"
            "\n\n[Page 2]\nNo images here at all, only text.\n\n");  // page text as poppler lays it out
  EXPECT_EQ(read.tag, "pdf+visual");
}

}  // namespace
}  // namespace zirn::readers
