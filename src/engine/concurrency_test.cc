// Readers during builds and changes: every read sees one whole generation,
// and changes made while a build runs survive it. Meant to run under
// ThreadSanitizer too (-DZIRN_TSAN=ON).

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "engine/generation.h"
#include "engine/stage_hooks.h"

namespace zirn::engine {
namespace {

// Every document holds word in both title and text, so the word's document frequency equals the
// number of live documents that still carry it.
CorpusSnapshot corpus(int docs, const std::string& word) {
  CorpusSnapshot out;
  for (int i = 0; i < docs; ++i)
    out.push_back({"d" + std::to_string(i), "title " + word, word + " shared text number " + std::to_string(i)});
  return out;
}

// A wave builder that holds the next build open until released; later
// builds pass straight through.
struct BuildGate {
  // exchange(false) in the stage lets exactly one build block per arming. in_build tells the test
  // thread that a build is inside the stage, and release lets it finish.
  std::atomic<bool> armed{false}, in_build{false}, release{false};
  void install() {
    register_stage(WaveStage{[this](const Generation&) -> std::shared_ptr<const StageState> {
                               if (!armed.exchange(false)) return nullptr;
                               in_build = true;
                               while (!release.load()) std::this_thread::yield();
                               return nullptr;
                             },
                             nullptr, nullptr, nullptr, nullptr, nullptr, nullptr});
  }
  void wait_until_building() {
    while (!in_build.load()) std::this_thread::yield();
  }
};

class ConcurrencyTest : public ::testing::Test {
 protected:
  // Stages and the index are global, so each test starts with no stages and an empty index.
  void SetUp() override {
    clear_stages();
    reset_index();
  }
  void TearDown() override { reset_index(); }
};

TEST_F(ConcurrencyTest, ReadersSeeWholeGenerationsDuringBuilds) {
  index_corpus(corpus(300, "alpha"));
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        std::shared_ptr<const Generation> gen = current_generation();
        // A torn read would show columns of different sizes.
        if (gen->doc_ids.size() != gen->doc_texts.size() || gen->live.size() != gen->doc_ids.size()) ++bad;
        std::vector<RetrievalHit> hits = retrieve("shared text", 5, true);
        for (const RetrievalHit& hit : hits)
          if (hit.doc_id.empty() || !hit.signals) ++bad;
        keyword_search("alpha beta");
        get_doc_title("d1");
      }
    });
  }
  for (int round = 0; round < 6; ++round) {
    index_corpus(corpus(300 + round * 50, round % 2 ? "beta" : "alpha"));
    add_to_index("mem" + std::to_string(round), "memory shared text");
    remove_from_index("d3");
  }
  stop = true;
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST_F(ConcurrencyTest, ChangesDuringABuildAreReplayed) {
  BuildGate gate;
  gate.install();
  index_corpus(corpus(10, "alpha"));
  // Armed only after the first build, so just the second, threaded build blocks.
  gate.armed = true;
  std::thread builder([] { index_corpus(corpus(20, "gamma")); });
  // The add, remove and replace below happen while the build is held open, so they must be
  // replayed onto its result.
  gate.wait_until_building();
  add_to_index("during", "zebra crossing");
  remove_from_index("d5");
  add_to_index("d6", "rewritten text about walruses");
  gate.release = true;
  builder.join();
  // The registered stage captures gate by pointer, so it is removed before gate leaves scope.
  clear_stages();

  std::shared_ptr<const Generation> gen = current_generation();
  EXPECT_EQ(gen->N(), 20u);  // 20 built, d5 removed, "during" added, d6 replaced
  EXPECT_EQ(retrieve("zebra", 5).size(), 1u);
  EXPECT_EQ(retrieve("walruses", 5).size(), 1u);
  EXPECT_FALSE(gen->doc_index("d5").has_value());
  // 20 gamma documents, minus d5 (removed) and d6 (rewritten without gamma), give 18.
  EXPECT_EQ(gen->doc_freq(_tokenize("gamma")[0]), 18u);
}

TEST_F(ConcurrencyTest, ResetDuringABuildWins) {
  BuildGate gate;
  gate.install();
  gate.armed = true;
  std::thread builder([] { index_corpus(corpus(20, "gamma")); });
  gate.wait_until_building();
  // The held build started before this reset. Only the document added after the reset may survive,
  // so N is 1 and gamma finds nothing.
  reset_index();
  add_to_index("after", "kept after the reset");
  gate.release = true;
  builder.join();
  clear_stages();
  EXPECT_EQ(N(), 1u);
  EXPECT_TRUE(retrieve("gamma", 5).empty());
  EXPECT_EQ(retrieve("kept", 5).size(), 1u);
}

}  // namespace
}  // namespace zirn::engine
