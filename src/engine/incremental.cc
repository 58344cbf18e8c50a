#include "engine/incremental.h"

#include <algorithm>
#include <map>

#include "engine/bm25.h"
#include "engine/builder.h"
#include "engine/tokenizer.h"
#include "engine/varint.h"

namespace zirn::engine {
namespace {

void tombstone(Generation& gen, DocIndex doc) {
  gen.live[doc] = 0;
  --gen.live_count;
  gen.live_length -= gen.doc_length(doc);
  std::vector<TermId> terms = gen.doc_token_ids(doc, true);
  std::sort(terms.begin(), terms.end());
  terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
  for (TermId term : terms)
    if (gen.df[term] > 0) --gen.df[term];
}

TermId intern(Generation& gen, std::string_view token) {
  if (auto known = gen.term_id(token)) return *known;
  auto term = static_cast<TermId>(gen.term_count());
  gen.added_terms.terms.emplace_back(token);
  gen.added_terms.ids.emplace(std::string(token), term);
  gen.df.push_back(0);
  gen.idf.push_back(0);
  return term;
}

std::vector<TermId> tokenise(Generation& gen, std::string_view text) {
  std::vector<TermId> ids;
  thread_tokenizer().each(text, [&](std::string_view token, std::size_t, std::size_t) {
    ids.push_back(intern(gen, token));
  });
  return ids;
}

void add_postings(Generation& gen, DocIndex doc, const std::vector<TermId>& tokens) {
  std::map<TermId, std::uint32_t> counts;
  for (TermId term : tokens) ++counts[term];
  for (const auto& [term, count] : counts) {
    auto list = std::make_shared<AddedPostings>();
    auto old = gen.added_postings.find(term);
    if (old != gen.added_postings.end()) *list = *old->second;
    list->docs.push_back(doc);
    list->tfs.push_back(static_cast<TermFreq>(std::min<std::uint32_t>(count, 0xFFFF)));
    gen.added_postings[term] = std::move(list);
    ++gen.df[term];
  }
}

void run_wave_hook(Generation& gen, const Generation& from, DocIndex doc, const StageRegistry& stages) {
  if (!stages.wave.add_document) return;
  auto previous = from.stages.find(std::string(WAVE_STAGE));
  const StageState* previous_state = previous == from.stages.end() ? nullptr : previous->second.get();
  std::shared_ptr<const StageState> next = stages.wave.add_document(gen, previous_state, doc);
  if (next) gen.stages[std::string(WAVE_STAGE)] = std::move(next);
  else gen.stages.erase(std::string(WAVE_STAGE));
}

}  // namespace

std::shared_ptr<Generation> with_document(const Generation& from, std::string_view doc_id, std::string_view text,
                                          std::string_view title, const StageRegistry& stages) {
  auto gen = std::make_shared<Generation>(from);
  if (auto old = gen->doc_index(doc_id)) tombstone(*gen, *old);

  std::vector<TermId> tokens = tokenise(*gen, title);
  auto title_count = static_cast<std::uint32_t>(tokens.size());
  std::vector<TermId> text_tokens = tokenise(*gen, text);
  tokens.insert(tokens.end(), text_tokens.begin(), text_tokens.end());

  auto doc = static_cast<DocIndex>(gen->doc_count());
  gen->doc_ids.push_back(std::string(doc_id));
  gen->doc_titles.push_back(std::string(title));
  gen->doc_texts.push_back(std::string(text));
  gen->live.push_back(1);
  ++gen->live_count;
  gen->live_length += static_cast<double>(tokens.size());
  gen->avg_doc_length = gen->live_length / static_cast<double>(gen->live_count);

  auto added = std::make_shared<AddedDoc>();
  added->length = static_cast<std::uint32_t>(tokens.size());
  added->norm = bm25_norm(added->length, gen->avg_doc_length);
  put_varint(added->forward, title_count);
  for (TermId term : tokens) put_varint(added->forward, term);
  gen->added_docs.push_back(std::move(added));
  gen->added_index_by_id[std::string(doc_id)] = doc;

  add_postings(*gen, doc, tokens);
  recompute_idf(*gen);
  run_wave_hook(*gen, from, doc, stages);
  return gen;
}

std::shared_ptr<Generation> without_document(const Generation& from, std::string_view doc_id) {
  std::optional<DocIndex> doc = from.doc_index(doc_id);
  if (!doc) return nullptr;
  auto gen = std::make_shared<Generation>(from);
  tombstone(*gen, *doc);
  auto added = gen->added_index_by_id.find(doc_id);
  if (added != gen->added_index_by_id.end()) gen->added_index_by_id.erase(added);
  recompute_idf(*gen);
  return gen;
}

}  // namespace zirn::engine
