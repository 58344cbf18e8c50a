#include "engine/builder.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <numeric>
#include <thread>

#include "common/thread_pool.h"
#include "engine/block_maxima.h"
#include "engine/bm25.h"
#include "engine/parallel.h"
#include "engine/tokenizer.h"
#include "engine/varint.h"
#include "engine/word_table.h"

namespace zirn::engine {

std::size_t build_threads() {
  // The cores this process may run on (taskset, cgroup cpusets), not the
  // machine's: more threads than cores only add memory per thread.
  return std::clamp<std::size_t>(usable_cpu_count(), 1, 8);
}

namespace {

// Documents per thread below which another thread does not pay.
constexpr std::size_t MIN_DOCS_PER_THREAD = 512;
// Documents tokenised between two looks at build_cancelled().
constexpr std::size_t CANCEL_POLL_DOCS = 256;

// One thread's share of the corpus and what it found there.
struct Part {
  std::size_t begin = 0, end = 0;
  WordTable words;                        // lower-cased word -> local id of its stem
  WordTable stems;                        // stem -> local id
  std::vector<std::string> local_terms;   // by local id
  std::vector<std::uint32_t> local_df;
  BuildVector<std::uint8_t> stream;  // per document: varint title count, then local ids
  std::vector<std::uint64_t> stream_offsets;
  std::vector<std::uint32_t> lengths;
  std::vector<std::uint8_t> headings;
  std::vector<std::uint32_t> context_words;  // context_word_count of each text, until gathered
  std::vector<std::uint32_t> to_global;     // local id -> term id
  std::vector<std::uint64_t> cursors;       // local id -> next posting slot
  BuildVector<std::uint8_t> forward;        // per document: varint title count, then term ids
  std::vector<std::uint64_t> forward_offsets;
};

struct Columns {
  std::vector<std::string> ids, titles, texts;
};

Columns split_columns(CorpusSnapshot& corpus) {
  Columns columns;
  columns.ids.reserve(corpus.size());
  columns.titles.reserve(corpus.size());
  columns.texts.reserve(corpus.size());
  for (SnapshotDoc& doc : corpus) {
    columns.ids.push_back(std::move(doc.doc_id));
    columns.titles.push_back(std::move(doc.title));
    columns.texts.push_back(std::move(doc.text));
  }
  corpus.clear();
  corpus.shrink_to_fit();
  return columns;
}

// One run of documents per thread, of about equal bytes: tokenising costs
// by the byte, and long and short chunks are not spread evenly (at 1M
// chunks a split by count left one of two threads idle for an eighth of
// the step).
std::vector<Part> make_parts(const Columns& columns) {
  const std::size_t docs = columns.ids.size();
  const std::size_t threads = std::clamp<std::size_t>(docs / MIN_DOCS_PER_THREAD, 1, build_threads());
  // A document costs at least one byte, so runs of empty ones split too.
  auto cost = [&](std::size_t doc) { return columns.texts[doc].size() + columns.titles[doc].size() + 1; };
  std::uint64_t total = 0;
  for (std::size_t doc = 0; doc < docs; ++doc) total += cost(doc);
  std::vector<Part> parts(threads);
  std::uint64_t taken = 0;
  std::size_t doc = 0;
  for (std::size_t t = 0; t < threads; ++t) {
    parts[t].begin = doc;
    const std::uint64_t target = total * (t + 1) / threads;
    while (doc < docs && (t + 1 == threads || taken < target)) taken += cost(doc++);
    parts[t].end = doc;
  }
  return parts;
}

std::uint32_t intern(Part& part, Tokenizer& tokenizer, std::string_view word, bool stemmable) {
  std::uint64_t word_hash = WordTable::hash(word);
  std::uint32_t id = part.words.find(word, word_hash);
  if (id != WordTable::MISSING) return id;
  std::string_view token = stemmable ? tokenizer.stem_uncached(word) : word;
  std::uint64_t stem_hash = WordTable::hash(token);
  id = part.stems.find(token, stem_hash);
  if (id == WordTable::MISSING) {
    id = static_cast<std::uint32_t>(part.local_terms.size());
    part.local_terms.emplace_back(token);
    part.local_df.push_back(0);
    part.stems.insert(token, stem_hash, id);
  }
  part.words.insert(word, word_hash, id);
  return id;
}

std::uint32_t intern_stem(Part& part, const std::string& stem) {
  std::uint64_t hash = WordTable::hash(stem);
  std::uint32_t id = part.stems.find(stem, hash);
  if (id != WordTable::MISSING) return id;
  id = static_cast<std::uint32_t>(part.local_terms.size());
  part.local_terms.push_back(stem);
  part.local_df.push_back(0);
  part.stems.insert(stem, hash, id);
  return id;
}

// The generation a build may copy unchanged documents' tokens from, with one
// part's map from its term ids to the part's local ids.
struct Reuse {
  const Generation* previous = nullptr;
  std::vector<std::uint32_t> to_local;  // by previous term id; MISSING until seen
};

// Copies the tokens of `doc` from the previous generation when it holds the
// same id with the same title and text; false when it must be tokenised.
bool copy_tokens(Part& part, Reuse& reuse, const Columns& columns, std::size_t doc,
                 std::vector<std::uint32_t>& ids, std::uint32_t& title_count) {
  const Generation* previous = reuse.previous;
  if (previous == nullptr) return false;
  std::optional<DocIndex> old = previous->doc_index(columns.ids[doc]);
  if (!old || previous->doc_texts[*old] != columns.texts[doc] || previous->doc_titles[*old] != columns.titles[doc])
    return false;
  std::span<const std::uint8_t> bytes = previous->forward_bytes(*old);
  std::size_t pos = 0;
  if (bytes.empty()) return false;
  title_count = get_varint(bytes.data(), pos);
  if (reuse.to_local.empty()) reuse.to_local.assign(previous->term_count(), WordTable::MISSING);
  while (pos < bytes.size()) {
    TermId term = get_varint(bytes.data(), pos);
    if (term >= reuse.to_local.size()) reuse.to_local.resize(term + 1, WordTable::MISSING);
    std::uint32_t& local = reuse.to_local[term];
    if (local == WordTable::MISSING) local = intern_stem(part, previous->term_text(term));
    ids.push_back(local);
  }
  return true;
}

// Tokenises the part's documents into its local stream; counts local df.
void tokenise_part(Part& part, const Columns& columns, const std::vector<std::uint8_t>& live,
                   const Generation* previous) {
  Tokenizer& tokenizer = thread_tokenizer();
  Reuse reuse{previous, {}};
  std::vector<std::uint32_t> ids;
  std::vector<std::uint32_t> last_doc;  // by local id: last document counted in df, + 1
  std::size_t text_bytes = 0;
  for (std::size_t doc = part.begin; doc < part.end; ++doc) text_bytes += columns.texts[doc].size();
  part.stream.reserve(text_bytes / 3 + 64);  // about 1.5 bytes per token of ~5 characters
  part.stream_offsets.reserve(part.end - part.begin + 1);
  part.lengths.reserve(part.end - part.begin);
  part.headings.reserve(part.end - part.begin);
  part.context_words.reserve(part.end - part.begin);
  part.stream_offsets.push_back(0);
  for (std::size_t doc = part.begin; doc < part.end; ++doc) {
    if (doc % CANCEL_POLL_DOCS == 0 && build_cancelled()) throw BuildCancelled();
    ids.clear();
    std::uint32_t title_count = 0;
    if (live[doc] && !copy_tokens(part, reuse, columns, doc, ids, title_count)) {
      auto add = [&](std::string_view word, bool stemmable) { ids.push_back(intern(part, tokenizer, word, stemmable)); };
      auto add_named = [&](std::string_view word, bool stemmable) {
        ids.push_back(intern_stem(part, context_token(stemmable ? tokenizer.stem_uncached(word) : word)));
      };
      tokenizer.each_word(columns.titles[doc], add);
      title_count = static_cast<std::uint32_t>(ids.size());
      const std::string_view text = columns.texts[doc];
      tokenizer.each_word(context_names(text), add_named);
      tokenizer.each_word(text.substr(own_text_start(text)), add);
    }
    last_doc.resize(part.local_terms.size(), 0);
    auto stamp = static_cast<std::uint32_t>(doc + 1);
    for (std::uint32_t id : ids) {
      if (last_doc[id] == stamp) continue;
      last_doc[id] = stamp;
      ++part.local_df[id];
    }
    if (live[doc]) {
      put_varint(part.stream, title_count);
      put_varints(part.stream, ids);
    }
    part.stream_offsets.push_back(part.stream.size());
    part.lengths.push_back(static_cast<std::uint32_t>(ids.size()));
    part.headings.push_back(live[doc] ? static_cast<std::uint8_t>(heading_word_count(columns.texts[doc])) : 0);
    part.context_words.push_back(
        live[doc] ? static_cast<std::uint32_t>(context_word_count(columns.texts[doc])) : 0);
  }
}

// Merges the parts' lexicons; term ids by falling df, ties by text. Leaves
// the lexicon's map of texts to the caller (see map_terms).
std::shared_ptr<Lexicon> merge_lexicons(std::vector<Part>& parts, std::vector<std::uint32_t>& df) {
  WordTable merged;
  std::vector<const std::string*> texts;
  std::vector<std::uint32_t> counts;
  std::vector<std::vector<std::uint32_t>> provisional(parts.size());
  for (std::size_t t = 0; t < parts.size(); ++t) {
    Part& part = parts[t];
    provisional[t].resize(part.local_terms.size());
    for (std::uint32_t local = 0; local < part.local_terms.size(); ++local) {
      const std::string& text = part.local_terms[local];
      std::uint64_t hash = WordTable::hash(text);
      std::uint32_t id = merged.find(text, hash);
      if (id == WordTable::MISSING) {
        id = static_cast<std::uint32_t>(texts.size());
        merged.insert(text, hash, id);
        texts.push_back(&text);
        counts.push_back(0);
      }
      provisional[t][local] = id;
      counts[id] += part.local_df[local];
    }
  }
  std::vector<std::uint32_t> order(texts.size());
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    if (counts[a] != counts[b]) return counts[a] > counts[b];
    return *texts[a] < *texts[b];
  });
  std::vector<std::uint32_t> final_id(texts.size());
  auto lexicon = std::make_shared<Lexicon>();
  lexicon->terms.reserve(texts.size());
  df.resize(texts.size());
  for (std::uint32_t rank = 0; rank < order.size(); ++rank) {
    final_id[order[rank]] = rank;
    lexicon->terms.push_back(*texts[order[rank]]);
    df[rank] = counts[order[rank]];
  }
  for (std::size_t t = 0; t < parts.size(); ++t) {
    parts[t].to_global.resize(provisional[t].size());
    for (std::size_t local = 0; local < provisional[t].size(); ++local)
      parts[t].to_global[local] = final_id[provisional[t][local]];
    parts[t].words = WordTable();
    parts[t].stems = WordTable();
    parts[t].local_terms = {};
  }
  return lexicon;
}

