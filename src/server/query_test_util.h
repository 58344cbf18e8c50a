/*
 * Runs the real question endpoints against a scripted LLM backend whose reply to each call is
 * chosen by sorting its system prompt into a CallKind. start_with_llm must run before any request:
 * it starts the services, routes the backend's responder to respond, configures the answer forge
 * with that backend and only then starts HTTP. respond asks respond_hook first and falls back to a
 * fixed reply for each kind, so a test scripts only the kinds it cares about. stream posts a body
 * and parses server-sent frames as they arrive into an SseResult, and can hang up after any event.
 */
#pragma once
// Test helpers of the question endpoints: the real server with the answer
// forge on a scripted backend whose replies depend on the kind of call
// (reading batch, outline, section, stored-answer rewrite, single pass), and
// a server-sent-event client that reads frames as they come.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/http_client.h"
#include "llm/answer_forge.h"
#include "ranking/sessions.h"
#include "server/server_test_util.h"
#include "support/fake_llm_backend.h"

namespace zirn::testing_server {

enum class CallKind { batch, outline, section, adapter, single_pass };

// The first phrase found decides the kind, so the order of checks matters: a prompt holding both
// the outline and the section phrase counts as an outline, and a prompt matching none counts as a
// single pass.
inline CallKind kind_of(const testing::ScriptedCall& call) {
  const std::string& system = call.system;
  if (system.find("organizing research notes") != std::string::npos) return CallKind::outline;
  if (system.find("ONE SECTION of a multi-section") != std::string::npos) return CallKind::section;
  if (system.find("processing search results in batches") != std::string::npos ||
      system.find("processed ALL search results") != std::string::npos)
    return CallKind::batch;
  if (system.find("A previous exhaustive search") != std::string::npos) return CallKind::adapter;
  return CallKind::single_pass;
}

// Reading notes long enough (>= 300 words) for the outline step.
inline std::string long_notes(const std::string& marker = "[1]") {
  std::string notes = "Notes " + marker + ":";
  // With the default marker the text splits on spaces into 322 tokens ("Notes", "[1]:" and 320
  // "word"), above the 300 named above.
  for (int idx = 0; idx < 320; ++idx) notes += " word";
  return notes;
}

struct SseEvent {
  std::string name;
  Json data;
  // Counts the data lines seen for this event; only the last one's JSON is kept in data, so tests
  // check that this is exactly 1.
  int data_lines = 0;
};

struct SseResult {
  int status = 0;
  std::string content_type;
  std::vector<SseEvent> events;
  // Every body byte received, unparsed, up to the point where the client hung up.
  std::string raw;
};

class QueryServerTest : public ServerTest {
 protected:
  void start_with_llm(const std::string& provider = "local") {
    start_services();
    backend_ = std::make_shared<testing::ScriptedBackend>(provider);
    backend_->set_responder([this](const testing::ScriptedCall& call, std::size_t index) {
      return respond(call, index);
    });
    services().answer_eng->configure_with_backend_for_testing(backend_, provider);
    start_http();
  }

  // Default replies by kind; tests override `respond_hook`.
  testing::ScriptedReply respond(const testing::ScriptedCall& call, std::size_t index) {
    if (respond_hook) {
      // A hook that returns nullopt falls back to the default for that kind, so a hook can script
      // a single kind.
      if (auto reply = respond_hook(call, index)) return *reply;
    }
    switch (kind_of(call)) {
      case CallKind::batch: return {long_notes()};
      case CallKind::outline: return {"1. Alpha part\n2. Beta part"};
      // The reply's pieces join to its full text ("Section " + "body [1]."); the stream tests
      // expect each piece as its own token event after the section heading.
      case CallKind::section: return {"Section body [1].", false, {"Section ", "body [1]."}};
      case CallKind::adapter: return {"Rewritten answer [1]."};
      case CallKind::single_pass: return {"Single answer [1]."};
    }
    // Reached only by a value outside the listed enumerators, since the switch has no default.
    return {""};
  }

  std::size_t calls_of(CallKind kind) const {
    std::size_t count = 0;
    // Counts every call the backend recorded, including those made by earlier streams in the same
    // test.
    for (const auto& call : backend_->calls()) count += kind_of(call) == kind;
    return count;
  }

  // `count` chunks about "omega", files omega/f<idx>.txt line idx+1.
  void add_omega(int count, const std::string& prefix = "o") {
    std::vector<ChunkRecord> chunks;
    for (int idx = 0; idx < count; ++idx)
      chunks.push_back(make_chunk(prefix + std::to_string(idx), "omega topic entry " + prefix + std::to_string(idx),
                                  "omega/" + prefix + std::to_string(idx) + ".txt", idx + 1));
    add(chunks);
  }

  // Reads the stream frame by frame; `keep_going` (after each event) may
  // return false to hang up.
  SseResult stream(const Json& body, std::function<bool(const SseEvent&)> keep_going = {}) {
    SseResult result;
    HttpRequest request;
    request.method = "POST";
    request.url = base_ + "/query/stream";
    request.headers = {{"Content-Type", "application/json"}};
    request.body = dumps(body);
    request.timeout_seconds = testing::EVENT_WAIT_SECONDS;
    // The splitter and current live outside on_body, so an event whose lines arrive in separate
    // body pieces is still put together.
    LineSplitter splitter;
    SseEvent current;
    bool stop = false;
    request.on_headers = [&](int status, const HttpHeaders&) { result.status = status; };
    request.on_body = [&](std::string_view piece) {
      result.raw += piece;
      splitter.feed(piece, [&](std::string_view line) {
        if (line.rfind("event: ", 0) == 0) {
          // Starts a new event named by the text after "event: ", whose 7 characters are skipped.
          current = SseEvent{std::string(line.substr(7)), Json(), 0};
        } else if (line.rfind("data: ", 0) == 0) {
          // Data that does not parse is kept as the string "<bad json>", so a comparison fails and
          // shows it.
          current.data = parse_json(line.substr(6)).value_or(Json("<bad json>"));
          ++current.data_lines;
        } else if (line.empty() && !current.name.empty()) {
          result.events.push_back(current);
          current = SseEvent{};
          if (keep_going && !keep_going(result.events.back())) stop = true;
        }
        // Once keep_going refuses, both the line callback and on_body return false, which is how
        // this client hangs up.
        return !stop;
      });
      return !stop;
    };
    HttpResponse response = http_request(request);
    result.content_type = response.header("Content-Type");
    // on_headers normally sets the status; if it never ran, the status of the finished response is
    // used.
    if (result.status == 0) result.status = response.status;
    return result;
  }

  std::shared_ptr<testing::ScriptedBackend> backend_;
  std::function<std::optional<testing::ScriptedReply>(const testing::ScriptedCall&, std::size_t)> respond_hook;
};

}  // namespace zirn::testing_server
