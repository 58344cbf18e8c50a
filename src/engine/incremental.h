#pragma once
// Changes to a generation without a rebuild: each returns a new generation
// that shares the base of the old one and copies only its small parts (the
// added documents and lists, the live flags, the pages of document
// frequencies it touches), once per batch. Nothing is recomputed per term
// of the vocabulary: idf follows from df and N when asked.
//
// Length statistics: base documents keep the norms of their build; an added
// document takes the average length of the live documents when it comes.

#include <memory>
#include <string_view>

#include "engine/engine.h"
#include "engine/generation.h"
#include "engine/stage_hooks.h"

namespace zirn::engine {

// `from` with `changes` applied: the removed documents become tombstones,
// then the added ones are appended in order (a live document with the same
// id becomes a tombstone first). Runs the wave stage's append hook once for
// the batch. `number` is left as in `from`; nullptr when nothing changes.
// REQUIRES: from.indexed.
std::shared_ptr<Generation> with_changes(const Generation& from, const IndexChanges& changes,
                                         const StageRegistry& stages);

// `from` plus one document (with_changes of a one-document batch).
// REQUIRES: from.indexed.
std::shared_ptr<Generation> with_document(const Generation& from, std::string_view doc_id, std::string_view text,
                                          std::string_view title, const StageRegistry& stages);

// `from` without the live document `doc_id`; nullptr when there is none.
std::shared_ptr<Generation> without_document(const Generation& from, std::string_view doc_id);

// The live documents of `gen`, in document order: what index_corpus would
// be given to build the same index again.
CorpusSnapshot live_documents(const Generation& gen);

}  // namespace zirn::engine
