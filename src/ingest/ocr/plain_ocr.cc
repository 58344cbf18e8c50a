// The plain OCR cascade.

#include <optional>

#include "common/text.h"
#include "ingest/ocr/image_codec.h"
#include "ingest/ocr/ocr.h"
#include "ingest/ocr/ocr_engines.h"
#include "ingest/ocr/temp_image.h"

namespace zirn::readers {
namespace {

std::optional<std::string> paddle_text(const ImageInput& input) {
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
  return join(results.front().rec_texts, "\n");
}

std::optional<std::string> tesseract_text(TesseractEngine& engine, const ImageInput& input) {
  std::string text;
  if (input.is_path()) {
    text = engine.image_to_string(open_image(input.path()));
  } else {
    text = engine.image_to_string(input.image());
  }
  if (strip(text).empty()) return std::nullopt;
  return text;  // untouched: a final line break stays
}

std::optional<std::string> rapid_text(const ImageInput& input) {
  RapidEngine* engine = _get_rapid();
  if (!engine) return std::nullopt;
  const RapidResult result = engine->call(input);
  if (!result.ok || !result.txts || result.txts->empty()) return std::nullopt;
  return join(*result.txts, "\n");
}

// One engine's step: its failure is the same as finding nothing.
template <typename Step>
std::optional<std::string> quietly(Step&& step) {
  try {
    return step();
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

OcrOutcome _raw_ocr(const ImageInput& img_or_path) {
  const std::shared_ptr<const OcrComponents> components = ocr_components();
  if (components->has_paddle()) {
    if (auto text = quietly([&] { return paddle_text(img_or_path); })) return {std::move(*text), "ocr-paddle"};
  }
  if (components->has_tesseract()) {
    if (auto text = quietly([&] { return tesseract_text(*components->tesseract, img_or_path); })) {
      return {std::move(*text), "ocr-tesseract"};
    }
  }
  if (components->has_rapid()) {
    if (auto text = quietly([&] { return rapid_text(img_or_path); })) return {std::move(*text), "ocr-rapid"};
  }
  return {"", "no_ocr_engine"};
}

}  // namespace zirn::readers
