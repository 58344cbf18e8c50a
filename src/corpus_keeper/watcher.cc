// The folder watcher: polls watched directory sources and refreshes them.
#include <chrono>
#include <cmath>
#include <exception>
#include <thread>

#include "common/console.h"
#include "common/pyfmt.h"
#include "common/restore_journal.h"
#include "common/text.h"
#include "common/thread_pool.h"
#include "corpus_keeper/corpus_keeper.h"

namespace zirn {
namespace {

std::string interval_text(double interval) {
  if (std::isfinite(interval) && interval == std::floor(interval) && std::fabs(interval) < 1e15)
    return py_int(static_cast<long long>(interval));
  return py_repr(interval);
}

bool is_watched(const Json& entry) {
  if (!entry.is_object()) return false;
  auto watch = entry.find("watch");
  auto type = entry.find("type");
  return watch != entry.end() && watch->is_boolean() && watch->get<bool>() && type != entry.end() &&
         type->is_string() && type->get<std::string>() == "directory";
}

}  // namespace

void CorpusKeeper::start_watcher(double interval) {
  std::unique_lock lock(watcher_mutex_);
  if (watcher_running_) return;
  if (watcher_thread_.joinable()) {
    // A stopped loop is already waking up; wait for it so two never run.
    std::thread previous = std::move(watcher_thread_);
    lock.unlock();
    previous.join();
    lock.lock();
    if (watcher_running_) return;
  }
  watcher_running_ = true;
  watcher_interval_ = interval < 0 ? 0 : interval;
  watcher_thread_ = start_thread("zirn-watcher", [this] { watcher_loop(); });
  lock.unlock();
  console_line("  Auto-refresh watcher started (interval=" + interval_text(interval) + "s)");
}

void CorpusKeeper::stop_watcher() {
  std::thread stopping;
  {
    std::lock_guard lock(watcher_mutex_);
    watcher_running_ = false;
    // The loop itself cannot wait for its own end; it keeps its handle.
    if (watcher_thread_.get_id() != std::this_thread::get_id()) stopping = std::move(watcher_thread_);
  }
  watcher_wake_.notify_all();
  // Returns after the poll in progress, so nothing of it runs afterwards.
  if (stopping.joinable()) stopping.join();
}

void CorpusKeeper::watcher_loop() {
  while (true) {
    {
      std::unique_lock lock(watcher_mutex_);
      auto pause = std::chrono::duration<double>(watcher_interval_);
      watcher_wake_.wait_for(lock, pause, [this] { return !watcher_running_; });
      if (!watcher_running_) return;
    }
    sweep_expired_memories();
    try {
      _poll_watched_sources();
    } catch (const std::exception& error) {
      console_line(std::string("  Watcher error: ") + error.what());
    }
  }
}

void CorpusKeeper::_poll_watched_sources() {
  Json entries = manifest_.entries();
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    if (cancel_.cancelled()) return;
    if (!is_watched(it.value())) continue;
    const std::string& name = it.key();
    ChangeSet changes = check_for_changes(name);
    if (changes.empty()) continue;
    console_line("  Auto-refresh [" + strip_control(name) + "]: " + std::to_string(changes.new_files.size()) +
                 " new, " + std::to_string(changes.changed.size()) + " changed, " +
                 std::to_string(changes.deleted.size()) + " deleted");
    try {
      // Its store waits for a restore's take-up; after one that could not
      // be undone nothing is written (RestoreNotUndone says why).
      RefreshResult result = refresh_source(name);
      console_line("    Refreshed: +" + std::to_string(result.chunks_added) + " -" +
                   std::to_string(result.chunks_removed) + " chunks");
    } catch (const std::exception& error) {
      console_line(std::string("    Refresh failed: ") + error.what());
    }
  }
}

}  // namespace zirn
