#pragma once
// Fixed-size worker pool. Jobs own their data; a job's exception is stored in
// its future (never escapes a worker).

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace zirn {

class ThreadPool {
 public:
  explicit ThreadPool(std::size_t workers, std::string name = "zirn-pool");
  ~ThreadPool();  // finishes queued jobs, then joins
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues `job`; its result or exception arrives in the future.
  // Throws std::runtime_error once the pool is being destroyed.
  template <typename F>
  auto submit(F&& job) -> std::future<std::invoke_result_t<std::decay_t<F>>> {
    using R = std::invoke_result_t<std::decay_t<F>>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(job));
    std::future<R> result = task->get_future();
    enqueue([task] { (*task)(); });
    return result;
  }

  std::size_t size() const { return workers_.size(); }

 private:
  void enqueue(std::function<void()> job);
  void work();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;  // GUARDED_BY(mutex_)
  bool stopping_ = false;                   // GUARDED_BY(mutex_)
  std::vector<std::thread> workers_;
  std::string name_;
};

// Runs `body` on a new named thread that catches and logs every exception.
std::thread start_thread(std::string name, std::function<void()> body);
// Names the calling thread (15 characters at most, as Linux allows).
void set_thread_name(const std::string& name);

// The CPUs the calling thread may run on (its affinity mask, which taskset,
// cgroup cpusets and container limits narrow), at least 1; the machine's
// logical processors when the mask can't be read.
std::size_t usable_cpu_count();

}  // namespace zirn
