// Agent memories: identity, supersession, recall, expiry, listing, deletion.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/clock.h"
#include "corpus_keeper/keeper_test_util.h"
#include "support/wall_clock.h"

namespace zirn {
namespace {

using testing_keeper::KeeperTest;
using testing_keeper::retrievable;
using testing_keeper::wait_until;
using Tags = std::vector<std::string>;

// Builds distinct space-separated words, one per number in [from, to]. words(1, 13) has 13 words,
// so overlaps between ranges are easy to count.
std::string words(int from, int to) {
  std::string text;
  for (int i = from; i <= to; ++i) text += "zq" + std::to_string(100 + i) + " ";
  return text;
}

TEST_F(KeeperTest, MemoryIdIgnoresCaseAndSpacingAndStoringAgainReplaces) {
  // Case and whitespace don't change the id, so the second store below replaces the first row.
  EXPECT_EQ(CorpusKeeper::memory_id_of("Hello   World"), CorpusKeeper::memory_id_of(" hello world "));
  std::string id = keeper().store_memory("Quolls are  Nocturnal");
  // Recalled once so that the re-store can be seen to reset the recall count to 0.
  keeper().recall_memories("quolls nocturnal");
  std::string again = keeper().store_memory("quolls are nocturnal", Tags{"zoo"}, std::string("s1"), std::string("user"));
  EXPECT_EQ(id, again);
  std::optional<MemoryRecord> record = keeper().get_memory(id);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->text, "quolls are nocturnal");
  EXPECT_EQ(record->tags, Tags{"zoo"});
  EXPECT_EQ(record->recall_count, 0);
  EXPECT_EQ(record->source, "user");
  // Re-storing replaced the mirror chunk instead of adding a second one.
  EXPECT_EQ(keeper().total_chunks(), 1);
  EXPECT_EQ(query_text("SELECT title FROM chunks"), "Memory: quolls are nocturnal");
  // An id that was never stored reads as absent.
  EXPECT_FALSE(keeper().get_memory("0000000000000000"));
}

TEST_F(KeeperTest, MirrorChunkTitleIsCutAtSixtyCharacters) {
  std::string text(100, 'x');
  // The first two one-byte characters become one two-byte é, so 60 code points span 61 bytes.
  text.replace(0, 2, "\xC3\xA9");  // one two-byte character first
  keeper().store_memory(text);
  EXPECT_EQ(query_text("SELECT title FROM chunks"), "Memory: " + text.substr(0, 61));
}

TEST_F(KeeperTest, SupersessionNeedsASharedTagAndEnoughOverlap) {
  std::string old_memory = keeper().store_memory(words(1, 13), Tags{"project"});
  // Overlaps the baseline heavily but shares no tag, so it supersedes nothing.
  std::string other = keeper().store_memory(words(1, 13) + "zq999", Tags{"elsewhere"});
  // Words 8–20 against the baseline's 1–13 score 6/20 = 0.30, which is short of the 0.35
  // threshold.
  std::string below = keeper().store_memory(words(8, 20), Tags{"project"});  // 6 of 20
  EXPECT_FALSE(keeper().get_memory(below)->supersedes);
  // Removed because words(7, 20) would match it better (13 of 14) than the baseline and supersede
  // it instead.
  keeper().delete_memory(below);
  // Only one of its two tags needs to match the baseline's.
  std::string at = keeper().store_memory(words(7, 20), Tags{"project", "x"});  // 7 of 20 = 0.35
  EXPECT_EQ(keeper().get_memory(at)->supersedes, old_memory);
  std::optional<MemoryRecord> superseded = keeper().get_memory(old_memory);
  EXPECT_EQ(superseded->superseded_by, at);
  // Superseding moves the old row's updated_at away from its created_at.
  EXPECT_NE(superseded->updated_at, superseded->created_at);
  EXPECT_FALSE(keeper().get_memory(other)->superseded_by);
  // Shares 13 of 14 words, but a memory stored without tags never supersedes.
  EXPECT_FALSE(keeper().get_memory(keeper().store_memory(words(1, 13) + "zq998"))->supersedes);  // no tags
}

TEST_F(KeeperTest, RecallFiltersAndCounts) {
  std::string tagged = keeper().store_memory("koalas sleep twenty hours", Tags{"sleep"}, std::string("s1"));
  std::string plain = keeper().store_memory("koalas eat eucalyptus leaves");
  std::vector<MemoryHit> first = keeper().recall_memories("koalas");
  ASSERT_EQ(first.size(), 2u);
  // Each recall that returns a memory adds one to its count.
  EXPECT_EQ(first[0].record.recall_count, 1);
  EXPECT_EQ(keeper().recall_memories("koalas sleep", 10, Tags{"sleep"}).size(), 1u);
  EXPECT_EQ(keeper().recall_memories("koalas", 10, std::nullopt, std::string("s1")).size(), 1u);
  EXPECT_EQ(keeper().recall_memories("koalas", 1).size(), 1u);
  // A limit of 0 returns at once and counts nothing.
  EXPECT_TRUE(keeper().recall_memories("koalas", 0).empty());
  std::optional<MemoryRecord> row = keeper().get_memory(tagged);
  // The tagged memory came back from each of the four recalls above with a positive limit, so its
  // count is 4.
  EXPECT_EQ(row->recall_count, 4);
  EXPECT_TRUE(row->last_recalled);
  Json hit = first[0].to_json();
  // The JSON form of a hit leaves out last_recalled and carries the score.
  EXPECT_FALSE(hit.contains("last_recalled"));
  EXPECT_TRUE(hit.contains("score"));
}

TEST_F(KeeperTest, SupersededMemoriesRecallOnlyWhenAsked) {
  std::string old_memory = keeper().store_memory(words(1, 10), Tags{"t"});
  // Shares 10 of 11 words and the tag t with the first memory, so it supersedes that memory.
  keeper().store_memory(words(1, 11), Tags{"t"});
  std::string query = words(1, 3);
  // By default, recall hides the superseded memory.
  for (const MemoryHit& hit : keeper().recall_memories(query)) EXPECT_NE(hit.record.memory_id, old_memory);
  bool found = false;
  for (const MemoryHit& hit : keeper().recall_memories(query, 10, std::nullopt, std::nullopt, true))
    found = found || hit.record.memory_id == old_memory;
  EXPECT_TRUE(found);
}

TEST_F(KeeperTest, ExpiryIsParsedStoredInUtcAndHonoured) {
  struct Case { const char* given; const char* stored; };
  // Each expiry is stored in UTC with an explicit +00:00 offset. A bare date reads as midnight
  // UTC, a +02:00 time moves back two hours, and fractional seconds keep six digits.
  for (Case c : {Case{"2030-01-01", "2030-01-01T00:00:00+00:00"},
                 Case{"2030-01-01T02:00:00+02:00", "2030-01-01T00:00:00+00:00"},
                 Case{"2030-06-01T12:00:00.5Z", "2030-06-01T12:00:00.500000+00:00"}}) {
    std::string id = keeper().store_memory(std::string("expiring note ") + c.given, std::nullopt, std::nullopt,
                                           std::string("agent"), std::string(c.given));
    EXPECT_EQ(keeper().get_memory(id)->expires_at, c.stored) << c.given;
  }
  EXPECT_THROW(keeper().store_memory("bad expiry", std::nullopt, std::nullopt, std::string("agent"),
                                     std::string("next tuesday")),
               std::invalid_argument);
  // The rejected store left no row behind.
  EXPECT_FALSE(keeper().get_memory(CorpusKeeper::memory_id_of("bad expiry")));

  std::string expired = keeper().store_memory("bandicoot expired fact", std::nullopt, std::nullopt,
                                              std::string("agent"), std::string("2000-01-01"));
  std::string live = keeper().store_memory("bandicoot live fact");
  // Listing hides an expired memory even before a sweep, though the index still returns it.
  for (const MemoryListItem& item : keeper().list_memories()) EXPECT_NE(item.memory_id, expired);
  EXPECT_TRUE(retrievable("bandicoot", expired));  // until a sweep
  std::string gone_later = keeper().store_memory("bandicoot bygone fact", std::nullopt, std::nullopt,
                                                 std::string("agent"), std::string("2001-01-01"));
  std::int64_t before = keeper().total_chunks();
  // The sweep removes both expired memories, and a second sweep finds none.
  EXPECT_EQ(keeper().cleanup_expired_memories(), 2);
  EXPECT_EQ(keeper().cleanup_expired_memories(), 0);
  // The memories' mirror chunks are deleted with them.
  EXPECT_EQ(keeper().total_chunks(), before - 2);
  EXPECT_FALSE(retrievable("bandicoot", expired));
  EXPECT_FALSE(keeper().get_memory(gone_later));

  // A recall sweeps first: an expired memory is neither recalled nor kept.
  std::string stale = keeper().store_memory("bandicoot stale fact", std::nullopt, std::nullopt,
                                            std::string("agent"), std::string("2002-01-01"));
  // stale expired in 2002, so the sweep this recall runs first drops it, and only the live memory
  // matches.
  std::vector<MemoryHit> hits = keeper().recall_memories("bandicoot fact");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].record.memory_id, live);
  EXPECT_FALSE(keeper().get_memory(stale));
  EXPECT_FALSE(retrievable("bandicoot", stale));
}

