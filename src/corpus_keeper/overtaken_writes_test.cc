// sources.json is written after the rows commit: a later writer (this
// keeper or another process on the same data folder) that comes in between
// waits for that write, so the entry left for a source always says what
// the store says; start-up sets right an entry a kill left pointing
// elsewhere.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "corpus_keeper/keeper_test_util.h"

namespace zirn {
namespace {

namespace fs = std::filesystem;
using testing_keeper::KeeperTest;
using testing_keeper::ingest_folder;
using testing_keeper::wait_until;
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

  // The manifest entry, the origin and the rows of `name` in each keeper
  // agree, and an opening finds nothing to set right.
  void expect_one_state(const std::string& name, CorpusKeeper& other) {
    expect_entry_as_stored(name);
    const std::string where = " WHERE source_name = '" + name + "'";
    const bool stored = query_int("SELECT COUNT(*) FROM source_origins" + where) == 1;
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM chunks" + where) > 0, stored);
    EXPECT_EQ(other.source_entry(name).has_value(), stored);
    const std::string printed = reopen();
    for (const char* mended : {"Restored", "Removed", "type and path"}) {
      EXPECT_EQ(printed.find(mended), std::string::npos) << printed;
    }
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

// A writer that comes while another is between its commit and its
// manifest write (in this keeper or another process's) waits for that
// write: whichever goes first, the entry left says what the store says.
TEST_F(OvertakenWritesTest, AWriterThatComesMidwayWaitsForTheOneInFlight) {
  enum class First { ingest_p1, remove, refresh };
  enum class Then { ingest_p2, remove };
  struct Case {
    const char* label;
    First first;
    Then then;
    bool then_in_same_keeper;
  };
  const Case cases[] = {
      {"ingest, then another process's ingest", First::ingest_p1, Then::ingest_p2, false},
      {"ingest, then its own keeper's ingest", First::ingest_p1, Then::ingest_p2, true},
      {"ingest, then another process's removal", First::ingest_p1, Then::remove, false},
      {"ingest, then its own keeper's removal", First::ingest_p1, Then::remove, true},
      {"removal, then another process's ingest", First::remove, Then::ingest_p2, false},
      {"refresh, then another process's ingest", First::refresh, Then::ingest_p2, false},
      {"refresh, then another process's removal", First::refresh, Then::remove, false},
  };
  std::atomic<bool> held_off{false};
  SourcesManifest::set_hold_wait_hook([&] { held_off = true; });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    keeper().remove_all();
    if (c.first != First::ingest_p1) ingest_folder(keeper(), "proj", p1_);
    write_text(p1_ / (std::string(c.label) + ".txt"), "emu runs");
    std::optional<CorpusKeeper> other(std::in_place, data_dir().string());
    CorpusKeeper& later = c.then_in_same_keeper ? keeper() : *other;
    std::optional<std::future<void>> then;
    held_off = false;
    keeper()._set_committed_hook([&] {
      if (then) return;
      then = std::async(std::launch::async, [&] {
        if (c.then == Then::ingest_p2) {
          ingest_folder(later, "proj", p2_);
        } else {
          later.remove_source("proj");
        }
      });
      // It is done (it did not wait) or waits for the manifest's hold.
      ASSERT_TRUE(wait_until(
          [&] { return held_off || then->wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 60));
    });
    switch (c.first) {
      case First::ingest_p1: ingest_folder(keeper(), "proj", p1_); break;
      case First::remove: keeper().remove_source("proj"); break;
      case First::refresh: keeper().refresh_source("proj"); break;
    }
    keeper()._set_committed_hook(nullptr);
    ASSERT_TRUE(then.has_value());
    then->get();
    EXPECT_TRUE(held_off) << "the later writer did not wait for the one in flight";
    const std::optional<Json> entry = keeper().source_entry("proj");
    if (c.then == Then::ingest_p2) {
      ASSERT_TRUE(entry.has_value());
      EXPECT_EQ(entry->at("path"), p2_.string());
    } else {
      EXPECT_FALSE(entry.has_value());
    }
    expect_one_state("proj", *other);
    other.reset();
    fs::remove(p1_ / (std::string(c.label) + ".txt"));
  }
  SourcesManifest::set_hold_wait_hook(nullptr);
}

// A removal reads whether the source is listed under the same hold as its
// commit: an ingest of the name by another process that commits and
// writes its entry after the removal looked, but before the removal's
// commit, can't leave an entry for rows the removal then took away.
TEST_F(OvertakenWritesTest, ARemovalDecidesOnTheListingItCommitsAgainst) {
  CorpusKeeper other(data_dir().string());
  sqlite3* removing = other.database().handle();
  std::atomic<bool> at_begin{false};
  sqlite3_busy_handler(
      removing,
      [](void* flag, int) {
        static_cast<std::atomic<bool>*>(flag)->store(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return 1;
      },
      &at_begin);
  std::atomic<bool> held_off{false};
  SourcesManifest::set_hold_wait_hook([&] { held_off = true; });
  // The store's write lock, taken once the ingest committed: the removal
  // that comes then waits at its BEGIN until the ingest is over.
  Database blocker(data_dir() / "corpus.db");
  std::optional<std::future<RemoveResult>> removal;
  keeper()._set_committed_hook([&] {
    if (removal) return;
    blocker.exec("BEGIN IMMEDIATE");
    removal = std::async(std::launch::async, [&] { return other.remove_source("proj"); });
    ASSERT_TRUE(wait_until(
        [&] { return at_begin || held_off || removal->wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
        60));
  });
  ingest_folder(keeper(), "proj", p1_);
  keeper()._set_committed_hook(nullptr);
  blocker.exec("ROLLBACK");
  ASSERT_TRUE(removal.has_value());
  const RemoveResult removed = removal->get();
  SourcesManifest::set_hold_wait_hook(nullptr);
  sqlite3_busy_timeout(removing, 5000);
  // It waited for the ingest's entry, and removed what the entry listed.
  EXPECT_EQ(removed.removed, 1);
  EXPECT_FALSE(keeper().source_entry("proj").has_value());
  expect_one_state("proj", other);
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
