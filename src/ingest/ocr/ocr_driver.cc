// The image OCR driver and the confidence mark of the recovery passes.

#include <cstdio>

#include "common/text.h"
#include "ingest/ocr/ocr.h"
#include "ingest/ocr/ocr_engines.h"

namespace zirn::readers {
namespace {

// Adds a recovery pass's text and names it in the tag. When the plain pass
// found nothing its tag says "no_ocr_engine": the engine that read the
// recovered text is named instead, since an engine did read.
void add_recovered(OcrOutcome& outcome, const std::string& extra, const std::string& engine, const char* suffix) {
  if (outcome.tag == "no_ocr_engine" && !engine.empty()) outcome.tag = engine;
  outcome.text = outcome.text.empty() ? extra : outcome.text + "\n" + extra;
  outcome.tag += suffix;
}

}  // namespace

ImageOcr ocr_image(const ImageInput& img_or_path) {
  PlainOcr plain = plain_ocr(img_or_path);
  // The recovery passes read with the same engines: they can't do better.
  if (!plain.failure.empty()) return {{"", "no_ocr_engine"}, std::move(plain.failure)};
  OcrOutcome outcome = std::move(plain.outcome);
  const std::shared_ptr<const OcrComponents> components = ocr_components();
  if (components->has_paddle()) {
    const std::string extra = _rotation_retry_paddle(img_or_path);
    if (!extra.empty()) add_recovered(outcome, extra, "ocr-paddle", "+rotation");
  } else if (components->image_analysis && components->has_ocr()) {
    const RegionReading extra = read_angled_regions(img_or_path, plain.words);
    if (!extra.text.empty()) add_recovered(outcome, extra.text, extra.engine, "+deskew");
  }
  if (strip(outcome.text).empty()) return {{"", "no_ocr_engine"}, ""};
  return {std::move(outcome), ""};
}

OcrOutcome _ocr_image(const ImageInput& img_or_path) { return ocr_image(img_or_path).outcome; }

std::string with_confidence_mark(std::string_view trimmed, double confidence) {
  // "%.0f" rounds the exact binary value half to even, as Python's ".0%" does.
  char percent[32];
  std::snprintf(percent, sizeof percent, "%.0f", confidence * 100.0);
  return std::string(trimmed) + " [OCR confidence: " + percent + "%]";
}

}  // namespace zirn::readers
