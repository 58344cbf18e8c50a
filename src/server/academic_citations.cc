/*
 * Looks up stored citation metadata for the files behind an answer's source labels and passes it
 * to the inline formatter. Each label is reduced to its file part, and all files are fetched in
 * one batch. Each stored record becomes a string map that leaves out empty fields.
 */
#include "server/academic_citations.h"

#include "corpus_keeper/corpus_keeper.h"
#include "ingest/citations.h"

namespace zirn {

namespace {

CitationMeta to_meta(const StoredCitation& stored) {
  CitationMeta meta;
  // Empty fields are skipped, so the formatter sees a key only when the stored record has a value
  // for it.
  auto put = [&meta](const char* key, const std::string& value) {
    if (!value.empty()) meta[key] = value;
  };
  put("author", stored.author);
  put("author_short", stored.author_short);
  put("year", stored.year);
  put("title", stored.title);
  put("doi", stored.doi);
  put("arxiv_id", stored.arxiv_id);
  put("journal", stored.journal);
  put("pages", stored.pages);
  // The stored BibTeX key goes into the map under the short name "key".
  put("key", stored.bibtex_key);
  return meta;
}

}  // namespace

std::string label_source_file(const std::string& label) { return split_source_label(label).first; }

std::string apply_academic_citations(CorpusKeeper& keeper, const std::string& answer,
                                     const std::vector<std::string>& source_labels,
                                     const std::vector<std::string>& chunk_texts) {
  if (source_labels.empty()) return answer;
  std::vector<std::string> files;
  files.reserve(source_labels.size());
  for (const std::string& label : source_labels) files.push_back(label_source_file(label));
  const auto stored = keeper.get_citations_batch(files);
  if (stored.empty()) return answer;
  CitationMap citation_meta;
  for (const auto& [file, citation] : stored) citation_meta[file] = to_meta(citation);
  return format_inline_citations(answer, source_labels, citation_meta, chunk_texts);
}

}  // namespace zirn
