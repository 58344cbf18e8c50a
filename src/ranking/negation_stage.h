#pragma once
// The negation library as a retrieval stage of the core index: it parses the
// raw query first (so the grammar never sees a negated phrase as a positive
// one) and lowers the scores of hits that still hold negated terms.

#include <string_view>

#include "ranking/negation.h"

namespace zirn {

// What the stage searches with: parse_negation, except that quoted phrases
// and field filters (the query grammar's literal spans) are left whole, so a
// "-" or "!" inside them negates nothing. Negated phrases (-"x", !"x",
// NOT "x") are still taken. Repeated operators are one negation ("NOT -x",
// "--x" and "!-x" negate x; a number after them stays as parse_negation
// has it). A query of negations only penalises nothing and
// is searched as typed without its operators (NOT, "-" and "!" alike), so
// the grammar after it finds no negation to take. Never throws on user text.
NegationResult parse_query_negation(std::string_view query);

// The same split without the rule for a query of negations only: its clean
// query comes back empty, with every negated term (what a caller after the
// query's positive part wants). Never throws on user text.
NegationResult split_query_negation(std::string_view query);

// Installs the negation hooks (replacing any earlier ones). Start-up only.
void register_negation_stage();

}  // namespace zirn
