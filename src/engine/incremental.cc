/*
 * Applies a batch of removals and additions to a copy of a generation. with_changes tombstones
 * each removed document, then appends each added one: its title and text become term ids, new
 * terms are interned, and its forward data and postings are recorded. The batch's postings are
 * then merged per term into new lists, the norms are recomputed at the live average, and the stage
 * hooks extend their states over the appended range. Document frequencies move once per distinct
 * term: up when a document is added, down when it is tombstoned.
 */
#include "engine/incremental.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "engine/bm25.h"
#include "engine/builder.h"
#include "engine/tokenizer.h"
#include "engine/varint.h"

namespace zirn::engine {
namespace {

// The document's length moves from the live total to the dead total. Its df drops once per
// distinct term, so the ids are sorted and deduplicated first: a term held three times was counted
// once by add_postings. The `df > 0` guard keeps a zero df from wrapping.
void tombstone(Generation& gen, DocIndex doc) {
  gen.live[doc] = 0;
  --gen.live_count;
  gen.live_length -= gen.doc_length(doc);
  gen.dead_length += gen.doc_length(doc);
  ++gen.changes_since_build;
  std::vector<TermId> terms = gen.doc_token_ids(doc, true);
  std::sort(terms.begin(), terms.end());
  terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
  for (TermId term : terms)
    if (gen.df[term] > 0) --gen.df.at_mutable(term);
}

// A new token takes the term count before it is added as its id, and a zero df slot is pushed so
// df stays indexable by that id.
TermId intern(Generation& gen, std::string_view token) {
  if (auto known = gen.term_id(token)) return *known;
  auto term = static_cast<TermId>(gen.term_count());
  gen.added_terms.terms.emplace_back(token);
  gen.added_terms.ids.emplace(std::string(token), term);
  gen.df.push_back(0);
  return term;
}

std::vector<TermId> tokenise(Generation& gen, std::string_view text) {
  std::vector<TermId> ids;
  // The offsets are ignored; every token is kept in text order, duplicates included.
  thread_tokenizer().each(text, [&](std::string_view token, std::size_t, std::size_t) {
    ids.push_back(intern(gen, token));
  });
  return ids;
}

// A document's text as the index holds it: its context line's names as
// context tokens, then its own text.
std::vector<TermId> tokenise_text(Generation& gen, std::string_view text) {
  std::vector<TermId> ids;
  thread_tokenizer().each(context_names(text), [&](std::string_view token, std::size_t, std::size_t) {
    ids.push_back(intern(gen, context_token(token)));
  });
  // The own text starts at own_text_start, so the context line is not tokenised again as ordinary
  // words.
  std::vector<TermId> own = tokenise(gen, text.substr(own_text_start(text)));
  ids.insert(ids.end(), own.begin(), own.end());
  return ids;
}

// One posting of a batch; sorted by term before they join the lists.
struct NewPosting {
  TermId term;
  DocIndex doc;
  TermFreq tf;
};
using NewPostings = std::vector<NewPosting>;

// Appends a posting per distinct term of `tokens` (sorted here) for `doc`.
void add_postings(Generation& gen, DocIndex doc, std::vector<TermId>& tokens, NewPostings& postings) {
  // Sorting makes equal ids adjacent, and each run becomes one posting with its length as tf,
  // capped at 0xFFFF. For example, [7,3,7,7] sorts to [3,7,7,7], giving (3, tf 1) and (7, tf 3),
  // and the df of terms 3 and 7 each rise by one. The caller's vector is reordered.
  std::sort(tokens.begin(), tokens.end());
  for (std::size_t begin = 0; begin < tokens.size();) {
    std::size_t end = begin + 1;
    while (end < tokens.size() && tokens[end] == tokens[begin]) ++end;
    postings.push_back({tokens[begin], doc, static_cast<TermFreq>(std::min<std::size_t>(end - begin, 0xFFFF))});
    ++gen.df.at_mutable(tokens[begin]);
    begin = end;
  }
}

void append(Generation& gen, const SnapshotDoc& doc, NewPostings& postings) {
  // A live document with the same id is tombstoned before its replacement is appended.
  if (auto old = gen.doc_index(doc.doc_id)) tombstone(gen, *old);

  std::vector<TermId> tokens = tokenise(gen, doc.title);
  // Title tokens come first, so their count marks where the title ends in the forward list.
  auto title_count = static_cast<std::uint32_t>(tokens.size());
  std::vector<TermId> text_tokens = tokenise_text(gen, doc.text);
  tokens.insert(tokens.end(), text_tokens.begin(), text_tokens.end());

  // The new index is the document count before the push, so the batch's indexes ascend in append
  // order; merge_postings depends on this.
  auto index = static_cast<DocIndex>(gen.doc_count());
  gen.doc_ids.push_back(doc.doc_id);
  gen.doc_titles.push_back(doc.title);
  gen.doc_texts.push_back(doc.text);
  gen.live.push_back(1);
  ++gen.live_count;
  ++gen.changes_since_build;
  gen.live_length += static_cast<double>(tokens.size());
  // The average is updated per document, so each added norm uses the live documents up to and
  // including this one. live_count was just incremented, so it is never zero here.
  gen.avg_doc_length = gen.live_length / static_cast<double>(gen.live_count);

  auto added = std::make_shared<AddedDoc>();
  added->length = static_cast<std::uint32_t>(tokens.size());
  added->norm = bm25_norm(added->length, gen.avg_doc_length);
  added->heading = static_cast<std::uint8_t>(heading_word_count(doc.text));
  // Forward layout: a varint title count, then every token id as a varint in title-then-text
  // order.
  put_varint(added->forward, title_count);
  for (TermId term : tokens) put_varint(added->forward, term);
  added->title_sign =
      make_title_sign({reinterpret_cast<const std::uint8_t*>(added->forward.data()), added->forward.size()},
                      context_word_count(doc.text), added->heading);
  gen.added_docs.push_back(std::move(added));
  gen.added_index_by_id[doc.doc_id] = index;
  // This must come last, because add_postings sorts `tokens` in place and the forward list needs
  // them in their original order.
  add_postings(gen, index, tokens, postings);
}

// One new list per touched term: the old list (shared until now) plus the
// batch's, whose documents come after every listed one.
void merge_postings(Generation& gen, NewPostings& postings) {
  // Stable: within a term the documents stay in ascending order.
  std::stable_sort(postings.begin(), postings.end(),
                   [](const NewPosting& a, const NewPosting& b) { return a.term < b.term; });
  // Each pass handles one run of postings sharing a term.
  for (std::size_t begin = 0; begin < postings.size();) {
    const TermId term = postings[begin].term;
    std::size_t end = begin;
    while (end < postings.size() && postings[end].term == term) ++end;
    auto list = std::make_shared<AddedPostings>();
    std::shared_ptr<const AddedPostings>& slot = gen.added_postings[term];
    const std::size_t old_size = slot ? slot->docs.size() : 0;
    list->docs.reserve(old_size + end - begin);
    list->tfs.reserve(old_size + end - begin);
    // The old entries are copied into a fresh list and the batch's are appended after them. The
    // shared list itself is not modified; the slot is then pointed at the new one.
    if (slot) {
      list->docs = slot->docs;
      list->tfs = slot->tfs;
    }
    for (std::size_t idx = begin; idx < end; ++idx) {
      list->docs.push_back(postings[idx].doc);
      list->tfs.push_back(postings[idx].tf);
    }
    slot = std::move(list);
    begin = end;
  }
}

// Every document's norm at the live documents' average now, as a whole
// build would make them; none while the build's own are current.
void renorm(Generation& gen) {
  // With no live documents the average is 0 instead of a division by zero.
  gen.avg_doc_length = gen.live_count > 0 ? gen.live_length / static_cast<double>(gen.live_count) : 0;
  // When the average is exactly the build's and nothing was added, the build's own norms hold, so
  // the override is dropped.
  if (gen.avg_doc_length == gen.built_avg_doc_length && gen.added_docs.empty()) {
    gen.norms.reset();
    return;
  }
  // Otherwise every document, tombstones included, gets a norm at the new average.
  auto norms = std::make_shared<std::vector<float>>(gen.doc_count());
  for (std::size_t doc = 0; doc < norms->size(); ++doc)
    (*norms)[doc] = bm25_norm(gen.doc_length(static_cast<DocIndex>(doc)), gen.avg_doc_length);
  gen.norms = std::move(norms);
}

void run_wave_hook(Generation& gen, const Generation& from, DocIndex first, const StageRegistry& stages) {
  const std::string key(WAVE_STAGE);
  auto previous = from.stages.find(key);
  // The state is taken from `from`. With none there, the per-document hook never runs because the
  // loop requires a state, and the stage ends up erased.
  std::shared_ptr<const StageState> state = previous == from.stages.end() ? nullptr : previous->second;
  // The batch hook is preferred; the per-document hook stops at the first document whose call
  // returns null. With neither hook, the copied stage is left as it was.
  if (stages.wave.add_documents) {
    state = stages.wave.add_documents(gen, state.get(), first);
  } else if (stages.wave.add_document) {
    for (auto doc = first; doc < gen.doc_count() && state; ++doc) state = stages.wave.add_document(gen, state.get(), doc);
  } else {
    return;
  }
  if (state) gen.stages[key] = std::move(state);
  else gen.stages.erase(key);
}

// The spatial and routing states of `gen` with the documents from `first`
// on; a stage without a state of the last build gets none.
void run_append_hooks(Generation& gen, DocIndex first, const StageRegistry& stages) {
  // Unlike the wave hook, a null result here leaves the previous state in place, and a stage with
  // no prior state is skipped.
  const std::pair<std::string_view, const StageAppender*> appenders[] = {
      {SPATIAL_STAGE, &stages.spatial.add_documents}, {ROUTING_STAGE, &stages.routing.add_documents}};
  for (const auto& [name, append] : appenders) {
    if (!*append) continue;
    const std::string key(name);
    auto previous = gen.stages.find(key);
    if (previous == gen.stages.end() || !previous->second) continue;
    if (std::shared_ptr<const StageState> state = (*append)(gen, *previous->second, first))
      gen.stages[key] = std::move(state);
  }
}

}  // namespace

std::shared_ptr<Generation> with_changes(const Generation& from, const IndexChanges& changes,
                                         const StageRegistry& stages) {
  auto gen = std::make_shared<Generation>(from);
  bool changed = false;
  for (const std::string& doc_id : changes.removed) {
    std::optional<DocIndex> doc = gen->doc_index(doc_id);
    if (!doc) continue;
    tombstone(*gen, *doc);
    // The id is dropped from the added map as well, so a removed added document is no longer found
    // by id.
    gen->added_index_by_id.erase(doc_id);
    changed = true;
  }
  // Removing only unknown ids, with nothing to add, yields nullptr rather than an unchanged copy.
  if (!changed && changes.added.empty()) return nullptr;

  auto first = static_cast<DocIndex>(gen->doc_count());
  NewPostings postings;
  for (const SnapshotDoc& doc : changes.added) append(*gen, doc, postings);
  merge_postings(*gen, postings);
  // Norms are recomputed before the hooks, so the hooks see the new norms.
  renorm(*gen);
  // The hooks run only when at least one document was appended.
  if (first < gen->doc_count()) {
    run_wave_hook(*gen, from, first, stages);
    run_append_hooks(*gen, first, stages);
  }
  return gen;
}

std::shared_ptr<Generation> with_document(const Generation& from, std::string_view doc_id, std::string_view text,
                                          std::string_view title, const StageRegistry& stages) {
  IndexChanges changes;
  changes.added.push_back({std::string(doc_id), std::string(title), std::string(text)});
  return with_changes(from, changes, stages);
}

std::shared_ptr<Generation> without_document(const Generation& from, std::string_view doc_id) {
  IndexChanges changes;
  changes.removed.emplace_back(doc_id);
  // With only a removal, nothing is appended, so no hook would run in any case.
  return with_changes(from, changes, StageRegistry{});
}

CorpusSnapshot live_documents(const Generation& gen) {
  CorpusSnapshot docs;
  docs.reserve(gen.N());
  for (std::size_t doc = 0; doc < gen.doc_count(); ++doc) {
    // Tombstones are skipped; a replaced document appears at its new index, not its old one.
    if (!gen.live[doc]) continue;
    docs.push_back({gen.doc_ids[doc], gen.doc_titles[doc], gen.doc_texts[doc]});
  }
  return docs;
}

}  // namespace zirn::engine
