#include "ingest/ocr/ocr_engines.h"

#include <atomic>
#include <cstdlib>
#include <stdexcept>

#include "ingest/ocr/tesseract_engine.h"
#include "ingest/readers/registry.h"

namespace zirn::readers {

// One engine, created on first use and then kept. The lock makes creation
// once-at-a-time; a creation that throws leaves the slot empty.
template <typename Engine>
class EngineSlot {
 public:
  Engine* get(const std::function<std::unique_ptr<Engine>()>& make) {
    if (!make) return nullptr;
    std::lock_guard lock(mutex_);
    if (!engine_) engine_ = make();
    return engine_.get();
  }

 private:
  std::mutex mutex_;
  std::unique_ptr<Engine> engine_;  // GUARDED_BY(mutex_) until set, never replaced
};

struct ActiveOcr {
  explicit ActiveOcr(OcrComponents c) : components(std::make_shared<const OcrComponents>(std::move(c))) {}
  std::shared_ptr<const OcrComponents> components;
  EngineSlot<PaddleEngine> paddle;  // _paddle_instance
  EngineSlot<RapidEngine> rapid;    // _rapid_instance
};

namespace {

// PaddleOCR and RapidOCR need runtimes that this build does not carry. Their
// flags are false, so these are never reached; should a flag be turned on
// without a binding, creating the engine fails like a missing package.
std::unique_ptr<PaddleEngine> unavailable_paddle() {
  throw std::runtime_error("PaddleOCR is not built into this program");
}
std::unique_ptr<RapidEngine> unavailable_rapid() {
  throw std::runtime_error("RapidOCR is not built into this program");
}

OcrComponents built_in_components() {
  OcrComponents components;
  if (HAS_PADDLEOCR) components.make_paddle = unavailable_paddle;
  if (HAS_RAPIDOCR) components.make_rapid = unavailable_rapid;
  if (HAS_TESSERACT) components.tesseract = make_tesseract_engine();
  components.image_analysis = HAS_SKIMAGE;
  return components;
}

std::atomic<std::shared_ptr<ActiveOcr>>& active_slot() {
  static std::atomic<std::shared_ptr<ActiveOcr>> active{std::make_shared<ActiveOcr>(built_in_components())};
  return active;
}

std::shared_ptr<ActiveOcr> active() { return active_slot().load(); }

[[maybe_unused]] const bool paddle_environment_ready = [] {
  if (HAS_PADDLEOCR) apply_paddle_environment_default();
  return true;
}();

}  // namespace

std::shared_ptr<const OcrComponents> ocr_components() {
  std::shared_ptr<ActiveOcr> state = active();
  return {state, state->components.get()};  // keeps the slots alive with it
}

std::string ocr_start_failure() {
  const std::shared_ptr<const OcrComponents> components = ocr_components();
  if (components->has_paddle() || components->has_rapid() || !components->has_tesseract()) return "";
  return components->tesseract->start_failure();
}

PaddleEngine* _get_paddle() {
  std::shared_ptr<ActiveOcr> state = active();
  return state->paddle.get(state->components->make_paddle);
}

RapidEngine* _get_rapid() {
  std::shared_ptr<ActiveOcr> state = active();
  return state->rapid.get(state->components->make_rapid);
}

void apply_paddle_environment_default() { ::setenv("PADDLE_PDX_DISABLE_MODEL_SOURCE_CHECK", "True", 0); }

namespace testing {

ScopedOcrComponents::ScopedOcrComponents(OcrComponents components)
    : previous_(active_slot().exchange(std::make_shared<ActiveOcr>(std::move(components)))) {}

ScopedOcrComponents::~ScopedOcrComponents() { active_slot().store(previous_); }

}  // namespace testing
}  // namespace zirn::readers