// Zeroes `array` in one contiguous range per thread. The parts fill
// posting slots all over the array: the pages are better mapped in order
// beforehand, several threads at once, than on first touch at random.
template <typename T>
void touch_pages(BuildVector<T>& array) {
  const std::size_t parts = std::clamp<std::size_t>(array.size() / (1u << 22), 1, build_threads());
  parallel_for(parts, [&](std::size_t part) {
    const std::size_t begin = array.size() * part / parts, end = array.size() * (part + 1) / parts;
    if (begin < end) std::memset(static_cast<void*>(array.data() + begin), 0, (end - begin) * sizeof(T));
  });
}

// Offsets of every list, and each part's first slot in each list: parts
// write their documents (ascending) into disjoint, ordered slots.
void place_postings(std::vector<Part>& parts, const std::vector<std::uint32_t>& df, PostingTable& table) {
  table.offsets.assign(df.size() + 1, 0);
  for (std::size_t term = 0; term < df.size(); ++term) table.offsets[term + 1] = table.offsets[term] + df[term];
  table.docs.resize(table.offsets.back());
  table.tfs.resize(table.offsets.back());
  touch_pages(table.docs);
  touch_pages(table.tfs);
  std::vector<std::uint64_t> running(table.offsets.begin(), table.offsets.end() - 1);
  for (Part& part : parts) {
    part.cursors.resize(part.to_global.size());
    for (std::size_t local = 0; local < part.to_global.size(); ++local) {
      std::uint32_t term = part.to_global[local];
      part.cursors[local] = running[term];
      running[term] += part.local_df[local];
    }
    part.local_df.clear();
    part.local_df.shrink_to_fit();
  }
}

