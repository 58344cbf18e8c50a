// The plain OCR cascade.

#include <exception>
#include <optional>

#include "common/text.h"
#include "ingest/ocr/image_codec.h"
#include "ingest/ocr/ocr.h"
#include "ingest/ocr/ocr_engines.h"
#include "ingest/ocr/temp_image.h"

namespace zirn::readers {
namespace {

// What one engine found: the whole text, and the placed words, which only the Tesseract step
// fills.
struct EngineText {
  std::string text;
  std::vector<PlacedWord> words;
};

// Paddle reads files, so an in-memory image is first written to a temporary file. A missing engine
// or an empty first result counts as nothing found, not as a failure.
std::optional<EngineText> paddle_text(const ImageInput& input) {
  PaddleEngine* engine = _get_paddle();
  if (!engine) return std::nullopt;
  std::vector<PaddleResult> results;
  if (input.is_path()) {
    results = engine->predict(input.path());
  } else {
    const TempImageFile file(input.image());  // removed on every path
    results = engine->predict(file.path());
  }
  if (results.empty() || results.front().rec_texts.empty()) return std::nullopt;
  return EngineText{join(results.front().rec_texts, "\n"), {}};
}

// Drops words whose text is empty after stripping, and keeps the rest in order.
std::vector<PlacedWord> non_blank(std::vector<PlacedWord> words) {
  std::erase_if(words, [](const PlacedWord& word) { return strip(word.text).empty(); });
  return words;
}

// Text that is blank after stripping counts as nothing found, so the cascade moves on to the next
// engine.
std::optional<EngineText> tesseract_text(TesseractEngine& engine, const ImageInput& input) {
  TesseractPage page = input.is_path() ? engine.read_page(open_image(input.path())) : engine.read_page(input.image());
  if (strip(page.text).empty()) return std::nullopt;
  // The text untouched: a final line break stays.
  return EngineText{std::move(page.text), non_blank(std::move(page.words))};
}

// Rapid's lines are joined with line breaks. A result that is not ok, or that has no lines, counts
// as nothing found.
std::optional<EngineText> rapid_text(const ImageInput& input) {
  RapidEngine* engine = _get_rapid();
  if (!engine) return std::nullopt;
  const RapidResult result = engine->call(input);
  if (!result.ok || !result.txts || result.txts->empty()) return std::nullopt;
  return EngineText{join(*result.txts, "\n"), {}};
}

// The engines' steps of one cascade. A step's failure is the same as
// finding nothing, but the first failure's message is kept in case no step
// runs to its end.
class Steps {
 public:
  // A step that returns, even with nothing, marks the cascade as completed. A throwing step
  // records its message only if none was recorded yet, so the earliest failure is kept.
  template <typename Step>
  std::optional<EngineText> run(Step&& step) {
    try {
      std::optional<EngineText> found = step();
      completed_ = true;
      return found;
    } catch (const std::exception& failure) {
      if (failure_.empty()) failure_ = failure.what();
    } catch (...) {
      if (failure_.empty()) failure_ = "unknown OCR failure";
    }
    return std::nullopt;
  }

  PlainOcr found(EngineText text, const char* tag) const {
    return {{std::move(text.text), tag}, std::move(text.words), ""};
  }
  // The failure message is given only when every step that ran threw. With no engine installed,
  // nothing is recorded and the message is empty.
  PlainOcr nothing() const { return {{"", "no_ocr_engine"}, {}, completed_ ? "" : failure_}; }

 private:
  bool completed_ = false;
  std::string failure_;
};

}  // namespace

// Tries Paddle, then Tesseract, then Rapid, each only if installed, and returns the first
// non-empty text with that engine's tag. Example: Paddle throws, Tesseract finds only spaces, and
// Rapid is absent. The result is then tagged no_ocr_engine with an empty message, since Tesseract
// completed.
PlainOcr plain_ocr(const ImageInput& img_or_path) {
  const std::shared_ptr<const OcrComponents> components = ocr_components();
  Steps steps;
  if (components->has_paddle()) {
    if (auto text = steps.run([&] { return paddle_text(img_or_path); })) {
      return steps.found(std::move(*text), "ocr-paddle");
    }
  }
  if (components->has_tesseract()) {
    if (auto text = steps.run([&] { return tesseract_text(*components->tesseract, img_or_path); })) {
      return steps.found(std::move(*text), "ocr-tesseract");
    }
  }
  if (components->has_rapid()) {
    if (auto text = steps.run([&] { return rapid_text(img_or_path); })) {
      return steps.found(std::move(*text), "ocr-rapid");
    }
  }
  return steps.nothing();
}

// The plain cascade's text and tag alone, without placed words or a failure message.
OcrOutcome _raw_ocr(const ImageInput& img_or_path) { return plain_ocr(img_or_path).outcome; }

}  // namespace zirn::readers
