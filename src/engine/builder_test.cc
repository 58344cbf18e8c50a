// A build that copies unchanged documents' tokens from the previous
// generation must equal a build from scratch.

#include "engine/builder.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "engine/incremental.h"
#include "engine/stage_hooks.h"
#include "support/cpu_affinity.h"

namespace zirn::engine {
namespace {

// Calling this twice gives equal corpora, which the reuse test relies on. Every fifth document
// gets a title, and the text varies with i modulo 37 and 3, so terms differ in document frequency.
// The text also holds a non-ASCII character.
CorpusSnapshot base_corpus() {
  CorpusSnapshot corpus;
  for (int i = 0; i < 3000; ++i) {
    corpus.push_back({"d" + std::to_string(i), i % 5 == 0 ? "Running Notes" : "",
                      "The runners ran " + std::to_string(i % 37) + " laps; caf\u00e9 stop " +
                          std::to_string(i) + (i % 3 ? " with friends" : " alone, quickly")});
  }
  return corpus;
}

// ASSERT stops at the first mismatch, and streaming doc names the failing index. Heading words are
// compared only for live documents.
void expect_same(const Generation& reused, const Generation& fresh) {
  ASSERT_EQ(reused.doc_count(), fresh.doc_count());
  ASSERT_EQ(reused.term_count(), fresh.term_count());
  EXPECT_EQ(reused.postings->block_max, fresh.postings->block_max);
  for (TermId term = 0; term < fresh.term_count(); ++term) {
    ASSERT_EQ(reused.term_text(term), fresh.term_text(term));
    ASSERT_EQ(reused.df[term], fresh.df[term]);
  }
  for (DocIndex doc = 0; doc < fresh.doc_count(); ++doc) {
    ASSERT_EQ(reused.is_live(doc), fresh.is_live(doc));
    ASSERT_EQ(reused.doc_token_ids(doc, true), fresh.doc_token_ids(doc, true)) << doc;
    ASSERT_EQ(reused.title_token_ids(doc), fresh.title_token_ids(doc)) << doc;
    ASSERT_EQ(reused.doc_length(doc), fresh.doc_length(doc));
    if (fresh.is_live(doc)) {
      ASSERT_EQ(reused.heading_words(doc), fresh.heading_words(doc)) << doc;
    }
  }
}

// std::equal with both ends given also fails when the two posting lists differ in length, not only
// in content.
void expect_same_postings(const Generation& a, const Generation& b) {
  ASSERT_EQ(a.term_count(), b.term_count());
  for (TermId term = 0; term < a.term_count(); ++term) {
    const PostingSpan x = a.base_postings(term), y = b.base_postings(term);
    ASSERT_TRUE(std::equal(x.docs.begin(), x.docs.end(), y.docs.begin(), y.docs.end())) << a.term_text(term);
    ASSERT_TRUE(std::equal(x.tfs.begin(), x.tfs.end(), y.tfs.begin(), y.tfs.end())) << a.term_text(term);
    ASSERT_EQ(a.postings->max_ratio[term], b.postings->max_ratio[term]) << a.term_text(term);
  }
}

TEST(BuildThreads, ASplitCorpusBuildsTheSameGenerationAsOneThread) {
  // Long documents first, then short and empty ones, with duplicate ids
  // across the split: threads take runs of about equal bytes, not counts.
  CorpusSnapshot corpus;
  for (int i = 0; i < 4000; ++i) {
    std::string text;
    // Documents 0 to 399 get 300 words each; after that every seventh is empty (406 % 7 == 0) and
    // the rest get 6 words. Nearly all bytes therefore sit in the first tenth of the corpus.
    const int words = i < 400 ? 300 : i % 7 == 0 ? 0 : 6;
    for (int w = 0; w < words; ++w)
      text += "w" + std::to_string((i * 31 + w * 17) % 997) + (w == i % 11 ? "\n" : w % 3 ? " " : " running ");
    // Ids wrap at 3500, so d0 to d499 occur twice, the second time at indices 3500 to 3999. Every
    // ninth document has one of 13 titles.
    corpus.push_back({"d" + std::to_string(i % 3500), i % 9 == 0 ? "Title " + std::to_string(i % 13) : "", text});
  }
  std::shared_ptr<const Generation> one, many;
  // If the single-CPU run reports failure, the test is skipped. The four-CPU run must succeed.
  if (!testing::run_on_cpus(1, [&] { one = build_generation(corpus); })) GTEST_SKIP() << "affinity unavailable";
  ASSERT_TRUE(testing::run_on_cpus(4, [&] { many = build_generation(corpus); }));
  expect_same(*many, *one);
  expect_same_postings(*many, *one);
  EXPECT_EQ(many->avg_doc_length, one->avg_doc_length);
  // A recurring id lives at its last place only.
  std::map<std::string, DocIndex> last;
  // Later assignments overwrite earlier ones, so each id maps to its last position.
  for (std::size_t doc = 0; doc < corpus.size(); ++doc) last[corpus[doc].doc_id] = static_cast<DocIndex>(doc);
  // 3500 distinct ids, so the 500 earlier copies must not count as live.
  EXPECT_EQ(many->N(), last.size());
  for (const auto& [id, doc] : last) {
    EXPECT_EQ(many->doc_index(id), doc) << id;
    EXPECT_EQ(one->doc_index(id), doc) << id;
  }
  // Ids never exceed d3499, so d3600 was never in the corpus.
  EXPECT_FALSE(many->doc_index("d3600").has_value());
}

TEST(BuildReuse, CopiedTokensGiveTheSameGenerationAsAFreshBuild) {
  std::shared_ptr<const Generation> previous = build_generation(base_corpus());
  // The previous state also holds added, replaced and removed documents.
  StageRegistry none;
  // The empty registry means no stage states are derived for these changes.
  previous = with_document(*previous, "added", "an added document about laps", "", none);
  previous = with_document(*previous, "d7", "d7 replaced after the build", "", none);
  previous = without_document(*previous, "d8");

  CorpusSnapshot next = base_corpus();
  next[1].text = "changed text with new words: zeppelin";  // changed text
  next[2].title = "A new title";                           // changed title
  next[7].text = "d7 replaced after the build";            // matches the added replacement
  next.push_back({"added", "", "an added document about laps"});
  // d5 now also occurs at the end, so index 5 must become a tombstone in both builds.
  next.push_back({"d5", "", "a duplicate id: the later copy is live"});
  // Swapping positions means reused tokens must be found by id, not by index.
  std::swap(next[10], next[20]);  // order changes

  // The copy is taken first because next is moved into the first build.
  CorpusSnapshot copy = next;
  std::shared_ptr<const Generation> reused = build_generation(std::move(next), previous.get());
  std::shared_ptr<const Generation> fresh = build_generation(std::move(copy));
  expect_same(*reused, *fresh);
}

}  // namespace
}  // namespace zirn::engine