// Rewrites the part's stream with term ids and fills its posting slots.
// `forward_capacity`: bytes to reserve for the part's forward index.
void write_part(Part& part, std::size_t term_count, std::size_t forward_capacity, PostingTable& table) {
  std::vector<std::uint32_t> tf_count(term_count, 0);
  std::vector<std::uint32_t> touched;
  std::vector<std::uint32_t> terms;  // of one document, in text order
  part.forward_offsets.push_back(0);
  part.forward.reserve(forward_capacity);
  for (std::size_t i = 0; i + 1 < part.stream_offsets.size(); ++i) {
    auto doc = static_cast<DocIndex>(part.begin + i);
    std::size_t pos = part.stream_offsets[i], end = part.stream_offsets[i + 1];
    if (pos < end) put_varint(part.forward, get_varint(part.stream.data(), pos));
    touched.clear();
    terms.clear();
    while (pos < end) {
      std::uint32_t local = get_varint(part.stream.data(), pos);
      std::uint32_t term = part.to_global[local];
      terms.push_back(term);
      if (tf_count[term]++ == 0) touched.push_back(local);
    }
    put_varints(part.forward, terms);
    for (std::uint32_t local : touched) {
      std::uint32_t term = part.to_global[local];
      std::uint64_t slot = part.cursors[local]++;
      table.docs[slot] = doc;
      table.tfs[slot] = static_cast<TermFreq>(std::min<std::uint32_t>(tf_count[term], 0xFFFF));
      tf_count[term] = 0;
    }
    part.forward_offsets.push_back(part.forward.size());
  }
  part.stream.clear();
  part.stream.shrink_to_fit();
  part.cursors.clear();
  part.cursors.shrink_to_fit();
}

