#pragma once
// Replies in the real wire formats of the LLM services, for FakeLlmServer:
//  - Ollama: /api/chat newline-delimited JSON records, /api/tags model list;
//  - OpenAI / Groq: chat completions, whole JSON or SSE "data:" chunks ending
//    in "data: [DONE]";
//  - Anthropic: messages, whole JSON or SSE with its event types
//    (message_start, content_block_delta with text_delta, message_stop, ...).
// Every builder returns a FakeReply whose pieces can still be given delays,
// stalls or a dropped connection by the test.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "support/fake_llm_server.h"

namespace zirn::testing {

// --- Ollama ---
// {"message": {"role": "assistant", "content": C[, "thinking": T]}, "done": false}
Json ollama_chunk(const std::string& content, const std::string& thinking = "");
// The final record: {"message": {...content}, "done": true, "done_reason": R[, "eval_count": N]}.
Json ollama_done(std::optional<std::int64_t> eval_count = std::nullopt, const std::string& done_reason = "stop",
                 const std::string& content = "");
// One NDJSON line (record + "\n") per piece.
FakeReply ollama_reply(const std::vector<Json>& records);
// {"models": [{"name": ...}, ...]}
FakeReply ollama_tags_reply(const std::vector<std::string>& names);

// --- OpenAI / Groq chat completions ---
FakeReply openai_whole_reply(const std::string& text, std::optional<std::int64_t> total_tokens,
                             const std::string& finish_reason = "stop", const std::string& reported_model = "gpt-x");
// One SSE event per content (nullopt: a chunk whose delta has no content),
// then "data: [DONE]" when `done`.
FakeReply openai_stream_reply(const std::vector<std::optional<std::string>>& contents, bool done = true);

// --- Anthropic messages ---
FakeReply anthropic_whole_reply(const std::vector<Json>& content_blocks, std::int64_t input_tokens,
                                std::int64_t output_tokens, const std::string& stop_reason = "end_turn");
Json anthropic_text_block(const std::string& text);
// message_start, content_block_start, one content_block_delta per text,
// content_block_stop, message_delta, message_stop (each with its "event:" line).
FakeReply anthropic_stream_reply(const std::vector<std::string>& deltas);
// An "event: error" SSE event, as the API sends mid-stream.
FakePiece anthropic_error_event(const std::string& message);

// --- any ---
FakeReply error_reply(int status, const std::string& body, const std::string& content_type = "application/json");

}  // namespace zirn::testing
