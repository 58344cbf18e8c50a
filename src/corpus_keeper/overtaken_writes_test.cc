// sources.json is written after the rows commit, so a later writer (this
// keeper or another process on the same data folder) can commit in
// between: the entry left for a source always says what the store says,
// and start-up sets right an entry a kill left pointing elsewhere.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "corpus_keeper/keeper_test_util.h"

namespace zirn {
namespace {

namespace fs = std::filesystem;
using testing_keeper::KeeperTest;
using testing_keeper::ingest_folder;
using testing_keeper::write_text;

class OvertakenWritesTest : public KeeperTest {
 protected:
  void SetUp() override {
    KeeperTest::SetUp();
    p1_ = dir_.path() / "p1";
    p2_ = dir_.path() / "p2";
    write_text(p1_ / "c.txt", "caracal ears");
    write_text(p2_ / "d.txt", "dugong grazes");
  }

  // The entry of `name` agrees with its origin (or both are gone); a
  // refresh since sets the entry's time of ingest alone.
  void expect_entry_as_stored(const std::string& name, bool refreshed_since = false) {
    const std::optional<Json> entry = keeper().source_entry(name);
    const std::string where = " FROM source_origins WHERE source_name = '" + name + "'";
    ASSERT_EQ(entry.has_value(), query_int("SELECT COUNT(*)" + where) == 1);
    if (!entry) return;
    EXPECT_EQ(entry->at("type"), query_text("SELECT source_type" + where));
    EXPECT_EQ(entry->at("path"), query_text("SELECT source_path" + where));
    if (!refreshed_since) EXPECT_EQ(entry->at("ingested_at"), query_text("SELECT ingested_at" + where));
  }

  std::string reopen() {
    keeper_.reset();
    ::testing::internal::CaptureStdout();
    open();
    return ::testing::internal::GetCapturedStdout();
  }

  fs::path p1_;
  fs::path p2_;
};

TEST_F(OvertakenWritesTest, AWriterOvertakenAfterItsCommitLeavesTheLaterOnesEntry) {
  enum class First { ingest_p1, remove, refresh };
  enum class Then { ingest_p2, remove };
  struct Case {
    const char* label;
    First first;
    Then then;
    bool then_in_same_keeper;
  };
  const Case cases[] = {
      {"ingest overtaken by another process's ingest", First::ingest_p1, Then::ingest_p2, false},
      {"ingest overtaken by its own keeper's ingest", First::ingest_p1, Then::ingest_p2, true},
      {"ingest overtaken by a removal", First::ingest_p1, Then::remove, false},
      {"removal overtaken by an ingest", First::remove, Then::ingest_p2, false},
      {"refresh overtaken by an ingest", First::refresh, Then::ingest_p2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    keeper().remove_all();
    if (c.first != First::ingest_p1) ingest_folder(keeper(), "proj", p1_);
    write_text(p1_ / (std::string(c.label) + ".txt"), "emu runs");
    CorpusKeeper other(data_dir().string());
    CorpusKeeper& later = c.then_in_same_keeper ? keeper() : other;
    bool fired = false;
    keeper()._set_committed_hook([&] {
      if (std::exchange(fired, true)) return;
      if (c.then == Then::ingest_p2) {
        ingest_folder(later, "proj", p2_);
      } else {
        later.remove_source("proj");
      }
    });
    switch (c.first) {
      case First::ingest_p1: ingest_folder(keeper(), "proj", p1_); break;
      case First::remove: keeper().remove_source("proj"); break;
      case First::refresh: keeper().refresh_source("proj"); break;
    }
    keeper()._set_committed_hook(nullptr);
    ASSERT_TRUE(fired);
    expect_entry_as_stored("proj");
    if (c.then == Then::ingest_p2) {
      // Refreshed where it is stored, in this process and the other.
      write_text(p2_ / "f.txt", "fossa climbs");
      EXPECT_EQ(keeper().refresh_source("proj").new_files, 1);
      EXPECT_EQ(other.source_entry("proj").value_or(Json::object()).value("path", Json()), p2_.string());
      fs::remove(p2_ / "f.txt");
    }
    const std::string printed = reopen();
    EXPECT_EQ(printed.find("type and path"), std::string::npos) << printed;
    expect_entry_as_stored("proj", c.then == Then::ingest_p2);
  }
}

// A kill between a later ingest's commit and its manifest write leaves the
// earlier entry: start-up gives it the origin's type and path, and the
// source is refreshed where its rows came from.
TEST_F(OvertakenWritesTest, StartUpPointsAnEntryWhereItsOriginSays) {
  struct Case {
    const char* label;
    const char* type;
    fs::path path;
    bool watched;
  };
  for (const Case& c : {Case{"another folder", "directory", p2_, true},
                        Case{"a file", "file", p2_ / "d.txt", false}}) {
    SCOPED_TRACE(c.label);
    keeper().remove_all();
    ingest_folder(keeper(), "proj", p1_);
    const std::string kept = testing_keeper::read_text(data_dir() / "sources.json");
    if (std::string(c.type) == "directory") {
      ingest_folder(keeper(), "proj", c.path);
    } else {
      keeper().add_chunks("proj", "file", c.path.string(), testing_keeper::paragraph_chunks(c.path.string(), "proj"));
    }
    write_text(data_dir() / "sources.json", kept);

    const std::string printed = reopen();
    EXPECT_NE(printed.find("Source entries set to the type and path stored with their rows: 'proj'"),
              std::string::npos)
        << printed;
    expect_entry_as_stored("proj");
    EXPECT_EQ(keeper().source_entry("proj")->at("watch"), c.watched);
    write_text(p2_ / "f.txt", "fossa climbs");
    write_text(p1_ / "g.txt", "gecko clings");
    const RefreshResult refreshed = keeper().refresh_source("proj");
    EXPECT_EQ(refreshed.new_files, c.watched ? 1 : 0);
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM chunks WHERE text LIKE '%gecko%'"), 0) << "read the stale entry's folder";
    fs::remove(p2_ / "f.txt");
    fs::remove(p1_ / "g.txt");
  }
}

}  // namespace
}  // namespace zirn