// Room for a part's forward index, with slack for term ids that code
// longer than the part's local ones; the first part gets room for every
// part's, so the others are appended behind it in place (capacity never
// touched costs no memory).
std::size_t forward_capacity(const std::vector<Part>& parts, std::size_t t) {
  std::size_t stream_bytes = parts[t].stream.size();
  if (t == 0)
    for (std::size_t other = 1; other < parts.size(); ++other) stream_bytes += parts[other].stream.size();
  return stream_bytes + stream_bytes / 4 + 64;
}

// The first part's bytes stay where write_part put them; the others are
// copied behind (a copy of every part faulted in a second array as large).
void gather_forward(std::vector<Part>& parts, BaseDocs& docs) {
  std::size_t doc_total = 0, byte_total = 0;
  for (const Part& part : parts) {
    doc_total += part.end - part.begin;
    byte_total += part.forward.size();
  }
  docs.forward_offsets.resize(doc_total + 1);
  std::vector<std::size_t> byte_start(parts.size(), 0);
  for (std::size_t t = 1; t < parts.size(); ++t) byte_start[t] = byte_start[t - 1] + parts[t - 1].forward.size();
  std::vector<std::uint64_t> first_offsets = std::move(parts[0].forward_offsets);
  docs.forward_bytes = std::move(parts[0].forward);
  docs.forward_bytes.resize(byte_total);
  docs.lengths.resize(doc_total);
  docs.headings.resize(doc_total);
  docs.title_signs.resize(doc_total);
  parallel_for(parts.size(), [&](std::size_t t) {
    Part& part = parts[t];
    const std::vector<std::uint64_t>& offsets = t == 0 ? first_offsets : part.forward_offsets;
    if (t > 0 && !part.forward.empty())
      std::memcpy(docs.forward_bytes.data() + byte_start[t], part.forward.data(), part.forward.size());
    const std::uint8_t* bytes = docs.forward_bytes.data() + byte_start[t];
    for (std::size_t i = 0; i + 1 < offsets.size(); ++i) {
      docs.forward_offsets[part.begin + i] = byte_start[t] + offsets[i];
      docs.lengths[part.begin + i] = part.lengths[i];
      docs.headings[part.begin + i] = part.headings[i];
      docs.title_signs[part.begin + i] =
          make_title_sign({bytes + offsets[i], static_cast<std::size_t>(offsets[i + 1] - offsets[i])},
                          part.context_words[i], part.headings[i]);
    }
    part.forward.clear();
    part.forward.shrink_to_fit();
    part.context_words = {};
  });
  docs.forward_offsets[doc_total] = byte_total;
}

