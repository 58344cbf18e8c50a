#pragma once
// The query grammar as a retrieval stage of the core index: it parses the
// query (after the negation stage took out what is negated), hands the clean
// query to the keyword scan, filters the scan's documents by the field
// filters (before the search depth is cut), and applies phrase and OR boosts
// to the scored hits.

#include "ranking/query_grammar.h"

namespace zirn {

// Installs the grammar hooks (replacing any earlier ones). Start-up only.
void register_query_grammar_stage();

// Where the field filters read a hit's chunk fields ("title", "source_file",
// "source_name", "tags"); the corpus owner installs it. Without one, a hit's
// title comes from the index and its other fields read as empty, so
// "source:", "type:" and "tag:" filters keep nothing. Thread-safe.
void set_query_grammar_chunk_lookup(ChunkLookup lookup);

}  // namespace zirn
