#pragma once
// Tesseract 5 through libtesseract, English, default engine mode, automatic
// page segmentation (what the `tesseract` program does without options).

#include <cstddef>
#include <memory>

#include "ingest/ocr/ocr_engines.h"

namespace zirn::readers {

// A pool of Tesseract engines: a call takes an idle engine or creates one,
// up to `max_engines` (default: default_tesseract_engines()), and waits for
// one to come back beyond that; an engine is never used by two threads at
// once. Engines load their language data once and are kept for reuse; an
// engine that cannot load it throws, with TESSDATA_PREFIX in the message
// when set. OpenMP threads inside Tesseract are switched off on every
// calling thread: the callers (folder walks) already use every core.
// RGBA images are read as composited over white: Tesseract itself would
// read the colour bytes of transparent pixels.
// Each call charges the OCR budget of the calling thread (ocr_budget.h): no
// time left throws OcrBudgetExceeded, and recognition stops at its deadline.
std::shared_ptr<TesseractEngine> make_tesseract_engine(std::size_t max_engines = 0);

// The pool size make_tesseract_engine() picks by default: the CPUs the
// calling thread may run on (affinity, cpusets), not the machine's count.
std::size_t default_tesseract_engines();

}  // namespace zirn::readers
