// A build that copies unchanged documents' tokens from the previous
// generation must equal a build from scratch.

#include "engine/builder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/incremental.h"
#include "engine/stage_hooks.h"

namespace zirn::engine {
namespace {

CorpusSnapshot base_corpus() {
  CorpusSnapshot corpus;
  for (int i = 0; i < 3000; ++i) {
    corpus.push_back({"d" + std::to_string(i), i % 5 == 0 ? "Running Notes" : "",
                      "The runners ran " + std::to_string(i % 37) + " laps; caf\u00e9 stop " +
                          std::to_string(i) + (i % 3 ? " with friends" : " alone, quickly")});
  }
  return corpus;
}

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
  }
}

TEST(BuildReuse, CopiedTokensGiveTheSameGenerationAsAFreshBuild) {
  std::shared_ptr<const Generation> previous = build_generation(base_corpus());
  // The previous state also holds added, replaced and removed documents.
  StageRegistry none;
  previous = with_document(*previous, "added", "an added document about laps", "", none);
  previous = with_document(*previous, "d7", "d7 replaced after the build", "", none);
  previous = without_document(*previous, "d8");

  CorpusSnapshot next = base_corpus();
  next[1].text = "changed text with new words: zeppelin";  // changed text
  next[2].title = "A new title";                           // changed title
  next[7].text = "d7 replaced after the build";            // matches the added replacement
  next.push_back({"added", "", "an added document about laps"});
  next.push_back({"d5", "", "a duplicate id: the later copy is live"});
  std::swap(next[10], next[20]);  // order changes

  CorpusSnapshot copy = next;
  std::shared_ptr<const Generation> reused = build_generation(std::move(next), previous.get());
  std::shared_ptr<const Generation> fresh = build_generation(std::move(copy));
  expect_same(*reused, *fresh);
}

}  // namespace
}  // namespace zirn::engine
