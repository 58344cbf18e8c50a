/*
 * Fills and drains the event channel of one streamed answer. A job thread runs either the
 * single-pass answer or the exhaustive worker inside guarded_job, which turns any exception into
 * one "error" event and always ends with the nullopt end marker. For the exhaustive worker, the
 * answer forge's callbacks put progress, section and token events as the work goes on. On the
 * other side, drain_channel pops events and writes them as SSE frames until it reaches the end
 * marker. If a write fails, it sets the shared cancelled flag, and the worker polls that flag
 * through its cancelled callback.
 */
#include "server/stream_events.h"

#include <exception>

#include "common/clock.h"
#include "common/pyfmt.h"
#include "corpus_keeper/corpus_keeper.h"
#include "llm/answer_forge.h"
#include "server/artifact_reuse.h"
#include "server/http_app.h"
#include "server/services.h"

namespace zirn {

namespace {

Json search_payload(const PreparedQuestion& prep) {
  // The count is cast to int64 for the payload and for group_thousands, which formats it with
  // thousands grouping in the message.
  const auto chunks = static_cast<std::int64_t>(prep.result_dicts.size());
  Json payload = Json::object();
  payload["chunks"] = chunks;
  payload["keyword"] = prep.n_keyword();
  payload["msg"] = "Found " + group_thousands(chunks) + " chunks + " + std::to_string(prep.n_keyword()) +
                   " keyword matches";
  return payload;
}

Json error_payload(const std::string& detail) {
  Json payload = Json::object();
  payload["detail"] = detail;
  return payload;
}

void put(StreamChannel& channel, std::string name, Json payload) {
  channel.events.put(StreamEvent{std::move(name), std::move(payload)});
}

ComprehensiveOptions worker_options(const PreparedQuestion& prep, StreamChannel& channel) {
  ComprehensiveOptions options;
  options.batch_size = 10;
  options.keyword_results = prep.kw_for_llm;
  options.extra_system = prep.proj_instructions;
  // Every callback holds a reference to the channel, so none may be called after the job call that
  // owns the channel returns.
  options.cancelled = [&channel] { return channel.cancelled.load(); };
  options.on_batch = [&channel](int batch, int total, const std::string&) {
    Json payload = Json::object();
    payload["phase"] = 1;
    payload["batch"] = batch;
    payload["total"] = total;
    // For example, batch 2 of 5 gives "Phase 1: Reading batch 2 of 5...".
    payload["msg"] = "Phase 1: Reading batch " + std::to_string(batch) + " of " + std::to_string(total) + "...";
    put(channel, "progress", std::move(payload));
  };
  options.on_phase2 = [&channel](int sections) {
    Json payload = Json::object();
    payload["phase"] = 2;
    payload["sections"] = sections;
    payload["msg"] = "Phase 2: Outlining " + std::to_string(sections) + " sections...";
    put(channel, "progress", std::move(payload));
  };
  options.on_section = [&channel](int index, int total, const std::string& title, const std::string& text) {
    Json payload = Json::object();
    payload["index"] = index;
    payload["total"] = total;
    payload["title"] = title;
    // The section text gets a markdown heading built from its title.
    payload["text"] = "## " + title + "\n\n" + text;
    put(channel, "section", std::move(payload));
  };
  options.on_token = [&channel](int index, int total, const std::string& title, std::string_view piece) {
    Json payload = Json::object();
    payload["index"] = index;
    payload["total"] = total;
    payload["title"] = title;
    payload["token"] = std::string(piece);
    put(channel, "token", std::move(payload));
  };
  return options;
}

void store_worker_answer(Services& services, const PreparedQuestion& prep, const ForgeAnswer& answer,
                         bool cancelled) {
  // An answer without statistics is never stored.
  if (answer.stats.empty()) return;
  if (!storable_answer(answer.text, answer.stats, false, cancelled, false)) return;
  services.source_mgr->store_artifact(prep.q, answer.text, Json(answer.sources_cited),
                                      answer.stats.value("chunks_processed", std::int64_t{0}),
                                      answer.stats.value("batches", std::int64_t{0}), prep.corpus_version);
}

// Runs `body`; a failure becomes one "error" event. The end marker follows always.
template <typename Body>
void guarded_job(StreamChannel& channel, Body body) {
  try {
    body();
  } catch (const std::exception& error) {
    // A put that fails while reporting an error is swallowed, so nothing escapes the job and the
    // end marker below is still put.
    try {
      put(channel, "error", error_payload(error.what()));
    } catch (...) {
    }
  } catch (...) {
    try {
      put(channel, "error", error_payload("unknown error"));
    } catch (...) {
    }
  }
  // Without this marker, drain_channel's pop would block forever.
  channel.events.put(std::nullopt);
}

}  // namespace

Json done_payload(std::string answer, Json cited, Json stats, double latency_ms) {
  Json payload = Json::object();
  payload["answer"] = std::move(answer);
  payload["sources_cited"] = std::move(cited);
  payload["stats"] = std::move(stats);
  payload["latency_ms"] = latency_ms;
  return payload;
}

std::string sse_frame(std::string_view event, const Json& payload) {
  std::string frame = "event: ";
  frame += event;
  frame += "\ndata: ";
  // The payload is dumped on a single line, so it fits one data: line of the frame.
  frame += dumps(payload);
  frame += "\n\n";
  return frame;
}

void EventQueue::put(std::optional<StreamEvent> item) {
  {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(item));
  }
  // The notification comes after the lock is released, so the woken pop does not block on the
  // mutex again at once.
  ready_.notify_one();
}

std::optional<StreamEvent> EventQueue::pop() {
  std::unique_lock lock(mutex_);
  // The predicate guards against spurious wakeups.
  ready_.wait(lock, [this] { return !items_.empty(); });
  std::optional<StreamEvent> item = std::move(items_.front());
  items_.pop_front();
  return item;
}

void run_single_pass_job(Services& services, const PreparedQuestion& prep, StreamChannel& channel) {
  guarded_job(channel, [&] {
    ForgeAnswer answer = services.answer_eng->generate_answer(prep.q, prep.result_dicts, prep.search.confidence, "",
                                                              prep.kw_for_llm, prep.proj_instructions);
    put(channel, "done",
        done_payload(std::move(answer.text), std::move(answer.sources_cited), Json::object(),
                     py_round(prep.search.latency_ms, 1)));
  });
}

void run_exhaustive_job(Services& services, const PreparedQuestion& prep, StreamChannel& channel) {
  guarded_job(channel, [&] {
    put(channel, "search", search_payload(prep));
    ForgeAnswer answer =
        services.answer_eng->generate_comprehensive(prep.q, prep.result_dicts, worker_options(prep, channel));
    store_worker_answer(services, prep, answer, channel.cancelled.load());
    // This is the time since t0, in milliseconds to one decimal. For example, with t0 at 100.0 s
    // and now at 102.3456 s, it gives 2345.6.
    const double elapsed = py_round((now_epoch_seconds() - channel.t0) * 1000.0, 1);
    put(channel, "done",
        done_payload(std::move(answer.text), std::move(answer.sources_cited), std::move(answer.stats), elapsed));
  });
}

void drain_channel(StreamChannel& channel, http::StreamSink& sink) {
  for (;;) {
    std::optional<StreamEvent> item = channel.events.pop();
    if (!item) return;
    // A failed write means the client is gone. Setting the flag lets the worker's cancelled
    // callback stop further batches, and later events simply stay in the unbounded queue.
    if (!sink.write(sse_frame(item->name, item->payload))) {
      channel.cancelled.store(true);
      return;
    }
  }
}

}  // namespace zirn
