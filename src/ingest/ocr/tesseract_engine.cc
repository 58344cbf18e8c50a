#include "ingest/ocr/tesseract_engine.h"

#include <tesseract/baseapi.h>
#include <tesseract/ocrclass.h>
#include <tesseract/resultiterator.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "common/thread_pool.h"
#include "ingest/ocr/image_codec.h"
#include "ingest/ocr/image_transform.h"
#include "ingest/ocr/ocr_budget.h"

// From libgomp, which libtesseract links: with no active parallel level
// allowed, every `omp parallel` region of the calling thread runs on that
// thread alone. (OMP_THREAD_LIMIT would be read when libgomp loads, before
// main() could set it.) Declared here so that no OpenMP header is needed.
extern "C" void omp_set_max_active_levels(int max_levels);

namespace zirn::readers {
namespace {

using Api = tesseract::TessBaseAPI;

// Tesseract's messages ("Estimating resolution as ...") go to stderr unless
// its process-wide debug file says otherwise. Set once, before any engine.
void silence_tesseract() {
  static std::once_flag once;
  std::call_once(once, [] {
    Api probe;
    probe.SetVariable("debug_file", "/dev/null");
  });
}

std::string data_failure_message() {
  std::string message = "Tesseract could not load its English data";
  if (const char* prefix = std::getenv("TESSDATA_PREFIX")) message += std::string(" from TESSDATA_PREFIX=") + prefix;
  return message;
}

std::unique_ptr<Api> new_engine() {
  silence_tesseract();
  quiet_leptonica();
  auto api = std::make_unique<Api>();
  if (api->Init(nullptr, "eng") != 0) throw std::runtime_error(data_failure_message());
  return api;
}

// The words of the last recognition, in reading order.
std::vector<PlacedWord> recognised_words(Api& api) {
  std::vector<PlacedWord> words;
  const std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
  if (!it) return words;
  constexpr auto level = tesseract::RIL_WORD;
  do {
    if (it->Empty(level)) continue;
    const std::unique_ptr<char[]> text(it->GetUTF8Text(level));
    PlacedWord word{text ? text.get() : "", it->Confidence(level), {}};
    it->BoundingBox(level, &word.box.left, &word.box.top, &word.box.right, &word.box.bottom);
    words.push_back(std::move(word));
  } while (it->Next(level));
  return words;
}

std::string recognised_text(Api& api) {
  const std::unique_ptr<char[]> text(api.GetUTF8Text());
  if (!text) throw std::runtime_error("Tesseract returned no text");
  return text.get();
}

void only_this_thread() {
  thread_local const bool done = [] {
    omp_set_max_active_levels(0);
    return true;
  }();
  (void)done;
}

class TesseractPool final : public TesseractEngine {
 public:
  explicit TesseractPool(std::size_t max_engines) : max_engines_(max_engines) {}

  std::string image_to_string(const Image& image) override {
    Lease lease(*this);
    recognize(lease.api(), image);
    return recognised_text(lease.api());
  }

  std::vector<TesseractWord> image_to_data(const Image& image) override {
    Lease lease(*this);
    recognize(lease.api(), image);
    std::vector<TesseractWord> rows;
    for (PlacedWord& word : recognised_words(lease.api())) rows.push_back({std::move(word.text), word.conf});
    return rows;
  }

  TesseractPage read_page(const Image& image) override {
    Lease lease(*this);
    recognize(lease.api(), image);
    return {recognised_text(lease.api()), recognised_words(lease.api())};
  }

  std::string start_failure() override {
    {
      std::lock_guard lock(mutex_);
      if (started_) return "";
    }
    std::unique_ptr<Api> api;
    try {
      api = new_engine();
    } catch (const std::exception& failure) {
      return failure.what();
    }
    std::lock_guard lock(mutex_);
    started_ = true;
    if (created_ < max_engines_) {  // kept for the next call rather than loaded again
      ++created_;
      idle_.push_back(std::move(api));
      returned_.notify_one();
    }
    return "";
  }

 private:
  // An engine taken from the pool for one call, cleared and returned after.
  class Lease {
   public:
    explicit Lease(TesseractPool& pool) : pool_(pool), api_(pool.take()) {}
    ~Lease() { pool_.give_back(std::move(api_)); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Api& api() { return *api_; }

   private:
    TesseractPool& pool_;
    std::unique_ptr<Api> api_;
  };

  static void recognize(Api& api, const Image& image) {
    if (image.empty()) throw std::runtime_error("empty image");
    if (image.channels != 1 && image.channels != 3 && image.channels != 4) {
      throw std::runtime_error("unsupported image channels");
    }
    // Tesseract reads the colour bytes and ignores alpha: black text on a
    // transparent ground would be black on black.
    const Image flattened = image.channels == 4 ? over_white(image) : Image();
    const Image& seen = image.channels == 4 ? flattened : image;
    only_this_thread();
    tesseract::ETEXT_DESC monitor;
    if (OcrBudget* budget = current_ocr_budget()) {
      budget->charge();
      const auto left = budget->remaining().count();
      monitor.set_deadline_msecs(static_cast<std::int32_t>(std::min<long long>(left, std::numeric_limits<std::int32_t>::max())));
    }
    api.SetPageSegMode(tesseract::PSM_AUTO);
    api.SetImage(seen.pixels.data(), seen.width, seen.height, seen.channels, static_cast<int>(seen.row_bytes()));
    const int status = api.Recognize(&monitor);
    if (monitor.deadline_exceeded()) {
      if (OcrBudget* budget = current_ocr_budget()) budget->charge();
      throw OcrBudgetExceeded();
    }
    if (status != 0) throw std::runtime_error("Tesseract could not recognise the image");
  }

  std::unique_ptr<Api> take() {
    {
      std::unique_lock lock(mutex_);
      returned_.wait(lock, [&] { return !idle_.empty() || created_ < max_engines_; });
      if (!idle_.empty()) {
        std::unique_ptr<Api> api = std::move(idle_.back());
        idle_.pop_back();
        return api;
      }
      ++created_;
    }
    try {
      std::unique_ptr<Api> api = new_engine();  // outside the lock: loading the data takes a while
      std::lock_guard lock(mutex_);
      started_ = true;
      return api;
    } catch (...) {
      std::lock_guard lock(mutex_);
      --created_;
      returned_.notify_one();
      throw;
    }
  }

  void give_back(std::unique_ptr<Api> api) {
    api->Clear();
    std::lock_guard lock(mutex_);
    idle_.push_back(std::move(api));
    returned_.notify_one();
  }

  const std::size_t max_engines_;
  std::mutex mutex_;
  std::condition_variable returned_;
  std::vector<std::unique_ptr<Api>> idle_;  // GUARDED_BY(mutex_)
  std::size_t created_ = 0;                 // GUARDED_BY(mutex_): idle and leased
  bool started_ = false;                    // GUARDED_BY(mutex_): some engine loaded its data
};

}  // namespace

std::size_t default_tesseract_engines() { return usable_cpu_count(); }

std::shared_ptr<TesseractEngine> make_tesseract_engine(std::size_t max_engines) {
  if (max_engines == 0) max_engines = default_tesseract_engines();
  return std::make_shared<TesseractPool>(max_engines);
}

}  // namespace zirn::readers