void compute_bounds(PostingTable& table, const std::vector<float>& norms) {
  std::size_t terms = table.term_count();
  table.max_ratio.assign(terms, 0.0f);
  std::size_t threads = std::clamp<std::size_t>(table.docs.size() / 1'000'000 + 1, 1, build_threads());
  parallel_for(threads, [&](std::size_t t) {
    for (std::size_t term = terms * t / threads; term < terms * (t + 1) / threads; ++term) {
      float best = 0;
      for (std::uint64_t i = table.offsets[term]; i < table.offsets[term + 1]; ++i)
        best = std::max(best, bm25_ratio(table.tfs[i], norms[table.docs[i]]));
      table.max_ratio[term] = best;
    }
  });
  table.block_max = block_maxima(table.docs, table.tfs, norms);
}

// Marks the last occurrence of every id live (an id recurs when a document
// was replaced after the corpus was read): one flat table of document
// numbers, far cheaper than the map of ids, which is made beside the
// tokenising instead.
std::vector<std::uint8_t> live_ids(const std::vector<std::string>& ids) {
  constexpr std::uint32_t EMPTY = 0xFFFFFFFFu;
  struct Slot {
    std::uint32_t doc = EMPTY;
    std::uint32_t hash = 0;
  };
  std::size_t capacity = 16;
  while (capacity < ids.size() * 2) capacity *= 2;
  std::vector<Slot> slots(capacity);
  const std::size_t mask = capacity - 1;
  std::vector<std::uint8_t> live(ids.size(), 1);
  for (std::size_t doc = 0; doc < ids.size(); ++doc) {
    const std::uint64_t hash = WordTable::hash(ids[doc]);
    const auto low = static_cast<std::uint32_t>(hash);
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      Slot& slot = slots[i];
      if (slot.doc == EMPTY) {
        slot = Slot{static_cast<std::uint32_t>(doc), low};
        break;
      }
      if (slot.hash != low || ids[slot.doc] != ids[doc]) continue;
      live[slot.doc] = 0;
      slot.doc = static_cast<std::uint32_t>(doc);
      break;
    }
  }
  return live;
}

// Maps every term's text to its id.
void map_terms(Lexicon& lexicon) {
  lexicon.ids.reserve(lexicon.terms.size());
  for (std::size_t term = 0; term < lexicon.terms.size(); ++term)
    lexicon.ids.emplace(lexicon.terms[term], static_cast<TermId>(term));
}

