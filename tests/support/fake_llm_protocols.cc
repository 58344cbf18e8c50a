/*
 * Builds canned HTTP replies in the wire formats of three chat APIs: Ollama's newline-delimited
 * JSON, OpenAI's whole and server-sent-event replies, and Anthropic's whole and event-stream
 * replies. It also builds plain error replies. Each builder fills a FakeReply whose pieces hold
 * the body in order. Stream builders make one piece per record or event, so chunk boundaries fall
 * between records. Record builders return Json that callers assemble and pass to ollama_reply.
 */
#include "support/fake_llm_protocols.h"

namespace zirn::testing {
namespace {

// Formats one server-sent event: an optional "event:" line, one "data:" line of compact JSON, and
// the blank line that closes the event. An empty name drops the event line, as the OpenAI stream
// below relies on.
FakePiece sse_event(const std::string& event, const Json& data) {
  std::string text;
  if (!event.empty()) text += "event: " + event + "\n";
  text += "data: " + data.dump() + "\n\n";
  return {text};
}

}  // namespace

Json ollama_chunk(const std::string& content, const std::string& thinking) {
  Json message = {{"role", "assistant"}, {"content", content}};
  // The thinking key appears only when non-empty, so plain chunks carry no thinking field at all.
  if (!thinking.empty()) message["thinking"] = thinking;
  return Json{{"model", "fake"}, {"message", message}, {"done", false}};
}

Json ollama_done(std::optional<std::int64_t> eval_count, const std::string& done_reason, const std::string& content) {
  Json record = {{"model", "fake"}, {"message", {{"role", "assistant"}, {"content", content}}}, {"done", true}};
  // done_reason is always written, even when empty. eval_count is written only when given, so a
  // test can leave out the token count.
  record["done_reason"] = done_reason;
  if (eval_count) record["eval_count"] = *eval_count;
  return record;
}

FakeReply ollama_reply(const std::vector<Json>& records) {
  FakeReply reply;
  reply.content_type = "application/x-ndjson";
  // Each record becomes its own newline-ended piece; for example, three records give three pieces.
  for (const Json& record : records) reply.pieces.push_back({record.dump() + "\n"});
  return reply;
}

FakeReply ollama_tags_reply(const std::vector<std::string>& names) {
  Json models = Json::array();
  // Every model gets the same fixed size of 1234.
  for (const std::string& name : names) models.push_back({{"name", name}, {"size", 1234}});
  FakeReply reply;
  reply.pieces.push_back({Json{{"models", models}}.dump()});
  return reply;
}

FakeReply openai_whole_reply(const std::string& text, std::optional<std::int64_t> total_tokens,
                             const std::string& finish_reason, const std::string& reported_model) {
  Json body = {{"id", "chatcmpl-1"}, {"object", "chat.completion"}, {"model", reported_model}};
  body["choices"] = Json::array(
      {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", text}}}, {"finish_reason", finish_reason}}});
  // Usage is omitted when total_tokens is nullopt. The prompt and completion counts are fixed at
  // 1, so only the total varies.
  if (total_tokens) body["usage"] = {{"prompt_tokens", 1}, {"completion_tokens", 1}, {"total_tokens", *total_tokens}};
  FakeReply reply;
  reply.pieces.push_back({body.dump()});
  return reply;
}

FakeReply openai_stream_reply(const std::vector<std::optional<std::string>>& contents, bool done) {
  FakeReply reply;
  reply.content_type = "text/event-stream";
  for (const std::optional<std::string>& content : contents) {
    Json delta = Json::object();
    // A nullopt content leaves the delta as an empty object, giving a chunk that carries no text.
    if (content) delta["content"] = *content;
    Json chunk = {{"id", "chatcmpl-1"}, {"object", "chat.completion.chunk"}};
    chunk["choices"] = Json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", nullptr}}});
    reply.pieces.push_back(sse_event("", chunk));
  }
  // With done false the stream ends without its [DONE] line.
  if (done) reply.pieces.push_back({"data: [DONE]\n\n"});
  return reply;
}

Json anthropic_text_block(const std::string& text) { return {{"type", "text"}, {"text", text}}; }

FakeReply anthropic_whole_reply(const std::vector<Json>& content_blocks, std::int64_t input_tokens,
                                std::int64_t output_tokens, const std::string& stop_reason) {
  Json body = {{"id", "msg_1"}, {"type", "message"}, {"role", "assistant"}, {"model", "claude-reported"}};
  body["content"] = content_blocks;
  body["stop_reason"] = stop_reason;
  body["usage"] = {{"input_tokens", input_tokens}, {"output_tokens", output_tokens}};
  FakeReply reply;
  reply.pieces.push_back({body.dump()});
  return reply;
}

FakeReply anthropic_stream_reply(const std::vector<std::string>& deltas) {
  FakeReply reply;
  reply.content_type = "text/event-stream";
  // The events follow a fixed order: message_start (5 input tokens), content_block_start, a ping,
  // one content_block_delta per text, content_block_stop, message_delta with end_turn and 7 output
  // tokens, then message_stop.
  reply.pieces.push_back(sse_event("message_start", {{"type", "message_start"},
                                                     {"message", {{"id", "msg_1"}, {"usage", {{"input_tokens", 5}}}}}}));
  reply.pieces.push_back(sse_event("content_block_start", {{"type", "content_block_start"},
                                                           {"index", 0},
                                                           {"content_block", {{"type", "text"}, {"text", ""}}}}));
  // The ping is written literally, with a space after the colon, so its data differs from compact
  // dump output.
  reply.pieces.push_back({"event: ping\ndata: {\"type\": \"ping\"}\n\n"});
  for (const std::string& text : deltas) {
    reply.pieces.push_back(sse_event("content_block_delta", {{"type", "content_block_delta"},
                                                             {"index", 0},
                                                             {"delta", {{"type", "text_delta"}, {"text", text}}}}));
  }
  reply.pieces.push_back(sse_event("content_block_stop", {{"type", "content_block_stop"}, {"index", 0}}));
  reply.pieces.push_back(sse_event("message_delta", {{"type", "message_delta"},
                                                     {"delta", {{"stop_reason", "end_turn"}}},
                                                     {"usage", {{"output_tokens", 7}}}}));
  reply.pieces.push_back(sse_event("message_stop", {{"type", "message_stop"}}));
  return reply;
}

// Returns a single piece rather than a reply, so a test can splice it into a stream's pieces at
// any point.
FakePiece anthropic_error_event(const std::string& message) {
  return sse_event("error", {{"type", "error"}, {"error", {{"type", "overloaded_error"}, {"message", message}}}});
}

FakeReply error_reply(int status, const std::string& body, const std::string& content_type) {
  FakeReply reply;
  reply.status = status;
  reply.content_type = content_type;
  // The body is stored as one piece, exactly as given and not JSON-encoded.
  reply.pieces.push_back({body});
  return reply;
}

}  // namespace zirn::testing
