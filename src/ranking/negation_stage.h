#pragma once
// The negation library as a retrieval stage of the core index: it parses the
// raw query first (so the grammar never sees a negated phrase as a positive
// one) and lowers the scores of hits that still hold negated terms.

namespace zirn {

// Installs the negation hooks (replacing any earlier ones). Start-up only.
void register_negation_stage();

}  // namespace zirn
