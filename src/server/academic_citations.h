#pragma once
// Rewrites numbered citation markers "[N]" of an answer as author-year
// citations with a reference list, where the cited files have stored
// citation metadata. Label N (a "path" or "path:line" text) names the source
// of marker "[N]"; `chunk_texts` (parallel, possibly shorter) supplies page
// numbers. The answer comes back unchanged when no label's file has metadata.
//
// Thread-safety: one read of the corpus keeper per call (none for an empty
// label list); any number of calls at once. Database failures propagate.

#include <string>
#include <vector>

namespace zirn {

class CorpusKeeper;

std::string apply_academic_citations(CorpusKeeper& keeper, const std::string& answer,
                                     const std::vector<std::string>& source_labels,
                                     const std::vector<std::string>& chunk_texts = {});

// The file part of a label, split as source labels are joined: the text
// before a trailing ":<line number>", else the whole label (so a URL or a
// drive-letter path without a line keeps its colons). Mend: splitting at any
// last ":" looked URLs up under the wrong name.
std::string label_source_file(const std::string& label);

}  // namespace zirn
