#pragma once
// One-document changes to a generation: each returns a new generation that
// shares the base of the old one and copies only its small parts (the
// added documents, per-term statistics, live flags).
//
// Length statistics: base documents keep the norms of their build; an added
// document takes the average length of the live documents when it comes.

#include <memory>
#include <string_view>

#include "engine/generation.h"
#include "engine/stage_hooks.h"

namespace zirn::engine {

// `from` plus one document; a live document with the same id becomes a
// tombstone. Runs the wave stage's add hook. `number` is left as in `from`.
// REQUIRES: from.indexed.
std::shared_ptr<Generation> with_document(const Generation& from, std::string_view doc_id, std::string_view text,
                                          std::string_view title, const StageRegistry& stages);

// `from` without the live document `doc_id`; nullptr when there is none.
std::shared_ptr<Generation> without_document(const Generation& from, std::string_view doc_id);

}  // namespace zirn::engine
