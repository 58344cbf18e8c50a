/*
 * Keeps the query counters and the command history behind their own mutexes, and builds and tears
 * down Services. The constructor stamps the wall-clock start time. The destructor ends background
 * work in a fixed order before the members are released.
 */
#include "server/services.h"

#include "common/clock.h"
#include "common/thread_pool.h"
#include "corpus_keeper/corpus_keeper.h"
#include "llm/answer_forge.h"
#include "ranking/sessions.h"
#include "ranking/term_widener.h"
#include "server/reranker.h"

namespace zirn {

void QueryCounters::add(double latency_ms) {
  std::lock_guard lock(mutex_);
  totals_.count += 1;
  totals_.total_ms += latency_ms;
}

void QueryCounters::count_one() {
  std::lock_guard lock(mutex_);
  totals_.count += 1;
}

void QueryCounters::add_latency(double latency_ms) {
  std::lock_guard lock(mutex_);
  totals_.total_ms += latency_ms;
}

QueryCounters::Snapshot QueryCounters::snapshot() const {
  std::lock_guard lock(mutex_);
  return totals_;
}

void CommandHistory::append(Json record) {
  std::lock_guard lock(mutex_);
  entries_.push_back(std::move(record));
  while (entries_.size() > MAX_ENTRIES) entries_.pop_front();
}

std::vector<Json> CommandHistory::entries() const {
  std::lock_guard lock(mutex_);
  return {entries_.begin(), entries_.end()};
}

Services::Services() : start_time(now_epoch_seconds()) {}

// The keeper holds the widener hook; stop its threads before the widener goes.
Services::~Services() {
  // Set before the join so the ray engine's deferred build can see it and end early instead of
  // running to completion.
  stopping = true;
  if (ray_build.joinable()) ray_build.join();
  stream_workers.reset();
  if (source_mgr) source_mgr->stop_watcher();
  source_mgr.reset();
}

}  // namespace zirn
