/*
 * Implements the out-of-line reads of a Generation: mapping document ids and tokens to document
 * indices and term ids, decoding a document's varint-coded forward tokens, and returning a term's
 * base or added posting list. Each lookup consults the built base and the added tail in a fixed
 * order and checks liveness where documents are concerned. Shared, lazily made empty base
 * documents and posting table let a default-constructed Generation answer every read without a
 * build.
 */
#include "engine/generation.h"

#include <stdexcept>

#include "engine/varint.h"

namespace zirn::engine {

std::shared_ptr<const std::vector<std::string>> StringColumn::empty_base() {
  static const auto empty = std::make_shared<const std::vector<std::string>>();
  return empty;
}

const std::string& StringColumn::at(std::size_t index) const {
  // Unlike operator[], an index at or past size() throws std::out_of_range instead of reading past
  // the column.
  if (index >= size()) throw std::out_of_range("document index out of range");
  return (*this)[index];
}

// Reads the varint title count, adds that many title ids, skips context_words ids, then adds
// heading_words ids, stopping wherever the bytes run out; e.g. coded 2,a,b,c,d,e with context 1
// and heading 2 adds a, b, d and e.
TitleSign make_title_sign(std::span<const std::uint8_t> forward, std::size_t context_words,
                          std::size_t heading_words) {
  TitleSign sign;
  if (forward.empty()) return sign;
  std::size_t pos = 0;
  const std::size_t title_words = get_varint(forward.data(), pos);
  for (std::size_t i = 0; i < title_words && pos < forward.size(); ++i) sign.add(get_varint(forward.data(), pos));
  for (std::size_t i = 0; i < context_words && pos < forward.size(); ++i) get_varint(forward.data(), pos);
  for (std::size_t i = 0; i < heading_words && pos < forward.size(); ++i) sign.add(get_varint(forward.data(), pos));
  return sign;
}

namespace {

// The single 0 in forward_offsets keeps the rule that offsets hold document count + 1 entries when
// there are no documents.
const std::shared_ptr<const BaseDocs>& empty_base_docs() {
  static const auto empty = [] {
    auto docs = std::make_shared<BaseDocs>();
    docs->forward_offsets.push_back(0);
    return std::shared_ptr<const BaseDocs>(std::move(docs));
  }();
  return empty;
}

// A lone 0 offset makes term_count() return 0, so list() returns an empty span for every term.
const std::shared_ptr<const PostingTable>& empty_postings() {
  static const auto empty = [] {
    auto table = std::make_shared<PostingTable>();
    table->offsets.push_back(0);
    return std::shared_ptr<const PostingTable>(std::move(table));
  }();
  return empty;
}

// Title ids are always decoded to advance pos; they are kept only with with_title or title_only,
// and title_only stops before the text's ids.
void decode_tokens(const std::uint8_t* data, std::size_t size, bool with_title, bool title_only,
                   std::vector<TermId>& out) {
  if (size == 0) return;
  std::size_t pos = 0;
  std::uint32_t title_count = get_varint(data, pos);
  for (std::uint32_t i = 0; i < title_count && pos < size; ++i) {
    TermId term = get_varint(data, pos);
    if (with_title || title_only) out.push_back(term);
  }
  if (title_only) return;
  while (pos < size) out.push_back(get_varint(data, pos));
}

}  // namespace

Generation::Generation()
    : base_docs(empty_base_docs()), lexicon(std::make_shared<const Lexicon>()), postings(empty_postings()) {}

std::optional<DocIndex> Generation::doc_index(std::string_view doc_id) const {
  // The added map is checked first and decides alone: if it names a removed document, the result
  // is nullopt even when the base also holds the id.
  auto added = added_index_by_id.find(doc_id);
  if (added != added_index_by_id.end()) {
    if (is_live(added->second)) return added->second;
    return std::nullopt;
  }
  auto base = base_docs->index_by_id.find(doc_id);
  if (base != base_docs->index_by_id.end() && is_live(base->second)) return base->second;
  return std::nullopt;
}

std::vector<TermId> Generation::doc_token_ids(DocIndex doc, bool with_title) const {
  std::vector<TermId> out;
  append_token_ids(doc, with_title, out);
  return out;
}

void Generation::append_token_ids(DocIndex doc, bool with_title, std::vector<TermId>& out) const {
  std::span<const std::uint8_t> bytes = forward_bytes(doc);
  decode_tokens(bytes.data(), bytes.size(), with_title, false, out);
}

std::vector<TermId> Generation::title_token_ids(DocIndex doc) const {
  std::vector<TermId> out;
  std::span<const std::uint8_t> bytes = forward_bytes(doc);
  decode_tokens(bytes.data(), bytes.size(), false, true, out);
  return out;
}

std::vector<std::string> Generation::doc_tokens(DocIndex doc, bool with_title) const {
  const std::vector<TermId> terms = doc_token_ids(doc, with_title);
  std::vector<std::string> out;
  out.reserve(terms.size());
  for (TermId term : terms) out.push_back(term_text(term));
  return out;
}

const std::string& Generation::term_text(TermId term) const {
  // Ids below the base lexicon's size are base terms; higher ids index added_terms, whose at()
  // throws for an id past both.
  if (term < lexicon->terms.size()) return lexicon->terms[term];
  return added_terms.terms.at(term - lexicon->terms.size());
}

std::optional<TermId> Generation::term_id(std::string_view token) const {
  auto base = lexicon->ids.find(token);
  if (base != lexicon->ids.end()) return base->second;
  auto added = added_terms.ids.find(token);
  if (added != added_terms.ids.end()) return added->second;
  return std::nullopt;
}

std::optional<double> Generation::idf_of(std::string_view token) const {
  auto term = term_id(token);
  // A known term that no live document holds (df 0) is reported as absent.
  if (!term || df[*term] == 0) return std::nullopt;
  return idf(*term);
}

std::size_t Generation::doc_freq(std::string_view token) const {
  auto term = term_id(token);
  return term ? df[*term] : 0;
}

void Generation::for_each_term(const std::function<void(TermId, const std::string&, double)>& visit) const {
  for (TermId term = 0; term < df.size(); ++term)
    if (df[term] > 0) visit(term, term_text(term), idf(term));
}

PostingSpan Generation::base_postings(TermId term) const { return postings->list(term); }

PostingSpan Generation::added_postings_of(TermId term) const {
  auto it = added_postings.find(term);
  // A term with no added list gives an empty span.
  if (it == added_postings.end()) return {};
  return it->second->span();
}

}  // namespace zirn::engine
