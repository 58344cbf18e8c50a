#pragma once
// Text recognition of images: the plain OCR cascade, confidence-scored OCR
// of small patches, the image OCR driver and its two recovery passes for
// angled text (the rotation retry of doubtful PaddleOCR lines and the region
// deskew pass for drawings).
//
// The engines come from ocr_components() (ocr_engines.h); an engine is tried
// only when present. Everything here runs on the caller's thread, keeps no
// state between calls and may be called from any number of threads.

#include <string>
#include <string_view>
#include <vector>

#include "ingest/ocr/image.h"
#include "ingest/ocr/ocr_engines.h"

namespace zirn::readers {

// The text of a plain OCR pass and the tag of the engine that read it:
// "ocr-paddle", "ocr-tesseract", "ocr-rapid" (then "+rotation" or "+deskew"
// when a recovery pass added text); ("", "no_ocr_engine") when nothing was
// read.
struct OcrOutcome {
  std::string text;
  std::string tag;
  bool operator==(const OcrOutcome&) const = default;
};

// A text, the mean confidence (0.0 to 1.0) of the engine that read it and
// that engine's tag ("ocr-tesseract", "ocr-paddle", "ocr-rapid"); ("", 0.0,
// "") when nothing was read.
struct ScoredText {
  std::string text;
  double confidence = 0;
  std::string engine;
  bool operator==(const ScoredText&) const = default;
};

// The plain cascade: PaddleOCR, then Tesseract, then RapidOCR; the first
// that yields text wins. No preprocessing; engine text untouched (lines
// joined by "\n"). Engine failures are swallowed one by one; never throws.
OcrOutcome _raw_ocr(const ImageInput& img_or_path);

// What the plain cascade learnt beyond its outcome.
struct PlainOcr {
  OcrOutcome outcome;
  // The words of the text with their confidences and boxes in pixels of
  // the image as given (Tesseract only; other engines give none).
  std::vector<PlacedWord> words;
  // Why nothing was read when every engine tried failed (the image can't be
  // opened or is over the pixel cap, the engine can't start, the time is
  // up): the first failure's message. "" when some engine ran to the end.
  std::string failure;
};
// _raw_ocr with the above; never throws.
PlainOcr plain_ocr(const ImageInput& img_or_path);

// The factor by which a patch of width x height is enlarged before OCR:
// long side L < 80: max(3, 80 / L); L < 150: 2; else 1. An empty image
// (L = 0) is not enlarged.
int patch_scale(int width, int height);

// Reads a small patch with Tesseract (words with confidence > 0), then, in
// fast mode, RapidOCR only; otherwise PaddleOCR, then RapidOCR. In-memory
// patches are enlarged by patch_scale() first (Lanczos); a failure while
// enlarging throws, engine failures never do. An in-memory image without
// pixels reads as ("", 0.0).
ScoredText _ocr_with_conf(const ImageInput& img, bool fast_only = false);

// The image OCR driver: the plain cascade, then the rotation retry when
// PaddleOCR is present, else the region deskew pass when image analysis and
// an OCR engine are; recovered lines follow the plain text. The tag names
// the engine that read: the plain pass's, or, when only a recovery pass
// found text, the recovery's engine ("ocr-tesseract+deskew", never
// "no_ocr_engine+deskew"). Blank text gives ("", "no_ocr_engine"). Never
// throws for an image no engine can read.
OcrOutcome _ocr_image(const ImageInput& img_or_path);

// The driver's outcome and, when it has no text because the plain pass
// failed (PlainOcr::failure), why; no recovery pass runs then.
struct ImageOcr {
  OcrOutcome outcome;
  std::string failure;
};
ImageOcr ocr_image(const ImageInput& img_or_path);

// Re-reads the lines PaddleOCR read with a score below CONF_RETRY from
// copies of the whole image turned so that each distinct slope (in 10-degree
// bins) comes out level, and returns the better readings, one per line,
// marked when below CONF_ACCEPT. "" when nothing was accepted or anything
// failed; never throws.
std::string _rotation_retry_paddle(const ImageInput& img_or_path);

// The 10-degree bin of a slope in degrees, an exact half going to the even
// bin: 14.9 -> 10, 15 -> 20, 25 -> 20, -15 -> -20, 175 -> 180.
int slope_bin(double degrees);

// The best reading of one patch over a sweep of clockwise turns (0, the
// coarse angles, then a fine sweep around the best): its text, confidence
// and the turn in degrees. Throws what OCR or the image code throws.
struct SweepResult {
  std::string text;
  double confidence = 0;
  int angle_degrees = 0;
  std::string engine;  // the tag of the engine that read `text`
  bool operator==(const SweepResult&) const = default;
};
SweepResult _rotation_ocr_patch(const Image& patch_img);

// Finds small, elongated, angled ink regions (connected components) and
// reads each with _rotation_ocr_patch; returns their texts in component
// order, one per line, marked when below CONF_RETRY. "" on any failure.
// A letter or word of text the plain pass read (`words_read`, see
// already_read() in ink_regions.h) is not read again.
std::string _rotation_ocr_regions(const ImageInput& img_or_path, const std::vector<PlacedWord>& words_read = {});

// The same text, with the tag of the engine that read its first line ("" when
// there is no text).
struct RegionReading {
  std::string text;
  std::string engine;
};
RegionReading read_angled_regions(const ImageInput& img_or_path, const std::vector<PlacedWord>& words_read = {});

// `trimmed` + " [OCR confidence: " + the confidence as a whole percentage
// + "%]" (0.734 -> "73%").
std::string with_confidence_mark(std::string_view trimmed, double confidence);

}  // namespace zirn::readers
