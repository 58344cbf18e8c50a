/*
 * A scripted caption runtime for tests, with one shared CaptionScript as the hub.
 * ScriptedCaptionRuntime answers the cuda query from the script, counts processor and model loads,
 * and records each processor's load settings. It fails model loads while the count is within
 * `failing_model_loads`. Each ScriptedCaptionModel it hands out logs every task it runs into the
 * script and returns the script's `answer`. It also moves `models_alive`, so a test can see when
 * models are freed. ScopedCaptions owns a fresh script and installs a runtime built on it for the
 * scope's lifetime.
 */
#pragma once
// Test helper: a scripted caption runtime. The model answers each task with
// what the test scripts and logs what it was given.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ingest/captions/caption_model.h"

namespace zirn::readers::testing {

struct CaptionCall {
  std::string task;
  std::string mode;  // of the image the model was given
  int width = 0, height = 0;
  int max_new_tokens = 0;
  int num_beams = 0;
};

struct CaptionScript {
  // task, image -> answer; throw to fail.
  std::function<std::optional<std::string>(const std::string& task, const Image& image)> answer =
      [](const std::string& task, const Image&) { return std::optional<std::string>(task == "<OCR>" ? "TEXT" : "a chart"); };
  bool cuda = false;
  // How many of the first model loads throw: with 2, loads 1 and 2 throw and load 3 succeeds.
  int failing_model_loads = 0;
  int processor_loads = 0;
  int model_loads = 0;
  int gpu_releases = 0;
  // Atomic because models are built and destroyed wherever the code under test holds them.
  std::atomic<int> models_alive{0};
  std::vector<CaptionLoadSettings> settings;
  std::vector<CaptionCall> calls;
  std::mutex mutex;  // guards calls
};

class ScriptedCaptionModel final : public CaptionModel {
 public:
  explicit ScriptedCaptionModel(std::shared_ptr<CaptionScript> script) : script_(std::move(script)) {
    ++script_->models_alive;
  }
  ~ScriptedCaptionModel() override { --script_->models_alive; }
  std::optional<std::string> run_task(CaptionProcessor&, std::string_view task, const Image& rgb, int max_new_tokens,
                                      int num_beams) override {
    {
      // The lock covers only the append, so a scripted `answer` may itself block or throw without
      // holding the mutex.
      std::lock_guard lock(script_->mutex);
      script_->calls.push_back({std::string(task), rgb.mode(), rgb.width, rgb.height, max_new_tokens, num_beams});
    }
    return script_->answer(std::string(task), rgb);
  }

 private:
  std::shared_ptr<CaptionScript> script_;
};

class ScriptedCaptionRuntime final : public CaptionRuntime {
 public:
  explicit ScriptedCaptionRuntime(std::shared_ptr<CaptionScript> script) : script_(std::move(script)) {}
  bool cuda_available() override { return script_->cuda; }
  std::shared_ptr<CaptionProcessor> load_processor(const CaptionLoadSettings& settings) override {
    ++script_->processor_loads;
    script_->settings.push_back(settings);
    return std::make_shared<CaptionProcessor>();
  }
  std::shared_ptr<CaptionModel> load_model(const CaptionLoadSettings&) override {
    ++script_->model_loads;
    // The counter is raised before the check, so a failed load still counts.
    if (script_->model_loads <= script_->failing_model_loads) throw std::runtime_error("model files not found");
    return std::make_shared<ScriptedCaptionModel>(script_);
  }
  void release_gpu_memory() override { ++script_->gpu_releases; }

 private:
  std::shared_ptr<CaptionScript> script_;
};

// Installs a scripted runtime for the scope.
class ScopedCaptions {
 public:
  // `script` is declared before `scope_`, so it is built first and is ready here; reordering the
  // members would hand the runtime an empty pointer.
  ScopedCaptions() : scope_(std::make_shared<ScriptedCaptionRuntime>(script)) {}
  std::shared_ptr<CaptionScript> script = std::make_shared<CaptionScript>();

 private:
  ScopedCaptionRuntime scope_;
};

}  // namespace zirn::readers::testing
