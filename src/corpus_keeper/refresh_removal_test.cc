// A refresh that reads its files while the source is removed (by this
// keeper, or by another on the same data folder, as the server and the tool
// bridge are): whatever it read is written nowhere, and nothing brings the
// source back at the next start.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "corpus_keeper/keeper_test_util.h"
#include "ingest/dir_walk.h"

namespace zirn {
namespace {

namespace fs = std::filesystem;
using testing_keeper::KeeperTest;
using testing_keeper::paragraph_chunks;
using testing_keeper::write_text;

// A chunker that stops at `held` until released, so the test can act while
// a refresh is between its reads and its writes.
class HeldChunker {
 public:
  explicit HeldChunker(std::string held) : held_(std::move(held)) {}
  ChunkFileFn fn() {
    return [this](const std::string& path, const std::string& source_name) {
      if (path == held_) {
        reached_.set_value();
        release_.get_future().wait();
      }
      return paragraph_chunks(path, source_name);
    };
  }
  void wait_until_held() { reached_.get_future().wait(); }
  void release() { release_.set_value(); }

 private:
  std::string held_;
  std::promise<void> reached_;
  std::promise<void> release_;
};

class RefreshRemovalTest : public KeeperTest {
 protected:
  void TearDown() override {
    other_.reset();
    KeeperTest::TearDown();
  }
  void ingest(const std::string& name, const fs::path& folder, CorpusKeeper& into) {
    testing_keeper::ingest_folder(into, name, folder);
  }
  std::unique_ptr<CorpusKeeper> other_;
};

TEST_F(RefreshRemovalTest, ARefreshWritesNothingForASourceRemovedWhileItRead) {
  enum class Meanwhile { removed, all_removed, name_holds_another_folder };
  struct Case {
    const char* label;
    bool refresh_in_other_keeper;  // as another process on the same folder
    Meanwhile meanwhile;
  };
  const Case cases[] = {
      {"same keeper", false, Meanwhile::removed},
      {"other keeper refreshes", true, Meanwhile::removed},
      {"every source removed", true, Meanwhile::all_removed},
      {"name taken by another folder meanwhile", false, Meanwhile::name_holds_another_folder},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    other_.reset();
    keeper().remove_all();
    const fs::path docs = dir_.path() / c.label / "docs";
    const fs::path elsewhere = dir_.path() / c.label / "elsewhere";
    write_text(docs / "a.txt", "heron wading");
    write_text(elsewhere / "e.txt", "egret standing");
    ingest("docs", docs, keeper());
    write_text(docs / "b.txt", "bittern booming");

    if (c.refresh_in_other_keeper) other_ = std::make_unique<CorpusKeeper>(data_dir().string());
    CorpusKeeper& refresher = c.refresh_in_other_keeper ? *other_ : keeper();
    HeldChunker chunker((docs / "b.txt").string());
    refresher.set_chunk_file(chunker.fn());
    std::future<RefreshResult> refreshed = std::async(std::launch::async, [&] { return refresher.refresh_source("docs"); });
    chunker.wait_until_held();
    if (c.meanwhile == Meanwhile::all_removed) {
      keeper().remove_all();
    } else {
      keeper().remove_source("docs");
    }
    if (c.meanwhile == Meanwhile::name_holds_another_folder) ingest("docs", elsewhere, keeper());
    chunker.release();
    // Answered as a refresh of a source that isn't there, not as one done.
    try {
      refreshed.get();
      ADD_FAILURE() << "the refresh said it was done";
    } catch (const CorpusKeeper::RefreshOvertaken& overtaken) {
      EXPECT_EQ(overtaken.removed(), c.meanwhile != Meanwhile::name_holds_another_folder);
      if (overtaken.removed()) {
        EXPECT_STREQ(overtaken.what(), "Source not found: docs");
      }
    }
    refresher.set_chunk_file(paragraph_chunks);

    const std::string own_files = "SELECT COUNT(*) FROM chunks WHERE source_file LIKE '" + docs.string() + "/%'";
    EXPECT_EQ(query_int(own_files), 0);
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM source_files WHERE source_file LIKE '" + docs.string() + "/%'"), 0);
    other_.reset();
    keeper_.reset();
    open();
    if (c.meanwhile == Meanwhile::name_holds_another_folder) {
      EXPECT_EQ(keeper().source_entry("docs")->at("path"), elsewhere.string());
      EXPECT_EQ(keeper().source_entry("docs")->at("chunks"), 1);
    } else {
      EXPECT_FALSE(keeper().source_entry("docs").has_value());
      EXPECT_THROW(keeper().refresh_source("docs"), CorpusKeeper::RefreshOvertaken);
    }
    EXPECT_EQ(query_int(own_files), 0);
    EXPECT_EQ(keeper().total_chunks(), query_int("SELECT COUNT(*) FROM chunks"));
  }
}

// Sources whose origin was never recorded are still refreshed once the
// keeper has opened them: those listed only in the manifest (an older build
// kept no origins), whatever their name (one longer than new names may be,
// stored when that was allowed), and those restored from their rows after
// a crash.
TEST_F(RefreshRemovalTest, SourcesWithoutARecordedOriginAreStillRefreshed) {
  struct Case {
    const char* label;
    bool entry_lost;  // sources.json lost it too
    std::string name;
  };
  const std::string long_name(MAX_SOURCE_NAME_CHARS + 44, 'n');
  for (const Case& c : {Case{"listed in the manifest", false, "docs"}, Case{"restored from its rows", true, "docs"},
                        Case{"named longer than new names may be", false, long_name}}) {
    SCOPED_TRACE(c.label);
    keeper().remove_all();
    const fs::path docs = dir_.path() / c.label;
    write_text(docs / "a.txt", "curlew calling");
    write_text(docs / "c.txt", "plover running");  // two files: restored as a folder
    ingest("docs", docs, keeper());
    keeper().run_write([&](Database& db) {
      db.exec("DELETE FROM source_origins");
      for (const char* table : {"chunks", "source_files"})
        db.prepare(std::string("UPDATE ") + table + " SET source_name = ? WHERE source_name = 'docs'")
            .bind(1, c.name)
            .run();
    });
    std::optional<Json> entries = parse_json(testing_keeper::read_text(data_dir() / "sources.json"));
    const Json entry = entries->at("docs");
    entries->erase("docs");
    if (!c.entry_lost) (*entries)[c.name] = entry;
    write_text(data_dir() / "sources.json", dumps(*entries));
    open();
    ASSERT_TRUE(keeper().source_entry(c.name).has_value());
    write_text(docs / "b.txt", "godwit feeding");
    const RefreshResult result = keeper().refresh_source(c.name);
    EXPECT_EQ(result.new_files, 1);
    EXPECT_EQ(result.chunks_added, 1);
    EXPECT_EQ(keeper().source_entry(c.name)->at("chunks"), 3);
  }
}

}  // namespace
}  // namespace zirn
