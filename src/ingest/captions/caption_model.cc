/*
 * Keeps one process-wide caption model and processor behind a mutex, loaded lazily through
 * whichever CaptionRuntime the holder carries. _load_florence fills the holder,
 * loaded_caption_model hands out shared copies, and _unload_florence empties it. Because callers
 * hold their own shared_ptr copies, a release only drops the holder's references.
 * ScopedCaptionRuntime swaps the runtime and both loaded objects in for a test and back out
 * afterwards.
 */
#include "ingest/captions/caption_model.h"

#include <mutex>
#include <stdexcept>
#include <utility>

#include "ingest/readers/registry.h"

namespace zirn::readers {
namespace {

// Should the caption flag be turned on without a runtime being bound, every
// load fails like a model that cannot be obtained.
class UnavailableRuntime final : public CaptionRuntime {
 public:
  bool cuda_available() override { return false; }
  std::shared_ptr<CaptionProcessor> load_processor(const CaptionLoadSettings&) override { throw unavailable(); }
  std::shared_ptr<CaptionModel> load_model(const CaptionLoadSettings&) override { throw unavailable(); }
  void release_gpu_memory() override {}

 private:
  static std::runtime_error unavailable() { return std::runtime_error("no caption model runtime in this program"); }
};

struct Holder {
  std::mutex mutex;  // serialises loads and releases; guards the fields
  std::shared_ptr<CaptionRuntime> runtime;  // null: captioning absent
  std::shared_ptr<CaptionProcessor> processor;  // _florence_processor
  std::shared_ptr<CaptionModel> model;          // _florence_model
};

Holder& holder() {
  static Holder instance;
  static std::once_flag once;
  std::call_once(once, [] {
    // Without HAS_FLORENCE the runtime stays null; caption_runtime_present reports that, and
    // _load_florence turns it into false without trying.
    if (HAS_FLORENCE) instance.runtime = std::make_shared<UnavailableRuntime>();
  });
  return instance;
}

CaptionLoadSettings settings_for(CaptionRuntime& runtime) {
  CaptionLoadSettings settings;
  settings.model_id = FLORENCE_MODEL_ID;
  // The device decides the dtype: a CUDA machine gets "cuda" with "float16", any other gets "cpu"
  // with "float32".
  settings.device = runtime.cuda_available() ? "cuda" : "cpu";
  settings.dtype = settings.device == "cuda" ? "float16" : "float32";
  settings.attn_implementation = "eager";
  settings.trust_remote_code = true;
  return settings;
}

}  // namespace

bool caption_runtime_present() {
  Holder& h = holder();
  std::lock_guard lock(h.mutex);
  return h.runtime != nullptr;
}

bool _load_florence() {
  Holder& h = holder();
  std::lock_guard lock(h.mutex);
  // An already loaded model answers true with no runtime call, so repeated calls load only once.
  if (h.model) return true;
  if (!h.runtime) return false;
  try {
    const CaptionLoadSettings settings = settings_for(*h.runtime);
    h.processor = h.runtime->load_processor(settings);  // kept even if the model fails below
    h.model = h.runtime->load_model(settings);
    return h.model != nullptr;
  } catch (...) {
    h.model.reset();
    return false;
  }
}

void _unload_florence() {
  Holder& h = holder();
  std::shared_ptr<CaptionModel> model;
  std::shared_ptr<CaptionProcessor> processor;
  std::shared_ptr<CaptionRuntime> runtime;
  {
    std::lock_guard lock(h.mutex);
    // No model means nothing to release, even when a processor from a failed load is held; that
    // processor stays.
    if (!h.model) return;
    model = std::move(h.model);
    processor = std::move(h.processor);
    h.model.reset();
    h.processor.reset();
    runtime = h.runtime;
  }
  // Dropped outside the lock: a caption still holding them keeps them alive.
  model.reset();
  processor.reset();
  // The GPU cache is handed back only on a CUDA machine, and only after the holder's references
  // are gone.
  if (runtime && runtime->cuda_available()) runtime->release_gpu_memory();
}

std::optional<LoadedCaptionModel> loaded_caption_model() {
  Holder& h = holder();
  std::lock_guard lock(h.mutex);
  // Both are required, so a processor left behind by a failed model load is not enough.
  if (!h.model || !h.processor) return std::nullopt;
  return LoadedCaptionModel{h.processor, h.model};
}

bool caption_processor_held() {
  Holder& h = holder();
  std::lock_guard lock(h.mutex);
  return h.processor != nullptr;
}

namespace testing {

struct ScopedCaptionRuntime::Saved {
  std::shared_ptr<CaptionRuntime> runtime;
  std::shared_ptr<CaptionProcessor> processor;
  std::shared_ptr<CaptionModel> model;
};

ScopedCaptionRuntime::ScopedCaptionRuntime(std::shared_ptr<CaptionRuntime> runtime)
    : saved_(std::make_unique<Saved>()) {
  Holder& h = holder();
  std::lock_guard lock(h.mutex);
  // Everything the destructor restores is taken under the lock, leaving the holder empty except
  // for the new runtime.
  saved_->runtime = std::exchange(h.runtime, std::move(runtime));
  saved_->processor = std::exchange(h.processor, nullptr);
  saved_->model = std::exchange(h.model, nullptr);
}

ScopedCaptionRuntime::~ScopedCaptionRuntime() {
  Holder& h = holder();
  std::lock_guard lock(h.mutex);
  h.runtime = std::move(saved_->runtime);
  h.processor = std::move(saved_->processor);
  h.model = std::move(saved_->model);
}

}  // namespace testing
}  // namespace zirn::readers