TEST_F(KeeperTest, DeletedMemoryLeavesTheIndex) {
  std::string id = keeper().store_memory("the numbat eats termites");
  EXPECT_TRUE(retrievable("numbat", id));
  EXPECT_TRUE(keeper().delete_memory(id));
  // A second delete of the same id finds nothing and reports false.
  EXPECT_FALSE(keeper().delete_memory(id));
  EXPECT_FALSE(retrievable("numbat", id));
  EXPECT_EQ(keeper().total_chunks(), 0);
  EXPECT_TRUE(keeper().recall_memories("numbat").empty());
}

TEST_F(KeeperTest, DeletingAnIdThatIsNoMemoryLeavesItsDocumentIndexed) {
  keeper().add_chunks("s", "file", "/s", {testing_keeper::chunk("s:0", "the quokka smiles")});
  std::string memory = keeper().store_memory("the quokka hops");
  for (const std::string& id : {std::string("s:0"), std::string("no-such-id")}) {
    // Neither a document's id nor an unknown id names a memory, so nothing is deleted.
    EXPECT_FALSE(keeper().delete_memory(id)) << id;
  }
  EXPECT_TRUE(retrievable("quokka", "s:0"));
  EXPECT_TRUE(retrievable("quokka", memory));
  EXPECT_EQ(keeper().total_chunks(), 2);
  // The document is still there after a full rebuild.
  keeper().rebuild_index();
  EXPECT_TRUE(retrievable("quokka", "s:0"));
}

