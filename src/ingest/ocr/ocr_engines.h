#pragma once
// The OCR engines the readers can use, behind small interfaces of our own:
// a PaddleOCR-like engine (reads an image file, gives lines with scores and
// polygons), a RapidOCR-like fast engine (reads an image or a path, gives
// lines with scores) and Tesseract (plain text and a word table).
//
// Which engines this process has is settled by the capability flags of
// registry.h; the active `OcrComponents` turn them into engine factories.
// Tests swap in scripted engines with `testing::ScopedOcrComponents`.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ingest/ocr/image.h"

namespace zirn::readers {

using Polygon = std::vector<Point>;

// One per-image result of the PaddleOCR-like engine; a key the engine left
// out is an empty list.
struct PaddleResult {
  std::vector<std::string> rec_texts;
  std::vector<double> rec_scores;  // 0.0 to 1.0, one per line
  std::vector<Polygon> rec_polys;  // first edge (point 0 -> 1) is the line's top
};

class PaddleEngine {
 public:
  virtual ~PaddleEngine() = default;
  // Reads the image file at `path`: one result per image. May throw.
  virtual std::vector<PaddleResult> predict(const std::string& path) = 0;
};

// What the RapidOCR-like engine answers; `ok` is the result's truth value
// (false counts as nothing read), a missing attribute is nullopt.
struct RapidResult {
  bool ok = false;
  std::optional<std::vector<std::string>> txts;
  std::optional<std::vector<double>> scores;
};

class RapidEngine {
 public:
  virtual ~RapidEngine() = default;
  // Reads the image or the image file, as given. May throw.
  virtual RapidResult call(const ImageInput& img_or_path) = 0;
};

// An area of an image in pixels: columns [left, right), rows [top, bottom).
struct PixelBox {
  int left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const PixelBox&) const = default;
};

// One row of Tesseract's word table.
struct TesseractWord {
  std::string text;
  double conf = 0;  // 0 to 100; negative on rows that are not words
};

// A word of a page with the place where it lies in the image read.
struct PlacedWord {
  std::string text;
  double conf = 0;  // 0 to 100
  PixelBox box;
};

// The plain text of one recognition and the words it was made of.
struct TesseractPage {
  std::string text;
  std::vector<PlacedWord> words;
};

// Tesseract without language or configuration options. Thread-safe: any
// number of threads may call at once.
class TesseractEngine {
 public:
  virtual ~TesseractEngine() = default;
  // The plain text, as the engine gives it. Throws on failure.
  virtual std::string image_to_string(const Image& image) = 0;
  // The word table in reading order. Throws on failure.
  virtual std::vector<TesseractWord> image_to_data(const Image& image) = 0;
  // The plain text and its words with their boxes, from one recognition.
  // Throws on failure. An engine that can't place words gives none.
  virtual TesseractPage read_page(const Image& image) { return {image_to_string(image), {}}; }
  // Why the engine cannot start (its language data won't load); "" when it
  // can. Never waits for engines busy with other calls.
  virtual std::string start_failure() { return ""; }
};

// The OCR and image components one process uses. An empty factory or a null
// engine means the component is absent (its capability flag is false).
struct OcrComponents {
  std::function<std::unique_ptr<PaddleEngine>()> make_paddle;  // HAS_PADDLEOCR
  std::function<std::unique_ptr<RapidEngine>()> make_rapid;    // HAS_RAPIDOCR
  std::shared_ptr<TesseractEngine> tesseract;                  // HAS_TESSERACT
  bool image_analysis = false;                                 // HAS_SKIMAGE

  bool has_paddle() const { return static_cast<bool>(make_paddle); }
  bool has_rapid() const { return static_cast<bool>(make_rapid); }
  bool has_tesseract() const { return tesseract != nullptr; }
  bool has_ocr() const { return has_paddle() || has_rapid() || has_tesseract(); }  // HAS_OCR
};

// The components in use now. Read it once per operation.
std::shared_ptr<const OcrComponents> ocr_components();

// Why OCR cannot run in this process although an engine is built in: ""
// when some engine can start (PaddleOCR and RapidOCR count as able when
// present; Tesseract must load its language data) or when none is present.
std::string ocr_start_failure();

// The shared PaddleOCR engine, created on first use (once at a time; a
// failed creation throws to the caller and is tried again next time), or
// nullptr when PaddleOCR is absent. The engine lives as long as the
// components it came from; calls into it are not serialised here.
PaddleEngine* _get_paddle();
// The same for the RapidOCR engine.
RapidEngine* _get_rapid();

// Sets PADDLE_PDX_DISABLE_MODEL_SOURCE_CHECK to "True" unless it is set.
// Runs during static initialisation when PaddleOCR is built in, never from
// a worker thread (setenv races every getenv of the process).
void apply_paddle_environment_default();

struct ActiveOcr;  // the components with their engine slots

namespace testing {

// Replaces the active components for its lifetime, with fresh engine slots;
// the previous ones come back on destruction. Only while no OCR runs.
class ScopedOcrComponents {
 public:
  explicit ScopedOcrComponents(OcrComponents components);
  ~ScopedOcrComponents();
  ScopedOcrComponents(const ScopedOcrComponents&) = delete;
  ScopedOcrComponents& operator=(const ScopedOcrComponents&) = delete;

 private:
  std::shared_ptr<ActiveOcr> previous_;
};

}  // namespace testing
}  // namespace zirn::readers
