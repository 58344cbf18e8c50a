#pragma once
// How a process wires its corpus keeper to the ranking code: the term
// widener rebuilt by the keeper's whole-corpus re-index, and the query
// grammar's field filters reading a hit's chunk through the keeper. Shared by
// the server's start-up and the tool bridge's initialisation.

#include <memory>

#include "corpus_keeper/neighbours.h"

namespace zirn {

class CorpusKeeper;
class TermWidener;

// The widener as the keeper sees it (attach_term_widener).
std::shared_ptr<TermGraphBuilder> widener_hook(std::shared_ptr<TermWidener> widener);

// Field filters of the query grammar read a hit's title and files from
// `keeper` (none once it is gone). Replaces the process's earlier lookup.
void connect_query_grammar(std::weak_ptr<CorpusKeeper> keeper);

}  // namespace zirn
