/*
 * Tests AnswerForge::generate_comprehensive end to end with a scripted backend, driven by a Script
 * responder that tells phase 1, outline and section calls apart by their system prompts. Section
 * calls are told apart by the title quoted in the prompt's closing instruction, and a Collected
 * gate lets on_call hold a pool job until the caller has collected another section, so the test
 * decides the completion order. The tests cover the early returns and their modes, the outline's
 * section bound and heading clean-up, parallel and streamed writing, failure notes, cancellation
 * at each stage, and the statistics.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "llm/answer_forge.h"
#include "llm/forge_test_util.h"
#include "llm/forge_vocabulary.h"

namespace zirn {
namespace {

using testing::results;
using testing::ScriptedCall;
using testing::ScriptedForge;
using testing::ScriptedReply;
using testing::words;
using Titles = std::vector<std::string>;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The three kinds of model call a comprehensive run makes.
enum class CallKind { phase1, outline, section };

// Relies on the fixed openings of the outline system prompt and of kSectionRules; any other system
// prompt is taken as phase 1.
CallKind kind_of(const ScriptedCall& call) {
  if (contains(call.system, "You are organizing research notes")) return CallKind::outline;
  if (contains(call.system, "You are writing ONE SECTION")) return CallKind::section;
  return CallKind::phase1;
}

std::string section_title(const ScriptedCall& call) {
  const std::string start = "Write ONLY the \"";
  // Takes the text between the last "Write ONLY the \"" and the next "\" section now", that is,
  // the title of the section being written; rfind picks the closing instruction over any earlier
  // copy of those words.
  const std::size_t from = call.prompt.rfind(start) + start.size();
  return call.prompt.substr(from, call.prompt.find("\" section now", from) - from);
}

// Answers phase 1 with `notes`, the outline with `outline` and each section
// from `sections` by title (its title again when missing).
struct Script {
  // At least the 300-word minimum, so the outline is requested, with one citation marker.
  std::string notes = words(300, "[1]");
  // Two titles by default, Alpha and Beta.
  ScriptedReply outline{"1. Alpha\n2. Beta"};
  std::map<std::string, ScriptedReply> sections;
  std::function<void(const ScriptedCall&)> on_call;

  // For parallel sections this runs on pool threads, so on_call does too.
  ScriptedReply operator()(const ScriptedCall& call, std::size_t) const {
    if (on_call) on_call(call);
    switch (kind_of(call)) {
      case CallKind::phase1: return ScriptedReply{notes};
      case CallKind::outline: return outline;
      case CallKind::section: {
        auto it = sections.find(section_title(call));
        // An unscripted title answers "text of <title>".
        return it != sections.end() ? it->second : ScriptedReply{"text of " + section_title(call)};
      }
    }
    return {};
  }
};

// The sections the caller has collected so far: a section's reply can be
// held until another one was collected, so that the order in which they
// complete is the test's, not the scheduler's.
class Collected {
 public:
  // notify_all, because several held jobs may each be waiting for a different title.
  void add(const std::string& title) {
    std::lock_guard lock(mutex_);
    titles_.push_back(title);
    changed_.notify_all();
  }
  // Blocks a pool job until the caller's on_section has recorded `title`.
  void wait_for(const std::string& title) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return std::find(titles_.begin(), titles_.end(), title) != titles_.end(); });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> titles_;  // GUARDED_BY(mutex_)
};

std::vector<ScriptedCall> calls_of(const testing::ScriptedBackend& backend, CallKind kind) {
  std::vector<ScriptedCall> out;
  for (const ScriptedCall& call : backend.calls()) {
    if (kind_of(call) == kind) out.push_back(call);
  }
  return out;
}

// Without a backend the answer is the fixed message with empty stats, and on_phase2 is never
// called. With no results, phase 1's own message comes back marked comprehensive_skip, and
// batch_size 0 throws.
TEST(ComprehensiveTest, UnconfiguredAndEmpty) {
  AnswerForge unconfigured;
  bool called = false;
  ComprehensiveOptions options;
  options.on_phase2 = [&called](int) { called = true; };
  const ForgeAnswer none = unconfigured.generate_comprehensive("q", results(3), options);
  EXPECT_EQ(none.text, "LLM not configured.");
  EXPECT_EQ(none.stats, Json::object());
  EXPECT_FALSE(called);

  ScriptedForge scripted;
  const ForgeAnswer empty = scripted.forge.generate_comprehensive("q", {});
  EXPECT_EQ(empty.text, "No results to process.");
  EXPECT_EQ(empty.stats, (Json{{"mode", "comprehensive_skip"}}));

  ComprehensiveOptions bad;
  bad.batch_size = 0;
  EXPECT_THROW(scripted.forge.generate_comprehensive("q", results(3), bad), std::invalid_argument);
}

// 299 words return the notes unchanged with mode comprehensive_skip and phase 1's stats; 300 words
// reach the outline.
TEST(ComprehensiveTest, ShortNotesSkipTheOutline) {
  for (std::size_t count : {299u, 300u}) {
    ScriptedForge scripted;
    Script script;
    script.notes = words(count);
    scripted.backend->set_responder(script);
    const ForgeAnswer answer = scripted.forge.generate_comprehensive("q", results(3));
    const bool outlined = !calls_of(*scripted.backend, CallKind::outline).empty();
    EXPECT_EQ(outlined, count == 300) << count;
    if (count == 299) {
      EXPECT_EQ(answer.text, script.notes);
      EXPECT_EQ(answer.stats, (Json{{"batches", 1}, {"chunks_processed", 3}, {"mode", "comprehensive_skip"}}));
    }
  }
}

// The bound counts distinct marker strings: none, or one marker repeated, gives the floor 2; three
// different spellings give 3; twenty-five markers give the cap 10.
TEST(ComprehensiveTest, OutlineRequestBoundsSectionsByDistinctCitations) {
  struct Case {
    std::string tail;
    const char* want;
  };
  std::string many;
  for (int i = 1; i <= 25; ++i) many += "[" + std::to_string(i) + "] ";
  const Case cases[] = {{"", "Use 2-2 sections."},
                        {"[3] [3] [3]", "Use 2-2 sections."},
                        {"[3] [K3] [03]", "Use 2-3 sections."},
                        {many, "Use 2-10 sections."}};
  for (const Case& c : cases) {
    ScriptedForge scripted;
    Script script;
    script.notes = words(300, c.tail);
    scripted.backend->set_responder(script);
    scripted.forge.generate_comprehensive("Q?", results(3));
    const ScriptedCall outline = calls_of(*scripted.backend, CallKind::outline).at(0);
    EXPECT_TRUE(contains(outline.system, c.want)) << c.tail;
    // The prompt quotes phase 1's chunks_processed, 3 for three results.
    EXPECT_EQ(outline.prompt, "Question: Q?\n\nResearch notes (from exhaustive analysis of 3 chunks):\n" +
                                  script.notes + "\n\nCreate a section outline for a comprehensive answer:");
  }
}

// An always-true cancel stops right after phase 1 (one call). 300-word notes report cancelled,
// while 299 words report comprehensive_skip, because the word test comes first.
TEST(ComprehensiveTest, CancelledRightAfterPhaseOne) {
  for (std::size_t count : {299u, 300u}) {
    ScriptedForge scripted;
    Script script;
    script.notes = words(count);
    scripted.backend->set_responder(script);
    ComprehensiveOptions options;
    options.cancelled = [] { return true; };
    const ForgeAnswer answer = scripted.forge.generate_comprehensive("q", results(3), options);
    EXPECT_EQ(answer.stats["mode"], count == 300 ? "cancelled" : "comprehensive_skip");
    EXPECT_EQ(answer.text, script.notes);
    EXPECT_EQ(scripted.backend->call_count(), 1u);
  }
}

TEST(ComprehensiveTest, UnusableOrFailedOutlineGivesTheNotes) {
  // The first outline's lines are blank, empty once the number or bullet is removed, or shorter
  // than three code points; the second is a valid list in a failed reply. Both give on_phase2(0)
  // and the notes as the answer.
  const ScriptedReply outlines[] = {{"\n- \n1.\nok"}, {"1. Storage engine\n2. Query planner", true}};
  for (const ScriptedReply& outline : outlines) {
    ScriptedForge scripted;
    Script script;
    script.outline = outline;
    scripted.backend->set_responder(script);
    int phase2 = -1;
    ComprehensiveOptions options;
    options.on_phase2 = [&phase2](int sections) { phase2 = sections; };
    const ForgeAnswer answer = scripted.forge.generate_comprehensive("q", results(3), options);
    EXPECT_EQ(phase2, 0) << outline.text;
    EXPECT_EQ(answer.stats["mode"], "comprehensive_outline_failed") << outline.text;
    EXPECT_EQ(answer.text, script.notes);
    EXPECT_TRUE(calls_of(*scripted.backend, CallKind::section).empty());
  }
}

// Beta's job replies at once, Gamma's waits until Beta is collected, and Alpha's waits until Gamma
// is, forcing the completion order Beta, Gamma, Alpha on the pool.
TEST(ComprehensiveTest, ParallelSectionsCollectInCompletionOrderAndAnswerInOutlineOrder) {
  ScriptedForge scripted;
  Script script;
  script.notes = words(300, "[1] [2]");
  script.outline = ScriptedReply{"1. Alpha\n2. Beta\n3. Gamma"};
  script.sections["Alpha"] = ScriptedReply{"  alpha text [1]  "};
  script.sections["Beta"] = ScriptedReply{"beta text"};
  script.sections["Gamma"] = ScriptedReply{"gamma text"};
  // Beta completes first, then Gamma, then Alpha.
  Collected collected_titles;
  std::mutex threads_mutex;
  std::set<std::thread::id> section_threads;
  script.on_call = [&](const ScriptedCall& call) {
    if (kind_of(call) != CallKind::section) return;
    {
      std::lock_guard lock(threads_mutex);
      section_threads.insert(std::this_thread::get_id());
    }
    const std::string title = section_title(call);
    if (title == "Gamma") collected_titles.wait_for("Beta");
    if (title == "Alpha") collected_titles.wait_for("Gamma");
  };
  scripted.backend->set_responder(script);

  const std::thread::id caller = std::this_thread::get_id();
  std::vector<std::pair<int, std::string>> collected;
  bool callbacks_on_caller = true;
  ComprehensiveOptions options;
  options.extra_system = "Use British spelling.";
  // Runs on the caller's thread; records each collected section and opens the gate for any job
  // waiting on it.
  options.on_section = [&](int number, int total, const std::string& title, const std::string& text) {
    EXPECT_EQ(total, 3);
    callbacks_on_caller &= std::this_thread::get_id() == caller;
    collected.emplace_back(number, title + "=" + text);
    collected_titles.add(title);
  };
  const ForgeAnswer answer = scripted.forge.generate_comprehensive("q", results(3), options);

  // on_section sees the completion order with outline numbers and trimmed text: "  alpha text [1]
  // " arrives without its spaces.
  EXPECT_EQ(collected, (std::vector<std::pair<int, std::string>>{
                           {2, "Beta=beta text"}, {3, "Gamma=gamma text"}, {1, "Alpha=alpha text [1]"}}));
  EXPECT_TRUE(callbacks_on_caller);
  // No section call ran on the caller's thread.
  EXPECT_EQ(section_threads.count(caller), 0u);
  EXPECT_EQ(answer.text, "## Alpha\n\nalpha text [1]\n\n## Beta\n\nbeta text\n\n## Gamma\n\ngamma text");
  // total_llm_calls 5 is 1 phase-1 batch, 1 outline and 3 sections; output_tokens_est 13 counts
  // the whitespace words of the joined answer, "##" marks included.
  EXPECT_EQ(answer.stats, (Json{{"batches", 1}, {"chunks_processed", 3}, {"mode", "comprehensive"},
                                {"outline_sections", 3}, {"sections_expanded", 3}, {"phase1_batches", 1},
                                {"total_llm_calls", 5}, {"output_tokens_est", 13}}));

  const std::vector<ScriptedCall> sections = calls_of(*scripted.backend, CallKind::section);
  ASSERT_EQ(sections.size(), 3u);
  for (const ScriptedCall& call : sections) {
    // Section system prompts start with SYSTEM_DOCUMENT and the section rules, since these results
    // are not code, and carry extra_system; the outline's system prompt never does.
    EXPECT_EQ(call.system.rfind(SYSTEM_DOCUMENT + "\n\nYou are writing ONE SECTION", 0), 0u);
    EXPECT_TRUE(contains(call.system, "\n\nProject-specific instructions:\nUse British spelling."));
  }
  const ScriptedCall beta = *std::find_if(sections.begin(), sections.end(),
                                          [](const ScriptedCall& call) { return section_title(call) == "Beta"; });
  // The parallel prompt lists the other titles and has no ALREADY WRITTEN block.
  EXPECT_EQ(beta.prompt, "Question: q\n\nResearch notes:\n" + script.notes +
                             "\n\nYou are writing section 2 of 3: \"Beta\"\n\nOTHER sections (do NOT cover these "
                             "topics — they have their own sections):\n  - Alpha\n  - Gamma\n\nWrite ONLY the "
                             "\"Beta\" section now. Do NOT restate anything already written above.");
  EXPECT_FALSE(contains(calls_of(*scripted.backend, CallKind::outline).at(0).system, "British"));
}

// An empty section is left out; a failed one says so in the answer and in
// on_section alike, and makes the answer incomplete.
TEST(ComprehensiveTest, EmptySectionsAreLeftOutAndFailedOnesMarked) {
  ScriptedForge scripted;
  Script script;
  script.outline = ScriptedReply{"1. Alpha\n2. Beta\n3. Gamma\n4. Delta\n5. Epsilon"};
  // Beta's blank reply is trimmed to nothing: on_section still hears it, but no part is kept.
  script.sections["Beta"] = ScriptedReply{"  \n "};
  // Delta fails, so its part is the failure note alone.
  script.sections["Delta"] = ScriptedReply{"model overloaded", true};
  scripted.backend->set_responder(script);
  std::map<int, std::string> seen;
  ComprehensiveOptions options;
  options.on_section = [&seen](int number, int, const std::string&, const std::string& text) { seen[number] = text; };
  const ForgeAnswer answer = scripted.forge.generate_comprehensive("q", results(3), options);
  const std::string note = "[Section incomplete: the model failed: model overloaded]";
  EXPECT_EQ(seen[2], "");
  EXPECT_EQ(seen[4], note);
  EXPECT_EQ(answer.text, "## Alpha\n\ntext of Alpha\n\n## Gamma\n\ntext of Gamma\n\n## Delta\n\n" + note +
                             "\n\n## Epsilon\n\ntext of Epsilon");
  EXPECT_EQ(answer.stats["mode"], "comprehensive_incomplete");
  // sections_expanded 3 is four parts (Alpha, Gamma, Delta, Epsilon) minus the failed Delta;
  // total_llm_calls 7 is 1 + 1 + 5 outline sections.
  EXPECT_EQ(answer.stats["sections_expanded"], 3);
  EXPECT_EQ(answer.stats["sections_failed"], 1);
  EXPECT_EQ(answer.stats["outline_sections"], 5);
  EXPECT_EQ(answer.stats["total_llm_calls"], 7);

  // No section with text: the notes are the answer.
  ScriptedForge all_empty;
  // Alpha is blank and Beta fails, so with_text is 0 and a failure note alone does not keep the
  // expansion.
  script.sections = {{"Alpha", ScriptedReply{" "}}, {"Beta", ScriptedReply{"down", true}}};
  script.outline = ScriptedReply{"1. Alpha\n2. Beta"};
  all_empty.backend->set_responder(script);
  const ForgeAnswer failed = all_empty.forge.generate_comprehensive("q", results(3));
  EXPECT_EQ(failed.stats["mode"], "comprehensive_expansion_failed");
  EXPECT_EQ(failed.text, script.notes);
}

// The cancel flag is raised during the outline call. on_phase2 still hears 2, the submit loop
// sends nothing, and with no text written the mode is comprehensive_expansion_failed.
TEST(ComprehensiveTest, CancelledDuringTheOutlineSubmitsNothing) {
  ScriptedForge scripted;
  std::atomic<bool> stop{false};
  Script script;
  script.on_call = [&stop](const ScriptedCall& call) {
    if (kind_of(call) == CallKind::outline) stop = true;
  };
  scripted.backend->set_responder(script);
  int phase2 = -1;
  ComprehensiveOptions options;
  options.cancelled = [&stop] { return stop.load(); };
  options.on_phase2 = [&phase2](int sections) { phase2 = sections; };
  const ForgeAnswer answer = scripted.forge.generate_comprehensive("q", results(3), options);
  EXPECT_EQ(phase2, 2);
  EXPECT_EQ(answer.stats["mode"], "comprehensive_expansion_failed");
  EXPECT_TRUE(calls_of(*scripted.backend, CallKind::section).empty());
}

// Alpha is collected first and its on_section sets the cancel flag; Beta's result, popped next, is
// discarded. The answer holds Alpha alone, with mode comprehensive since no section failed.
TEST(ComprehensiveTest, CancelledWhileCollectingDropsTheRest) {
  ScriptedForge scripted;
  Script script;
  script.sections["Alpha"] = ScriptedReply{"first"};
  script.sections["Beta"] = ScriptedReply{"second"};
  // Beta completes once Alpha was collected (its job may outlive the call).
  auto collected = std::make_shared<Collected>();
  script.on_call = [collected](const ScriptedCall& call) {
    if (kind_of(call) == CallKind::section && section_title(call) == "Beta") collected->wait_for("Alpha");
  };
  scripted.backend->set_responder(script);
  bool stop = false;
  ComprehensiveOptions options;
  options.cancelled = [&stop] { return stop; };
  options.on_section = [&stop, collected](int, int, const std::string& title, const std::string&) {
    stop = true;
    collected->add(title);
  };
  const ForgeAnswer answer = scripted.forge.generate_comprehensive("q", results(3), options);
  EXPECT_EQ(answer.text, "## Alpha\n\nfirst");
  EXPECT_EQ(answer.stats["mode"], "comprehensive");
  EXPECT_EQ(answer.stats["sections_expanded"], 1);
}

// A section job that throws has its exception rethrown from generate_comprehensive on the caller's
// thread.
TEST(ComprehensiveTest, SectionJobFailureReachesTheCaller) {
  ScriptedForge scripted;
  Script script;
  scripted.backend->set_responder([script](const ScriptedCall& call, std::size_t index) {
    if (kind_of(call) == CallKind::section && section_title(call) == "Beta") throw std::runtime_error("backend bug");
    return script(call, index);
  });
  EXPECT_THROW(scripted.forge.generate_comprehensive("q", results(3)), std::runtime_error);
}

// With on_token set, sections are streamed in order, a heading piece then each model piece, and
// on_section is never called.
TEST(ComprehensiveTest, StreamedSectionsReportHeadingsThenPiecesInOrder) {
  ScriptedForge scripted;
  Script script;
  script.sections["Alpha"] = ScriptedReply{"", false, {"x", " [1]"}};
  script.sections["Beta"] = ScriptedReply{"", false, {"y"}};
  scripted.backend->set_responder(script);
  std::vector<std::string> tokens;
  bool section_called = false;
  ComprehensiveOptions options;
  options.on_token = [&tokens](int number, int total, const std::string& title, std::string_view piece) {
    tokens.push_back(std::to_string(number) + "/" + std::to_string(total) + " " + title + ": " + std::string(piece));
  };
  options.on_section = [&section_called](int, int, const std::string&, const std::string&) { section_called = true; };
  const ForgeAnswer answer = scripted.forge.generate_comprehensive("q", results(3), options);

  EXPECT_EQ(tokens, (std::vector<std::string>{"1/2 Alpha: ## Alpha\n\n", "1/2 Alpha: x", "1/2 Alpha:  [1]",
                                              "2/2 Beta: ## Beta\n\n", "2/2 Beta: y"}));
  EXPECT_FALSE(section_called);
  EXPECT_EQ(answer.text, "## Alpha\n\nx [1]\n\n## Beta\n\ny");
  // Seven whitespace words: ##, Alpha, x, [1], ##, Beta, y.
  EXPECT_EQ(answer.stats["output_tokens_est"], 7);
  const std::vector<ScriptedCall> sections = calls_of(*scripted.backend, CallKind::section);
  ASSERT_EQ(sections.size(), 2u);
  EXPECT_TRUE(sections[0].streamed);
  // The first streamed section has nothing before it; the second quotes Alpha's finished part.
  EXPECT_FALSE(contains(sections[0].prompt, "ALREADY WRITTEN"));
  EXPECT_TRUE(contains(sections[1].prompt, "\n\n══ ALREADY WRITTEN (do NOT repeat ANY of this) ══\n## Alpha\n\nx [1]"
                                           "\n══ END ALREADY WRITTEN ══\n\nWrite ONLY the \"Beta\""));
}

// An outline written as Markdown headings gives titles without the marks, so
// no section heading reads "## ## Tides"; marks that are not a heading stay.
TEST(ComprehensiveTest, OutlineHeadingMarksAreNotDoubled) {
  struct Case {
    std::string outline;
    Titles titles;
  };
  // Heading marks (one to six '#' then a space or tab) are removed whether a number comes before
  // or after them; "ok" then falls below three code points, while "#1", seven marks and a '#'
  // inside a word are not headings and stay.
  const Case cases[] = {
      {"## Tides\n## Moon phases", {"Tides", "Moon phases"}},
      {"1. ## Tides\n2. ### Moon phases", {"Tides", "Moon phases"}},
      {"## 1. Tides\n#\t- Moon phases", {"Tides", "Moon phases"}},
      {"## ok\n## Tides", {"Tides"}},  // "ok" is below the shortest title
      {"#1 Tides\n####### Seven\nC# notes", {"#1 Tides", "####### Seven", "C# notes"}},
  };
  for (const Case& c : cases) {
    // Both writers must give the same titles, checked through the answer in both cases and through
    // the on_token heading pieces when streamed.
    for (const bool streamed : {true, false}) {
      ScriptedForge scripted;
      Script script;
      script.outline = ScriptedReply{c.outline};
      scripted.backend->set_responder(script);
      std::vector<std::string> headings;
      ComprehensiveOptions options;
      int phase2 = -1;
      options.on_phase2 = [&phase2](int sections) { phase2 = sections; };
      if (streamed) {
        options.on_token = [&headings](int, int, const std::string& title, std::string_view piece) {
          if (piece.starts_with("## ")) headings.push_back(title + "|" + std::string(piece));
        };
      }
      const ForgeAnswer answer = scripted.forge.generate_comprehensive("q", results(3), options);
      EXPECT_EQ(phase2, static_cast<int>(c.titles.size())) << c.outline;
      std::string expected;
      Titles expected_headings;
      for (const std::string& title : c.titles) {
        if (!expected.empty()) expected += "\n\n";
        expected += "## " + title + "\n\ntext of " + title;
        expected_headings.push_back(title + "|## " + title + "\n\n");
      }
      EXPECT_EQ(answer.text, expected) << c.outline << (streamed ? " (streamed)" : " (parallel)");
      if (streamed) {
        EXPECT_EQ(headings, expected_headings) << c.outline;
      }
    }
  }
}

// cancelled is checked before each piece: after the heading and two pieces it turns true, the
// third piece is refused, no further section starts, and the partial section is kept as an
// ordinary part.
TEST(ComprehensiveTest, StreamedCancelKeepsThePiecesSoFar) {
  ScriptedForge scripted;
  Script script;
  script.sections["Alpha"] = ScriptedReply{"", false, {"one", " two", " three"}};
  scripted.backend->set_responder(script);
  int pieces = 0;
  ComprehensiveOptions options;
  options.on_token = [&pieces](int, int, const std::string&, std::string_view) { ++pieces; };
  options.cancelled = [&pieces] { return pieces >= 3; };  // heading + two pieces
  const ForgeAnswer answer = scripted.forge.generate_comprehensive("q", results(3), options);
  EXPECT_EQ(answer.text, "## Alpha\n\none two");
  EXPECT_EQ(answer.stats["mode"], "comprehensive");
  EXPECT_EQ(calls_of(*scripted.backend, CallKind::section).size(), 1u);
}

// The error piece of a failed stream is never a token: the tokens, the
// answer and the statistics all tell of the failure the same way.
TEST(ComprehensiveTest, StreamedFailureIsMarkedInTokensAnswerAndStats) {
  ScriptedForge scripted;
  Script script;
  script.outline = ScriptedReply{"1. Alpha\n2. Beta\n3. Gamma"};
  // Alpha fails after streaming two pieces and Beta fails before any; each failure note appears
  // the same way in the tokens and in the answer.
  script.sections["Alpha"] = ScriptedReply{"dropped", true, {"partial", " text"}};
  script.sections["Beta"] = ScriptedReply{"refused", true, {}};
  scripted.backend->set_responder(script);
  std::map<int, std::string> streamed;
  ComprehensiveOptions options;
  options.on_token = [&streamed](int number, int, const std::string&, std::string_view piece) {
    streamed[number] += piece;
  };
  const ForgeAnswer answer = scripted.forge.generate_comprehensive("q", results(3), options);
  const std::string alpha = "## Alpha\n\npartial text\n\n[Section incomplete: the model failed: dropped]";
  const std::string beta = "## Beta\n\n[Section incomplete: the model failed: refused]";
  const std::string gamma = "## Gamma\n\ntext of Gamma";
  EXPECT_EQ(streamed, (std::map<int, std::string>{{1, alpha}, {2, beta}, {3, gamma}}));
  EXPECT_EQ(answer.text, alpha + "\n\n" + beta + "\n\n" + gamma);
  EXPECT_EQ(answer.stats["mode"], "comprehensive_incomplete");
  // sections_expanded 1 is three parts minus two failed, even though Alpha wrote some text.
  EXPECT_EQ(answer.stats["sections_expanded"], 1);
  EXPECT_EQ(answer.stats["sections_failed"], 2);
}

// A single title leaves the OTHER list empty, so the prompt has bare blank lines there; two
// identical titles each list the other copy, since exclusion is by position.
TEST(ComprehensiveTest, SingleAndDuplicateTitlesListTheOthers) {
  ScriptedForge single;
  Script script;
  script.outline = ScriptedReply{"1. Only"};
  single.backend->set_responder(script);
  single.forge.generate_comprehensive("q", results(3));
  EXPECT_TRUE(contains(calls_of(*single.backend, CallKind::section).at(0).prompt,
                       "they have their own sections):\n\n\nWrite ONLY the \"Only\""));

  ScriptedForge twins;
  script.outline = ScriptedReply{"1. Same\n2. Same"};
  twins.backend->set_responder(script);
  twins.forge.generate_comprehensive("q", results(3));
  for (const ScriptedCall& call : calls_of(*twins.backend, CallKind::section)) {
    EXPECT_TRUE(contains(call.prompt, "sections):\n  - Same\n\nWrite ONLY")) << call.prompt;
  }
}

// 25 code results give 3 phase-1 batches, so total_llm_calls is 3 + 1 + 5 = 9 even though
// Epsilon's reply is empty; is_code switches the section system prompt to SYSTEM_CODE.
TEST(ComprehensiveTest, ExhaustivePhaseOneFeedsTheStatistics) {
  ScriptedForge scripted;
  Script script;
  script.outline = ScriptedReply{"1. Alpha\n2. Beta\n3. Gamma\n4. Delta\n5. Epsilon"};
  script.sections["Epsilon"] = ScriptedReply{""};
  scripted.backend->set_responder(script);
  std::vector<AnswerSource> input = results(25, ".cc");
  const ForgeAnswer answer = scripted.forge.generate_comprehensive("q", input);
  EXPECT_EQ(answer.stats["phase1_batches"], 3);
  EXPECT_EQ(answer.stats["total_llm_calls"], 9);
  EXPECT_EQ(answer.stats["is_code"], true);
  EXPECT_EQ(answer.stats["mode"], "comprehensive");
  // sources_cited is carried over unchanged from phase 1.
  EXPECT_EQ(answer.sources_cited, std::vector<std::string>{"doc0.cc"});
  EXPECT_TRUE(contains(calls_of(*scripted.backend, CallKind::section).at(0).system, SYSTEM_CODE));
}

}  // namespace
}  // namespace zirn
