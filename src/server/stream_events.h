#pragma once
// The event channel of one POST /query/stream response: frames, the FIFO
// queue from the answering job to the HTTP producer (ended by an end
// marker), the stop flag the producer sets when the client goes away, and
// the jobs that fill the queue (the single-pass answer and the exhaustive
// worker).
//
// Thread-safety: one job thread puts, one producer thread pops; the stop flag
// may be read from any thread. Every job puts exactly one "done" or "error"
// event and then the end marker, on every path; nothing escapes a job.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "server/query_prep.h"

namespace zirn {

struct Services;

namespace http {
class StreamSink;
}

struct StreamEvent {
  std::string name;  // "search", "progress", "section", "token", "done", "error"
  Json payload;
};

// "event: NAME\ndata: JSON\n\n", the JSON on one line, ASCII only.
std::string sse_frame(std::string_view event, const Json& payload);

// The "done" event's payload: the answer, its cited labels (a JSON list),
// the statistics and the latency in milliseconds.
Json done_payload(std::string answer, Json cited, Json stats, double latency_ms);

// Unbounded FIFO; put never blocks. nullopt is the end marker.
class EventQueue {
 public:
  void put(std::optional<StreamEvent> item);
  // Blocks until an item is there.
  std::optional<StreamEvent> pop();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::optional<StreamEvent>> items_;  // GUARDED_BY(mutex_)
};

// Per-response state shared by the job and the producer; freed by the last.
struct StreamChannel {
  EventQueue events;
  std::atomic<bool> cancelled{false};
  double t0 = 0.0;  // wall clock, seconds, taken just before the job is submitted
};

// The single-pass answer: one "done" (or "error") and the end marker.
void run_single_pass_job(Services& services, const PreparedQuestion& prep, StreamChannel& channel);

// The exhaustive worker: "search", progress and token events, "done" (or
// "error") and the end marker. Stores a finished answer unless it failed, is
// blank, or was cut short by a stop.
void run_exhaustive_job(Services& services, const PreparedQuestion& prep, StreamChannel& channel);

// Writes queued events as frames until the end marker; when the client is
// gone, sets the stop flag and returns.
void drain_channel(StreamChannel& channel, http::StreamSink& sink);

}  // namespace zirn