TEST_F(KeeperTest, WatcherPollSweepsExpiredMemoriesOutOfTheIndex) {
  std::string expired = keeper().store_memory("the potoroo digs truffles", std::nullopt, std::nullopt,
                                              std::string("agent"), std::string("2000-01-01"));
  std::string live = keeper().store_memory("the potoroo sleeps");
  ASSERT_TRUE(retrievable("potoroo", expired));
  ::testing::internal::CaptureStdout();
  // Polls every 0.05 seconds, and a poll runs the expiry sweep.
  keeper().start_watcher(0.05);
  bool swept = wait_until([&] { return !retrievable("potoroo", expired); });
  keeper().stop_watcher();
  std::string output = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(swept);
  EXPECT_FALSE(keeper().get_memory(expired));
  EXPECT_TRUE(retrievable("potoroo", live));
  EXPECT_NE(output.find("  Expired memories removed: 1\n"), std::string::npos) << output;
}

TEST_F(KeeperTest, ListingIsNewestFirstAndTagFilterRunsBeforeTheLimit) {
  keeper().store_memory("older tagged note", Tags{"keep"}, std::string("s1"));
  keeper().store_memory("newer untagged note", std::nullopt, std::string("s2"));
  // Tags match case-sensitively, so "Keep" is not "keep".
  keeper().store_memory("newest other tag", Tags{"Keep"});
  std::vector<MemoryListItem> all = keeper().list_memories();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].text, "newest other tag");
  // The tag filter runs before the limit of 1, so the older tagged note comes back although newer
  // notes exist.
  std::vector<MemoryListItem> tagged = keeper().list_memories(std::nullopt, Tags{"keep"}, 1);
  ASSERT_EQ(tagged.size(), 1u);
  EXPECT_EQ(tagged[0].text, "older tagged note");
  EXPECT_EQ(keeper().list_memories(std::string("s2")).size(), 1u);
  // An empty session id and an empty tag list filter nothing.
  EXPECT_EQ(keeper().list_memories(std::string(""), Tags{}).size(), 3u);
  // With several tags, a memory matching any of them is listed.
  EXPECT_EQ(keeper().list_memories(std::nullopt, Tags{"keep", "Keep"}).size(), 2u);
  // memory_id is the first key, and dumps separates key and value with ": ".
  EXPECT_EQ(dumps(tagged[0].to_json()).substr(0, 14), R"({"memory_id": )");
}

