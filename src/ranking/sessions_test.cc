/*
 * Tests SessionManager end to end: id issuing and adoption, recording of one exchange,
 * continuation detection, query widening, time-to-live cleanup, the registry cap and concurrent
 * use. Most tests use a fixture whose FakeClock is moved by hand, so idle times are exact numbers
 * of seconds. record_worked_example records kQuestion and kAnswer under "s1", and later tests read
 * their expected topic words and symbols off that one exchange. The final test runs on the default
 * clock and checks only that the registry stays within its cap.
 */
#include "ranking/sessions.h"

#include <gtest/gtest.h>

#include <thread>

namespace zirn {
namespace {

constexpr const char* kQuestion = "How does the Markdown parser split very long tables?";
constexpr const char* kAnswer =
    "Splitting happens in `split_rows()`, which TableWriter calls through RowBuffer; "
    "`split_rows()` again, and HtmlX.";

// A clock the test moves by hand.
struct FakeClock {
  // Starts well above zero, so created_at and last_used values are never zero in these tests.
  double now = 1000.0;
  SessionManager::Clock fn() {
    // The lambda captures this, so the FakeClock must outlive every manager built from fn().
    return [this] { return now; };
  }
};

class SessionsTest : public ::testing::Test {
 protected:
  FakeClock clock;
  // Declared after clock, so clock is constructed first and destroyed last, and the captured
  // pointer stays valid for the manager's whole life.
  SessionManager manager{3600, SessionManager::DEFAULT_MAX_SESSIONS, clock.fn()};

