// Confidence-scored OCR of small patches.

#include <algorithm>
#include <numeric>
#include <optional>

#include "common/text.h"
#include "ingest/ocr/image_codec.h"
#include "ingest/ocr/image_transform.h"
#include "ingest/ocr/ocr.h"
#include "ingest/ocr/ocr_engines.h"
#include "ingest/ocr/temp_image.h"

namespace zirn::readers {
namespace {

// Confidence when an engine gives text without scores.
constexpr double UNSCORED_CONFIDENCE = 0.5;

// The arithmetic mean, or `fallback` for an empty list; for example {0.9, 0.7} gives 0.8.
double mean_or(const std::vector<double>& values, double fallback) {
  if (values.empty()) return fallback;
  return std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(values.size());
}

// The input as it stands after each step: the caller's path, or an image
// (the enlarged patch, or the file Tesseract opened).
struct Current {
  // After _ocr_with_conf sets it up, exactly one of `path` and `image` is set. A Current must not
  // be copied once `own` has run, since `image` points into this object's own `owned`.
  const std::string* path = nullptr;
  const Image* image = nullptr;  // the caller's, or `owned`
  std::optional<Image> owned;

  void own(Image made) {
    owned = std::move(made);
    image = &*owned;
  }
  // An image, once set, takes precedence over the path, so the later engines get the file
  // Tesseract decoded instead of the path.
  ImageInput input() const { return image ? ImageInput(*image) : ImageInput(*path); }
};

// Keeps the rows that have non-blank text and a confidence above 0 (a NaN confidence is dropped
// too). Each kept confidence is scaled from 0–100 to 0–1 and the results are averaged. It returns
// nullopt when no word is kept, so the cascade moves on to the next engine.
std::optional<ScoredText> tesseract_words(TesseractEngine& engine, Current& current) {
  // If open_image throws, `current` still holds only the path, and the next engine gets that.
  if (!current.image) current.own(open_image(*current.path));  // stands for the input from now on
  std::vector<std::string> words;
  std::vector<double> confidences;
  for (TesseractWord& row : engine.image_to_data(*current.image)) {
    if (strip(row.text).empty() || !(row.conf > 0)) continue;
    words.push_back(std::move(row.text));
    confidences.push_back(row.conf / 100.0);
  }
  if (words.empty()) return std::nullopt;
  return ScoredText{join(words, " "), mean_or(confidences, 0), "ocr-tesseract"};
}

std::optional<ScoredText> rapid_reading(const Current& current) {
  RapidEngine* engine = _get_rapid();
  if (!engine) return std::nullopt;
  const RapidResult result = engine->call(current.input());
  // A result whose ok is false, or with no text list or an empty one, counts as nothing read.
  if (!result.ok || !result.txts || result.txts->empty()) return std::nullopt;
  const std::vector<double> scores = result.scores.value_or(std::vector<double>{});
  return ScoredText{join(*result.txts, "\n"), mean_or(scores, UNSCORED_CONFIDENCE), "ocr-rapid"};
}

std::optional<ScoredText> paddle_reading(const Current& current) {
  PaddleEngine* engine = _get_paddle();
  if (!engine) return std::nullopt;
  std::vector<PaddleResult> results;
  if (current.image) {
    // The temporary file lives only for this block, so it is removed even when predict throws.
    const TempImageFile file(*current.image);
    results = engine->predict(file.path());
  } else {
    results = engine->predict(*current.path);
  }
  // Only the first per-image result is used.
  if (results.empty() || results.front().rec_texts.empty()) return std::nullopt;
  return ScoredText{join(results.front().rec_texts, "\n"), mean_or(results.front().rec_scores, UNSCORED_CONFIDENCE),
                    "ocr-paddle"};
}

// Any exception becomes nullopt, so a failing engine passes the patch to the next one; its message
// is not kept.
template <typename Step>
std::optional<ScoredText> quietly(Step&& step) {
  try {
    return step();
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

// Scales small patches up to a longest side of about 80 pixels, never by less than 3. For example,
// a 20x10 patch gives max(3, 80/20) = 4.
int patch_scale(int width, int height) {
  const int longest = std::max(width, height);
  if (longest <= 0) return 1;  // nothing to enlarge, and no division by zero
  if (longest < 80) return std::max(3, 80 / longest);
  if (longest < 150) return 2;
  return 1;
}

// The order is Tesseract, then PaddleOCR (unless fast_only), then RapidOCR; the first engine that
// reads text wins. Paths are handed on as they are.
ScoredText _ocr_with_conf(const ImageInput& img, bool fast_only) {
  Current current;
  if (img.is_path()) {
    current.path = &img.path();
  } else {
    const Image& image = img.image();
    // Returns before any engine and before patch_scale, so an empty image reaches no engine.
    if (image.empty()) return {"", 0.0};  // no engine reads an image without pixels
    const int scale = patch_scale(image.width, image.height);
    current.image = &image;
    // With a scale of 1, the caller's image is used without a copy.
    if (scale > 1) current.own(resize_lanczos(image, image.width * scale, image.height * scale));
  }
  const std::shared_ptr<const OcrComponents> components = ocr_components();
  if (components->has_tesseract()) {
    if (auto read = quietly([&] { return tesseract_words(*components->tesseract, current); })) return *read;
  }
  if (!fast_only && components->has_paddle()) {
    if (auto read = quietly([&] { return paddle_reading(current); })) return *read;
  }
  if (components->has_rapid()) {
    if (auto read = quietly([&] { return rapid_reading(current); })) return *read;
  }
  return {"", 0.0};
}

}  // namespace zirn::readers
