#pragma once
// The tool bridge's own service objects over the data folder: corpus
// keeper, term widener and answer forge, made once per process the first
// time anything needs them.
//
// Data folder: $ZIRN_DATA_DIR when set, used unchanged (no "~" expansion);
// else "~/.zirn". The server uses the same variable with another default, so
// the two share files only when it is set.
//
// Initialisation: make the folder, open the keeper, wait up to a minute for
// its background indexing, attach a term widener, then the LLM: the saved
// settings (read through the keeper, so a sealed key is opened), else the
// built-in model when its runtime and file are present (failures leave an
// unconfigured forge; a failure to read the settings leaves no forge). It is
// once-guarded: callers that arrive while it runs wait for it; a run that
// fails leaves nothing behind (its keeper is closed) and the next call
// tries again.
//
// Thread-safety: every member may be called from any thread. The objects
// handed out are the process-wide ones and state their own thread-safety.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/cancel.h"

namespace zirn {

class CorpusKeeper;
class TermWidener;
class AnswerForge;
class TermGraphBuilder;

struct BridgeConfig {
  std::optional<std::string> data_dir;  // nullopt: bridge_data_dir()
  double index_wait_seconds = 60;       // how long initialisation waits for indexing
  double index_poll_seconds = 0.1;
  double sync_interval_seconds = 1.0;   // how often commits of other processes are looked for
  bool use_builtin_model = true;
};

// $ZIRN_DATA_DIR when set (even empty), else "<home>/.zirn".
std::string bridge_data_dir();

class BridgeServices {
 public:
  explicit BridgeServices(BridgeConfig config = {});
  ~BridgeServices();
  BridgeServices(const BridgeServices&) = delete;
  BridgeServices& operator=(const BridgeServices&) = delete;

  // Makes the data folder, as initialisation would, without opening
  // anything: a folder that can't be made is known before serving. Throws
  // std::filesystem::filesystem_error, or std::runtime_error for an empty
  // folder name.
  void make_data_dir() const;

  // Runs initialisation unless it has succeeded. Throws what a failed run
  // threw (std::filesystem::filesystem_error, SqliteError, ...).
  void ensure_init();
  bool initialized() const;
  // Why the last initialisation failed, while none has succeeded; nullopt
  // otherwise. Does not wait for a run in progress.
  std::optional<std::string> init_failure() const;
  // For a caller about to end the process: initialisations from now on, and
  // one running, skip the wait for the keeper's indexing and the choice of
  // LLM (which can't fail one), so what is left of a run is short and says
  // whether it failed.
  void prepare_for_exit();
  // For a program told to stop while calls run: the keeper's writes are
  // cancelled (now, or as soon as initialisation opens it), so an ingest or
  // refresh under way stops at its next file and a file being read has its
  // reader worker killed, instead of the stop waiting for them.
  void cancel_work();

  // The keeper, after ensure_init() and after taking in chunk commits of
  // other processes on the folder (re-indexing when there were any).
  CorpusKeeper& ready_keeper();

  // REQUIRES: initialized().
  CorpusKeeper& keeper() const;
  // Null when creating the forge failed.
  std::shared_ptr<AnswerForge> forge() const;
  const std::string& data_dir() const;

 private:
  struct State;
  std::unique_ptr<State> build() const;
  std::string chosen_data_dir() const;  // the config's, else bridge_data_dir()

  const BridgeConfig config_;
  mutable std::mutex mutex_;       // held for a whole initialisation
  std::unique_ptr<State> state_;   // GUARDED_BY(mutex_); set once, never reset
  std::atomic<bool> exiting_{false};
  mutable std::mutex failure_mutex_;
  std::optional<std::string> failure_;  // GUARDED_BY(failure_mutex_)
  // Apart from mutex_, which an initialisation holds for long.
  std::mutex cancel_mutex_;
  std::optional<CancelToken> keeper_cancel_;  // GUARDED_BY(cancel_mutex_): the keeper's, once opened
  bool cancelled_ = false;                    // GUARDED_BY(cancel_mutex_)
};

}  // namespace zirn
