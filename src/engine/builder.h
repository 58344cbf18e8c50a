#pragma once
// Builds the core tables of a generation (documents, lexicon, postings,
// forward index, BM25 statistics) from a corpus, in parallel.
//
// Tokenising runs across threads over contiguous ranges of documents; the
// threads' lexicons are merged and term ids assigned by falling document
// frequency, ties by term text, so the result does not depend on the
// number of threads. Stage states are not built here (see stage_hooks.h).

#include <memory>

#include "engine/engine.h"
#include "engine/generation.h"

namespace zirn::engine {

// A new, indexed generation holding `corpus` (moved from): document index =
// position. When an id occurs more than once, its last occurrence is the
// live one and the earlier ones are empty tombstones. `number` is left 0.
// A document that `previous` holds live under the same id with the same
// title and text takes its tokens from there instead of being tokenised
// again; the result is the same either way.
// Throws std::bad_alloc and what the tokenizer throws; never on text.
std::shared_ptr<Generation> build_generation(CorpusSnapshot corpus, const Generation* previous = nullptr);

}  // namespace zirn::engine
