#pragma once
// The process-wide service objects of the server, created once by the
// start-up sequence and shared by every handler until the process ends.
//
// Thread-safety: start-up fills the slots before the first request; after
// that handlers only read the slots. The counters and the command history
// lock themselves. Each service object states its own thread-safety.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"

namespace zirn {

class CorpusKeeper;
class AnswerForge;
class TermWidener;
class SessionManager;
class RayEngine;
class Reranker;
class TermGraphBuilder;
class ThreadPool;
class RetrievalCache;

// Searches and questions answered, and their summed latency.
class QueryCounters {
 public:
  struct Snapshot {
    std::int64_t count = 0;
    double total_ms = 0.0;
  };
  void add(double latency_ms);
  // The two halves of add(), for callers that count before they finish.
  void count_one();
  void add_latency(double latency_ms);
  Snapshot snapshot() const;

 private:
  mutable std::mutex mutex_;
  Snapshot totals_;  // GUARDED_BY(mutex_)
};

// The last commands run by the local command runner, oldest first.
class CommandHistory {
 public:
  static constexpr std::size_t MAX_ENTRIES = 20;
  void append(Json record);  // drops the oldest beyond MAX_ENTRIES
  std::vector<Json> entries() const;

 private:
  mutable std::mutex mutex_;
  std::deque<Json> entries_;  // GUARDED_BY(mutex_)
};

// One ranking stage whose statistics GET /stats reports while it is indexed.
struct StageStatsSource {
  std::string name;                 // "wave", "spatial", "wormhole"
  std::function<bool()> indexed;
  std::function<Json()> stats;
};

struct Services {
  Services();
  ~Services();
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

  std::shared_ptr<CorpusKeeper> source_mgr;
  std::shared_ptr<AnswerForge> answer_eng;
  std::shared_ptr<TermWidener> expander;
  std::shared_ptr<TermGraphBuilder> expander_hook;  // the widener as the keeper sees it
  std::shared_ptr<SessionManager> sessions;
  std::shared_ptr<Reranker> reranker;
  bool reranker_available = false;
  std::atomic<bool> local_llm_available{false};  // read by GET / on every request
  std::shared_ptr<RayEngine> ray_engine;  // only in enterprise mode
  std::thread ray_build;                  // the ray engine's deferred first build; joined first
  std::atomic<bool> stopping{false};      // background work of the services ends early
  std::shared_ptr<RetrievalCache> retrieval_cache;  // null: every search retrieves

  double start_time = 0.0;  // wall clock, seconds since the epoch
  QueryCounters counters;
  CommandHistory cmd_history;
  double exec_timeout_seconds = 120;  // time limit of one POST /exec command
  std::vector<StageStatsSource> stage_stats;  // in report order
  // Workers of POST /query/stream (made by its route group); finished and
  // joined first on destruction, while the services they use still exist.
  std::unique_ptr<ThreadPool> stream_workers;
};

}  // namespace zirn
