/*
 * Implements the scripted server. A LoopbackServer routes every GET and POST to one handler. That
 * handler records the request and takes a reply from the path's queue, else the path's default,
 * else a 404. It then streams the reply's pieces through httplib's chunked content provider.
 * Scripts, records and the abandoned count share one mutex, and the condition variable lets the
 * destructor cut every pending delay short.
 */
#include "support/fake_llm_server.h"

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>

#include "common/text.h"
#include "support/loopback_server.h"

namespace zirn::testing {

std::string RecordedRequest::header(std::string_view name) const {
  // Both sides are lowercased, so "Content-Type" finds "content-type"; when a name repeats, the
  // first entry wins.
  const std::string wanted = ascii_lower(name);
  for (const auto& [key, value] : headers) {
    if (ascii_lower(key) == wanted) return value;
  }
  return "";
}

bool RecordedRequest::has_header(std::string_view name) const {
  const std::string wanted = ascii_lower(name);
  for (const auto& entry : headers) {
    if (ascii_lower(entry.first) == wanted) return true;
  }
  return false;
}

// A body that fails to parse gives a default-constructed Json instead of an error.
Json RecordedRequest::json() const { return parse_json(body).value_or(Json()); }

struct FakeLlmServer::Impl {
  LoopbackServer loopback;
  mutable std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;                                  // GUARDED_BY(mutex)
  std::map<std::string, std::deque<FakeReply>> queued;    // GUARDED_BY(mutex)
  std::map<std::string, FakeReply> defaults;              // GUARDED_BY(mutex)
  std::vector<RecordedRequest> recorded;                  // GUARDED_BY(mutex)
  std::size_t abandoned = 0;                              // GUARDED_BY(mutex)

  // Sleeps `ms`, ending early when the server stops. False when stopping.
  bool pause(int ms) {
    std::unique_lock lock(mutex);
    // The wait releases the mutex, so enqueue() and requests() are not blocked by a delaying
    // reply; a zero or negative delay skips waiting but still reports a stop.
    if (ms > 0) wake.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping; });
    return !stopping;
  }

  FakeReply next_reply(const httplib::Request& request) {
    // The record is built before the lock and stored before a reply is chosen, so requests
    // answered by the 404 fallback are recorded too.
    RecordedRequest record{request.method, request.path, {}, request.body};
    for (const auto& [name, value] : request.headers) record.headers.emplace_back(name, value);
    std::lock_guard lock(mutex);
    recorded.push_back(std::move(record));
    // Each queued reply is used once; once the path's queue is empty, the default is copied for
    // every later request.
    if (auto it = queued.find(request.path); it != queued.end() && !it->second.empty()) {
      FakeReply reply = std::move(it->second.front());
      it->second.pop_front();
      return reply;
    }
    if (auto it = defaults.find(request.path); it != defaults.end()) return it->second;
    FakeReply missing;
    missing.status = 404;
    missing.pieces = {{R"({"error": "nothing scripted for this path"})"}};
    return missing;
  }

  void note_abandoned() {
    std::lock_guard lock(mutex);
    ++abandoned;
  }

  void answer(const httplib::Request& request, httplib::Response& response) {
    // Shared because httplib calls the content provider after answer() returns, once per chunk.
    auto reply = std::make_shared<FakeReply>(next_reply(request));
    if (!pause(reply->delay_before_headers_ms)) return;
    response.status = reply->status;
    for (const auto& [name, value] : reply->headers) response.set_header(name, value);
    // One piece per provider call: with three pieces, calls one to three write them and call four
    // waits stall_after_ms, then ends or drops the body.
    auto next_piece = std::make_shared<std::size_t>(0);
    response.set_chunked_content_provider(
        reply->content_type, [this, reply, next_piece](std::size_t, httplib::DataSink& sink) {
          if (*next_piece < reply->pieces.size()) {
            const FakePiece& piece = reply->pieces[(*next_piece)++];
            // A stop during a piece's delay aborts the response instead of sending the rest.
            if (!pause(piece.delay_ms)) return false;
            // A failed write means the client stopped reading, which is counted as an abandoned
            // reply.
            if (!sink.write(piece.data.data(), piece.data.size())) {
              note_abandoned();
              return false;
            }
            return true;
          }
          if (!pause(reply->stall_after_ms)) return false;
          if (reply->drop_after) return false;  // no final chunk: the client sees a cut body
          sink.done();
          return true;
        });
  }
};

FakeLlmServer::FakeLlmServer() : impl_(std::make_unique<Impl>()) {
  auto handler = [this](const httplib::Request& request, httplib::Response& response) {
    impl_->answer(request, response);
  };
  // The ".*" pattern accepts every path, so choosing a script happens only in next_reply, by exact
  // path.
  impl_->loopback.http().Get(".*", handler);
  impl_->loopback.http().Post(".*", handler);
  impl_->loopback.start();
}

FakeLlmServer::~FakeLlmServer() {
  {
    std::lock_guard lock(impl_->mutex);
    // stopping is set under the lock and then every waiter is notified, so pending pauses return
    // false before loopback.stop() joins the serving thread.
    impl_->stopping = true;
  }
  impl_->wake.notify_all();
  impl_->loopback.stop();
}

std::string FakeLlmServer::base_url() const { return impl_->loopback.base_url(); }
std::string FakeLlmServer::url(std::string_view path) const { return impl_->loopback.url(path); }
int FakeLlmServer::port() const { return impl_->loopback.port(); }

void FakeLlmServer::enqueue(const std::string& path, FakeReply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->queued[path].push_back(std::move(reply));
}

void FakeLlmServer::set_default(const std::string& path, FakeReply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->defaults[path] = std::move(reply);
}

std::vector<RecordedRequest> FakeLlmServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  // Returns a copy, so the caller reads it without holding the lock.
  return impl_->recorded;
}

std::size_t FakeLlmServer::request_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->recorded.size();
}

RecordedRequest FakeLlmServer::request(std::size_t index) const {
  std::lock_guard lock(impl_->mutex);
  // at() throws std::out_of_range for an index at or past request_count().
  return impl_->recorded.at(index);
}

std::size_t FakeLlmServer::abandoned_replies() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->abandoned;
}

}  // namespace zirn::testing
