// POST /query/stream: the answer as server-sent events. The handler prepares
// the question; the answer itself is written on a stream worker thread and
// handed to the response through a StreamChannel.

#include <memory>

#include "common/clock.h"
#include "common/pyfmt.h"
#include "common/thread_pool.h"
#include "corpus_keeper/corpus_keeper.h"
#include "llm/answer_forge.h"
#include "ranking/sessions.h"
#include "server/http_app.h"
#include "server/query_prep.h"
#include "server/query_request_body.h"
#include "server/route_table.h"
#include "server/services.h"
#include "server/stream_events.h"

namespace zirn {

namespace {

// Each running stream holds one worker; more streams wait their turn.
constexpr std::size_t STREAM_WORKERS = 16;

Json error_payload(std::string detail) {
  Json payload = Json::object();
  payload["detail"] = std::move(detail);
  return payload;
}

http::Response one_event(std::string name, Json payload) {
  return http::Response::event_stream(
      [name = std::move(name), payload = std::move(payload)](http::StreamSink& sink) {
        sink.write(sse_frame(name, payload));
      });
}

// A fresh stored answer of this very question. A stored list that does not
// decode ends the stream with an "error" event.
http::Response cached_stream(const KnowledgeArtifact& artifact, double search_latency_ms) {
  std::optional<Json> cited = parse_json(artifact.sources_cited);
  if (!cited || !cited->is_array()) return one_event("error", error_payload("stored sources_cited is not a JSON list"));
  Json stats = Json::object();
  stats["mode"] = "artifact_hit";
  stats["chunks_processed"] = artifact.chunks_processed;
  stats["original_batches"] = artifact.batches;
  stats["artifact_hit_count"] = artifact.hit_count;
  return one_event("done", done_payload(artifact.answer_text, std::move(*cited), std::move(stats),
                                        py_round(search_latency_ms, 1)));
}

using Job = void (*)(Services&, const PreparedQuestion&, StreamChannel&);

// Submits `job` to the stream workers and streams what it puts.
http::Response job_stream(Services& services, std::shared_ptr<const PreparedQuestion> prep, Job job) {
  auto channel = std::make_shared<StreamChannel>();
  channel->t0 = now_epoch_seconds();
  try {
    services.stream_workers->submit([&services, prep, channel, job] { job(services, *prep, *channel); });
  } catch (const std::exception& error) {
    return one_event("error", error_payload(error.what()));
  }
  return http::Response::event_stream([channel](http::StreamSink& sink) { drain_channel(*channel, sink); });
}

http::Response query_stream(Services& services, http::Request& raw) {
  QueryRequest request;
  if (auto invalid = parse_query_request(raw.body, request)) return std::move(*invalid);
  if (!services.answer_eng || !services.answer_eng->configured())
    return one_event("error", error_payload(std::string(LLM_NOT_CONFIGURED_DETAIL)));

  auto prep = std::make_shared<PreparedQuestion>(prepare_question(services, request, PrepareOptions{}));
  if (prep->session.sid && services.sessions) services.sessions->cleanup();

  if (!prep->takes_exhaustive_road()) {
    if (!prep->has_material())
      return one_event("done", done_payload(std::string(NO_INFORMATION_ANSWER), Json::array(), Json::object(),
                                            py_round(prep->search.latency_ms, 1)));
    return job_stream(services, prep, run_single_pass_job);
  }
  std::optional<KnowledgeArtifact> artifact = services.source_mgr->recall_artifact(request.q);
  if (artifact && !artifact->similar && !artifact->stale) return cached_stream(*artifact, prep->search.latency_ms);
  return job_stream(services, prep, run_exhaustive_job);
}

}  // namespace

void register_query_stream_routes(http::App& app, Services& services) {
  if (!services.stream_workers) services.stream_workers = std::make_unique<ThreadPool>(STREAM_WORKERS, "zirn-stream");
  app.route("POST", "/query/stream", {},
            [&services](http::Request& request) { return query_stream(services, request); },
            {http::Guard::same_site, true});
}

}  // namespace zirn