// A build that blocks until released, to hold a whole-corpus index open.
struct BuildGate {
  std::mutex mutex;
  std::condition_variable changed;
  // Set by the build once it is blocked waiting.
  bool entered = false;
  // Set by the test to let the blocked build return.
  bool released = false;
  // Only the first build blocks; exchange(false) lets every later build pass straight through.
  std::atomic<bool> armed{true};
};

TEST_F(KeeperTest, MemoryStoredDuringARebuildStaysIndexed) {
  keeper().add_chunks("s", "file", "/s", {testing_keeper::chunk("s:0", "lyrebird mimicry")});
  auto gate = std::make_shared<BuildGate>();
  engine::RoutingStage routing;
  // The first whole-index build blocks here until released, which keeps a rebuild in progress
  // while the test stores.
  routing.build = [gate](const engine::Generation&) -> std::shared_ptr<const engine::StageState> {
    if (!gate->armed.exchange(false)) return nullptr;
    std::unique_lock lock(gate->mutex);
    gate->entered = true;
    gate->changed.notify_all();
    gate->changed.wait(lock, [&] { return gate->released; });
    return nullptr;
  };
  engine::register_stage(routing);
  // The rebuild runs on its own thread so the test can store a memory while the rebuild is
  // blocked.
  std::thread rebuild([&] { keeper().rebuild_index(); });
  {
    std::unique_lock lock(gate->mutex);
    // Waits up to the standard event timeout for the build to block.
    ASSERT_TRUE(gate->changed.wait_for(lock, std::chrono::duration<double>(testing::EVENT_WAIT_SECONDS), [&] { return gate->entered; }));
  }
  EXPECT_TRUE(keeper().indexing());
  // Stored while the rebuild is in progress, and the memory must still be indexed once the rebuild
  // finishes.
  std::string id = keeper().store_memory("the lyrebird copies chainsaws");
  {
    std::lock_guard lock(gate->mutex);
    gate->released = true;
  }
  gate->changed.notify_all();
  rebuild.join();
  EXPECT_TRUE(retrievable("chainsaws", id));
  EXPECT_TRUE(retrievable("mimicry", "s:0"));
}

// The sweep before a search runs once the earliest expiry has passed, and
// only then: before it and after it (the next expiry far off) it is a
// check of a kept time.
TEST_F(KeeperTest, DueSweepRunsWhenTheEarliestExpiryPasses) {
  // Shifts the wall clock so the test can pass an expiry without waiting.
  testing::WallClockShift clock;
  const double expires = now_epoch_seconds() + 60;
  const std::string soon = keeper().store_memory("the numbat eats termites", std::nullopt, std::nullopt,
                                                 std::string("agent"), iso_from_epoch(expires));
  const std::string later = keeper().store_memory("the numbat is striped", std::nullopt, std::nullopt,
                                                  std::string("agent"), iso_from_epoch(expires + 3600));
  // Nothing has expired yet, so the sweep is skipped.
  EXPECT_FALSE(keeper().sweep_due_memories());
  ASSERT_TRUE(retrievable("numbat", soon));
  // Moves the clock past the first expiry but not the second.
  clock.advance(61);
  EXPECT_TRUE(keeper().sweep_due_memories());
  EXPECT_FALSE(retrievable("numbat", soon));
  EXPECT_FALSE(keeper().get_memory(soon));
  EXPECT_TRUE(retrievable("numbat", later));
  // The remaining expiry is an hour off, so the sweep is skipped again.
  EXPECT_FALSE(keeper().sweep_due_memories());
}

}  // namespace
}  // namespace zirn
