#pragma once
// Test helper: scripted OCR engines that answer what a test tells them and
// log what they were given, installed with ScopedOcrComponents.

#include <sys/stat.h>

#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "ingest/ocr/image_codec.h"
#include "ingest/ocr/ocr_engines.h"

namespace zirn::readers::testing {

// What a scripted PaddleOCR saw: each path it was given, whether that file
// existed then, and the image in it (decoded).
struct PaddleScript {
  std::function<std::vector<PaddleResult>(const std::string& path, const Image& image)> answer;
  int creations = 0;
  int failing_creations = 0;  // the first N creations throw
  std::vector<std::string> paths;
  std::vector<Image> images;
};

class ScriptedPaddle final : public PaddleEngine {
 public:
  explicit ScriptedPaddle(std::shared_ptr<PaddleScript> script) : script_(std::move(script)) {}
  std::vector<PaddleResult> predict(const std::string& path) override {
    script_->paths.push_back(path);
    Image image;
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) {
      try {
        image = open_image(path);
      } catch (const ImageError&) {
        // a path to something that is not an image: the script decides
      }
    }
    script_->images.push_back(image);
    return script_->answer(path, image);
  }

 private:
  std::shared_ptr<PaddleScript> script_;
};

inline std::function<std::unique_ptr<PaddleEngine>()> paddle_factory(const std::shared_ptr<PaddleScript>& script) {
  return [script]() -> std::unique_ptr<PaddleEngine> {
    ++script->creations;
    if (script->creations <= script->failing_creations) throw std::runtime_error("model download failed");
    return std::make_unique<ScriptedPaddle>(script);
  };
}

struct RapidScript {
  std::function<RapidResult(const ImageInput& input)> answer;
  int creations = 0;
  std::vector<std::string> inputs;  // "path:<path>" or "image:<w>x<h>"
};

class ScriptedRapid final : public RapidEngine {
 public:
  explicit ScriptedRapid(std::shared_ptr<RapidScript> script) : script_(std::move(script)) {}
  RapidResult call(const ImageInput& input) override {
    script_->inputs.push_back(input.is_path() ? "path:" + input.path()
                                              : "image:" + std::to_string(input.image().width) + "x" +
                                                    std::to_string(input.image().height));
    return script_->answer(input);
  }

 private:
  std::shared_ptr<RapidScript> script_;
};

inline std::function<std::unique_ptr<RapidEngine>()> rapid_factory(const std::shared_ptr<RapidScript>& script) {
  return [script]() -> std::unique_ptr<RapidEngine> {
    ++script->creations;
    return std::make_unique<ScriptedRapid>(script);
  };
}

// A Tesseract that answers from scripts; images it was given are logged.
class ScriptedTesseract final : public TesseractEngine {
 public:
  std::function<std::string(const Image&)> text = [](const Image&) { return std::string(); };
  std::function<std::vector<TesseractWord>(const Image&)> words = [](const Image&) {
    return std::vector<TesseractWord>();
  };
  // The placed words that come with the plain text; none when unset.
  std::function<std::vector<PlacedWord>(const Image&)> page_words;

  std::string image_to_string(const Image& image) override {
    log(image);
    return text(image);
  }
  std::vector<TesseractWord> image_to_data(const Image& image) override {
    log(image);
    return words(image);
  }
  TesseractPage read_page(const Image& image) override {
    log(image);
    return {text(image), page_words ? page_words(image) : std::vector<PlacedWord>()};
  }
  std::vector<Image> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  void log(const Image& image) {
    std::lock_guard lock(mutex_);
    seen_.push_back(image);
  }
  mutable std::mutex mutex_;
  std::vector<Image> seen_;
};

}  // namespace zirn::readers::testing
