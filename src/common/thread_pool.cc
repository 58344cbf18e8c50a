/*
 * Runs a fixed set of worker threads fed from one queue, with helpers to start and name threads
 * and to count the CPUs this thread may use. enqueue appends under the mutex and wakes one worker;
 * each worker waits on the same condition, pops from the front and runs the job outside the lock.
 * The destructor sets stopping_ and wakes every worker, and a worker exits only once the queue is
 * empty, so jobs queued before destruction still run.
 */
#include "common/thread_pool.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <exception>
#include <stdexcept>

#include "common/console.h"

namespace zirn {

ThreadPool::ThreadPool(std::size_t workers, std::string name) : name_(std::move(name)) {
  // Zero workers would leave queued jobs with no thread to run them, so zero becomes one.
  if (workers == 0) workers = 1;
  workers_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) {
    // Each worker captures this, which the destructor's join keeps alive for as long as the thread
    // runs.
    workers_.emplace_back([this] {
      set_thread_name(name_);
      work();
    });
  }
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

void ThreadPool::enqueue(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Refusing once stopping_ is set keeps a job from landing in a queue whose workers may already
    // have drained it and exited.
    if (stopping_) throw std::runtime_error("thread pool " + name_ + " is shutting down");
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void ThreadPool::work() {
  while (true) {
    std::function<void()> job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      // Past the wait predicate, an empty queue can only mean stopping_ is set. A queue that still
      // holds jobs is drained first, even while stopping.
      if (jobs_.empty()) return;  // stopping and drained
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // A job that escapes with an exception is logged and the worker keeps serving; an exception
    // leaving the thread function would end the process through std::terminate.
    try {
      job();  // packaged tasks keep their own exceptions; this guards anything else
    } catch (const std::exception& error) {
      console_error(std::string("  [") + name_ + "] job failed: " + error.what());
    } catch (...) {
      console_error("  [" + name_ + "] job failed");
    }
  }
}

std::thread start_thread(std::string name, std::function<void()> body) {
  return std::thread([name = std::move(name), body = std::move(body)] {
    set_thread_name(name);
    try {
      body();
    } catch (const std::exception& error) {
      console_error("  [" + name + "] thread failed: " + error.what());
    } catch (...) {
      console_error("  [" + name + "] thread failed");
    }
  });
}

void set_thread_name(const std::string& name) {
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

std::size_t usable_cpu_count() {
  // Sized for the kernel's largest CPU numbers, not the 1024 of cpu_set_t.
  constexpr int MAX_CPUS = 8192;
  cpu_set_t* mask = CPU_ALLOC(MAX_CPUS);
  if (mask != nullptr) {
    const std::size_t bytes = CPU_ALLOC_SIZE(MAX_CPUS);
    CPU_ZERO_S(bytes, mask);
    // If the call fails it counts as zero allowed CPUs and falls through to hardware_concurrency.
    // That may itself report 0, hence the max with 1.
    const int allowed = sched_getaffinity(0, bytes, mask) == 0 ? CPU_COUNT_S(bytes, mask) : 0;
    CPU_FREE(mask);
    if (allowed > 0) return static_cast<std::size_t>(allowed);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace zirn
