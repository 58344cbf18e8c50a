#pragma once
// The caption model: a vision-language model ("microsoft/Florence-2-base")
// and its processor, loaded on first use, kept until released. The runtime
// that loads it sits behind `CaptionRuntime`; this build carries none
// (HAS_FLORENCE is false), so captions are empty unless a test installs a
// scripted runtime.
//
// Thread-safe: loads and releases are serialised, and a caption in progress
// keeps the model it took alive until it is done, even when another thread
// releases it meanwhile.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ingest/ocr/image.h"

namespace zirn::readers {

inline constexpr const char* FLORENCE_MODEL_ID = "microsoft/Florence-2-base";

// How the model is loaded.
struct CaptionLoadSettings {
  std::string model_id;             // FLORENCE_MODEL_ID
  std::string device;               // "cuda" when a CUDA GPU is usable, else "cpu"
  std::string dtype;                // "float16" on "cuda", "float32" on "cpu"
  std::string attn_implementation;  // "eager"
  bool trust_remote_code = true;    // the model ships its own code
};

// The model's processor (prompt tokenizer, image preprocessor, token decoder
// and task parser); opaque here.
class CaptionProcessor {
 public:
  virtual ~CaptionProcessor() = default;
};

// A loaded model, on its device and in evaluation mode.
class CaptionModel {
 public:
  virtual ~CaptionModel() = default;
  // Runs one task prompt on an RGB image: the processor prepares the inputs
  // (floating-point ones in the model's element type, all on its device),
  // the model generates without gradient tracking with at most
  // `max_new_tokens` and `num_beams` beams, the first sequence is decoded
  // keeping special tokens and parsed for `task` and the image size. Returns
  // the parser's answer for the task (a mapping answer in its textual form),
  // or nullopt when it has none. Throws on any failure.
  virtual std::optional<std::string> run_task(CaptionProcessor& processor, std::string_view task, const Image& rgb,
                                              int max_new_tokens, int num_beams) = 0;
};

// The vision-language model runtime and its tensor library.
class CaptionRuntime {
 public:
  virtual ~CaptionRuntime() = default;
  virtual bool cuda_available() = 0;
  // Both throw when the model cannot be obtained or loaded.
  virtual std::shared_ptr<CaptionProcessor> load_processor(const CaptionLoadSettings& settings) = 0;
  virtual std::shared_ptr<CaptionModel> load_model(const CaptionLoadSettings& settings) = 0;
  // Hands the tensor library's cached GPU memory back.
  virtual void release_gpu_memory() = 0;
};

// Whether a caption runtime is present (HAS_FLORENCE, or a test's runtime).
bool caption_runtime_present();

// Loads processor and model unless the model is loaded; true when it is
// loaded afterwards. Never throws: a failed load gives false, keeps the
// processor if that part succeeded, and is tried again by the next call.
bool _load_florence();

// Releases model and processor (and the GPU cache on a CUDA machine); does
// nothing when no model is loaded. Captions in progress finish with the
// model they hold.
void _unload_florence();

// The loaded model and its processor, held by the caller; nullopt when no
// model is loaded.
struct LoadedCaptionModel {
  std::shared_ptr<CaptionProcessor> processor;
  std::shared_ptr<CaptionModel> model;
};
std::optional<LoadedCaptionModel> loaded_caption_model();

// Whether a processor is held (also after a failed model load).
bool caption_processor_held();

namespace testing {

// Installs `runtime` as the caption runtime for its lifetime, with an empty
// holder; the previous runtime and holder come back afterwards. Only while
// no caption runs.
class ScopedCaptionRuntime {
 public:
  explicit ScopedCaptionRuntime(std::shared_ptr<CaptionRuntime> runtime);
  ~ScopedCaptionRuntime();
  ScopedCaptionRuntime(const ScopedCaptionRuntime&) = delete;
  ScopedCaptionRuntime& operator=(const ScopedCaptionRuntime&) = delete;

 private:
  struct Saved;
  std::unique_ptr<Saved> saved_;
};

}  // namespace testing
}  // namespace zirn::readers