// Maps every live id to its document.
void map_ids(const std::vector<std::string>& ids, const std::vector<std::uint8_t>& live,
             TextMap<DocIndex>& index_by_id) {
  index_by_id.reserve(ids.size());
  for (std::size_t doc = 0; doc < ids.size(); ++doc)
    if (live[doc]) index_by_id.emplace(ids[doc], static_cast<DocIndex>(doc));
}

}  // namespace

std::shared_ptr<Generation> build_generation(CorpusSnapshot corpus, const Generation* previous) {
  Columns columns = split_columns(corpus);
  auto docs = std::make_shared<BaseDocs>();
  std::vector<std::uint8_t> live = live_ids(columns.ids);

  std::vector<Part> parts = make_parts(columns);
  {
    // Nothing reads the id map until the generation is done: it is made on
    // its own thread while the parts are tokenised (joined on every path).
    std::exception_ptr map_failure;
    std::jthread mapper([&] {
      try {
        map_ids(columns.ids, live, docs->index_by_id);
      } catch (...) {
        map_failure = std::current_exception();
      }
    });
    parallel_for(parts.size(), [&](std::size_t t) { tokenise_part(parts[t], columns, live, previous); });
    mapper.join();
    if (map_failure) std::rethrow_exception(map_failure);
  }

  auto gen = std::make_shared<Generation>();
  std::vector<std::uint32_t> df;
  std::shared_ptr<Lexicon> lexicon = merge_lexicons(parts, df);
  gen->lexicon = lexicon;
  // The rest of the build reads terms by id only: the map from their texts
  // is made on its own thread meanwhile (joined on every path).
  std::exception_ptr lexicon_failure;
  std::jthread lexicon_mapper([&] {
    try {
      map_terms(*lexicon);
    } catch (...) {
      lexicon_failure = std::current_exception();
    }
  });
  auto table = std::make_shared<PostingTable>();
  place_postings(parts, df, *table);
  std::size_t term_count = df.size();
  std::vector<std::size_t> capacities(parts.size());
  for (std::size_t t = 0; t < parts.size(); ++t) capacities[t] = forward_capacity(parts, t);
  parallel_for(parts.size(), [&](std::size_t t) { write_part(parts[t], term_count, capacities[t], *table); });
  gather_forward(parts, *docs);
  parts.clear();

  std::size_t live_count = 0;
  double total_length = 0;
  for (std::size_t doc = 0; doc < live.size(); ++doc) {
    if (!live[doc]) continue;
    ++live_count;
    total_length += docs->lengths[doc];
  }
  gen->avg_doc_length = live_count > 0 ? total_length / static_cast<double>(live_count) : 0;
  gen->built_avg_doc_length = gen->avg_doc_length;
  docs->norms.resize(docs->lengths.size());
  for (std::size_t doc = 0; doc < docs->lengths.size(); ++doc)
    docs->norms[doc] = bm25_norm(docs->lengths[doc], gen->avg_doc_length);
  compute_bounds(*table, docs->norms);

  gen->indexed = true;
  gen->live = std::move(live);
  gen->live_count = live_count;
  gen->live_length = total_length;
  gen->built_doc_count = columns.ids.size();
  gen->doc_ids = StringColumn(std::make_shared<const std::vector<std::string>>(std::move(columns.ids)));
  gen->doc_titles = StringColumn(std::make_shared<const std::vector<std::string>>(std::move(columns.titles)));
  gen->doc_texts = StringColumn(std::make_shared<const std::vector<std::string>>(std::move(columns.texts)));
  gen->base_docs = std::move(docs);
  gen->postings = std::move(table);
  gen->df = PagedCounts(df);
  lexicon_mapper.join();
  if (lexicon_failure) std::rethrow_exception(lexicon_failure);
  return gen;
}

}  // namespace zirn::engine