  void record_worked_example() {
    manager.get_or_create("s1");
    // The empty vector only fills the unused results parameter of update.
    manager.update("s1", kQuestion, std::vector<int>{}, kAnswer);
  }
};

TEST_F(SessionsTest, NewSessionsGetRandomIdsOrTheClientsId) {
  // A missing id and an empty id are both expected to get a fresh 12-character lower-case hex id.
  for (const std::optional<std::string_view> absent : {std::optional<std::string_view>{}, std::optional<std::string_view>{""}}) {
    const SessionLookup lookup = manager.get_or_create(absent);
    ASSERT_EQ(lookup.session_id.size(), 12u);
    EXPECT_EQ(lookup.session_id.find_first_not_of("0123456789abcdef"), std::string::npos);
    // A brand-new session has not been used since it was made, so both stamps carry the same clock
    // value.
    EXPECT_EQ(lookup.context.created_at, lookup.context.last_used);
  }
  const SessionLookup first = manager.get_or_create("abc");
  EXPECT_EQ(first.session_id, "abc");
  clock.now += 5;
  const SessionLookup again = manager.get_or_create("abc");
  EXPECT_EQ(again.context.created_at, first.context.created_at);
  // Asking for an existing id refreshes last_used to the current clock but keeps created_at.
  EXPECT_EQ(again.context.last_used, first.context.last_used + 5);
  // Two random sessions from the loop plus "abc".
  EXPECT_EQ(manager.size(), 3u);
}

TEST_F(SessionsTest, UpdateRecordsTheWorkedExample) {
  record_worked_example();
  const std::optional<SessionContext> context = manager.find("s1");
  ASSERT_TRUE(context);
  EXPECT_EQ(context->last_query, kQuestion);
  EXPECT_EQ(context->last_answer, kAnswer);
  // Words are split on whitespace and lower-cased, but punctuation stays attached, hence
  // "tables?".
  EXPECT_EQ(context->last_query_tokens, (std::set<std::string>{"how", "does", "the", "markdown", "parser", "split",
                                                                "very", "long", "tables?"}));
  // The expectation shows "How", "does" and "the" skipped, case kept as typed, and "tables?"
  // dropped by the cap of five.
  EXPECT_EQ(context->topic_tokens, (std::vector<std::string>{"Markdown", "parser", "split", "very", "long"}));
  // Symbols are kept in order of first appearance; the second `split_rows()` is not repeated, and
  // HtmlX is not taken.
  EXPECT_EQ(context->symbols, (std::vector<std::string>{"split_rows()", "TableWriter", "RowBuffer"}));
}

TEST_F(SessionsTest, ContinuationTests) {
  record_worked_example();
  const std::pair<const char*, bool> cases[] = {
      {"Tell me more", true},
      {"This was discontinued", true},
      {"  And the second point", true},
      {"and the", false},
      {"why is that", true},
      // The first word is read without the punctuation around it.
      {"why?", true},
      {"Why?", true},
      {"how?", true},
      {"why,", true},
      {"why... really?", true},
      {"(how) exactly", true},
      {"\u00BFwhy?!", true},
      {"\u201Cwhy\u201D", true},
      {"why? is that so bad", false},  // five words
      {"however?", false},
      {"why's", false},
      {"?", false},
      {"markdown parser tables", true},
      {"parser speed", false},
      {"how are the long tables split now", true},
      {"What about splitting cells?", true},
      {"completely unrelated question here", false},
  };
  // Each case is checked against the worked exchange in "s1"; the query is streamed on failure to
  // name the case.
  for (const auto& [query, want] : cases) EXPECT_EQ(manager.is_continuation(query, "s1"), want) << query;

  manager.get_or_create("fresh");
  // A session with no recorded question never counts a follow-up, nor does an id that was never
  // created.
  EXPECT_FALSE(manager.is_continuation("tell me more", "fresh"));
  EXPECT_FALSE(manager.is_continuation("tell me more", "unknown"));
}

TEST_F(SessionsTest, ExpandQueryAddsTopicsAndSymbols) {
  record_worked_example();
  EXPECT_EQ(manager.expand_query("s1", "What about splitting cells?"),
            "Markdown parser very long split_rows() TableWriter RowBuffer What about splitting cells?");
  EXPECT_EQ(manager.expand_query("s1", "  And the second point"),
            "Markdown parser split very long split_rows() TableWriter RowBuffer   And the second point");
  const std::string covered = "markdown parser split very long split_rows() tablewriter rowbuffer";
  // Matching against the query ignores case: a query holding every word in lower case comes back
  // unchanged.
  EXPECT_EQ(manager.expand_query("s1", covered), covered);
  EXPECT_EQ(manager.expand_query("nobody", "anything"), "anything");
}

TEST_F(SessionsTest, SymbolsAreCappedAndAnswersOptional) {
  manager.get_or_create("s");
  manager.update("s", "q", 0, "`a` `b` `a` FooBar `c` BazQux `d` `e`");
  EXPECT_EQ(manager.find("s")->symbols, (std::vector<std::string>{"a", "b", "FooBar", "c", "BazQux"}));
  // The first three symbols are a, b and FooBar; b is already in the query, so only a and FooBar
  // are prepended.
  EXPECT_EQ(manager.expand_query("s", "b"), "a FooBar b");  // only the first 3 symbols are offered
  manager.update("s", "q", 0, std::nullopt);
  // Recording without an answer clears both the symbols and last_answer from the previous
  // exchange.
  EXPECT_TRUE(manager.find("s")->symbols.empty());
  EXPECT_EQ(manager.find("s")->last_answer, "");
  manager.update("unknown", "q", 0, "a");
  EXPECT_FALSE(manager.find("unknown"));
}

TEST_F(SessionsTest, CleanupDropsOnlySessionsIdleLongerThanTheTtl) {
  manager.get_or_create("old");
  clock.now += 1;
  manager.get_or_create("exact");
  // At cleanup "old" has been idle 3601 s and "exact" exactly 3600 s; only idleness strictly past
  // the 3600 s ttl removes a session.
  clock.now += 3600;
  manager.cleanup();
  EXPECT_FALSE(manager.find("old"));
  EXPECT_TRUE(manager.find("exact"));
  // Asked for again, a removed session starts afresh under the same id.
  const SessionLookup again = manager.get_or_create("old");
  EXPECT_EQ(again.session_id, "old");
  EXPECT_TRUE(again.context.last_query.empty());
}

TEST_F(SessionsTest, BadClientIdsAreNotAdopted) {
  const std::string too_long(129, 'x');
  const std::string longest(128, 'y');
  EXPECT_NE(manager.get_or_create(too_long).session_id, too_long);
  EXPECT_EQ(manager.get_or_create(longest).session_id, longest);
  EXPECT_NE(manager.get_or_create("evil\nid").session_id, "evil\nid");
  EXPECT_NE(manager.get_or_create("caf\xc3\xa9").session_id, "caf\xc3\xa9");
  // A rejected id is not stored under its own name either.
  EXPECT_FALSE(manager.find(too_long));
}

TEST(Sessions, RegistryIsCappedLeastRecentlyUsedFirst) {
  FakeClock clock;
  SessionManager manager(3600, 3, clock.fn());
  for (const char* id : {"a", "b", "c"}) {
    clock.now += 1;
    manager.get_or_create(id);
  }
  clock.now += 1;
  manager.get_or_create("a");  // a is now the most recent
  // With a, b, c created at 1001..1003 and a refreshed at 1004, b is the least recently used when
  // d needs room.
  manager.get_or_create("d");  // evicts b
  EXPECT_EQ(manager.size(), 3u);
  EXPECT_FALSE(manager.find("b"));
  EXPECT_TRUE(manager.find("a"));
  EXPECT_TRUE(manager.find("c"));
}

TEST(Sessions, GetOrCreateCleansUpAtMostOnceAMinute) {
  FakeClock clock;
  SessionManager manager(10, SessionManager::DEFAULT_MAX_SESSIONS, clock.fn());
  manager.get_or_create("idle");
  clock.now += 30;
  // The first call at 1000 sets the sweep time, so at 1030 no sweep runs; at 1061 the gap is 61 s,
  // the sweep runs, and "idle" (61 s idle, ttl 10 s) goes while "other" is expected to remain.
  manager.get_or_create("other");  // idle for 30 s > 10 s, but the last sweep is too recent
  EXPECT_TRUE(manager.find("idle"));
  clock.now += 31;
  manager.get_or_create("other");
  EXPECT_FALSE(manager.find("idle"));
  EXPECT_TRUE(manager.find("other"));
}

TEST(Sessions, ConcurrentCallsKeepTheRegistryConsistent) {
  SessionManager manager(3600, 50);
  std::vector<std::thread> threads;
  for (int worker = 0; worker < 4; ++worker) {
    threads.emplace_back([&manager, worker] {
      for (int round = 0; round < 500; ++round) {
        // The four workers cycle over 80 distinct ids, more than the cap of 50, so eviction runs
        // while other threads read and write.
        const std::string id = "s" + std::to_string((worker * 7 + round) % 80);
        manager.get_or_create(id);
        manager.update(id, "how does it work", 0, "`x` FooBar");
        manager.is_continuation("tell me more", id);
        manager.expand_query(id, "why");
        if (round % 50 == 0) manager.cleanup();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_LE(manager.size(), 50u);
}

}  // namespace
}  // namespace zirn
