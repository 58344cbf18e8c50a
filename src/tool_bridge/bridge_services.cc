/*
 * Builds the process's corpus keeper, term widener and answer forge over one data folder once per
 * BridgeServices, and hands them out under locks. ensure_init holds mutex_ across build(), so
 * callers queue behind a running initialisation. A failed build leaves state_ null, records its
 * message in failure_ and lets the next call retry. cancel_work and prepare_for_exit touch only
 * cancel_mutex_ and the atomic exiting_, so they take effect without waiting for that long lock.
 */
#include "tool_bridge/bridge_services.h"

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "corpus_keeper/corpus_keeper.h"
#include "ingest/chunker.h"
#include "ingest/reader_pool.h"
#include "llm/answer_forge.h"
#include "ranking/term_widener.h"
#include "services/path_ingest.h"
#include "services/keeper_wiring.h"
#include "services/llm_choice.h"

namespace zirn {

namespace fs = std::filesystem;

// Owned through state_, which is assigned only while it is null, so references returned by
// keeper() and data_dir() stay valid for the life of the BridgeServices.
struct BridgeServices::State {
  std::string data_dir;
  std::shared_ptr<CorpusKeeper> keeper;
  std::shared_ptr<TermWidener> widener;
  std::shared_ptr<AnswerForge> forge;
};

namespace {

// An empty HOME counts as unset. The password database entry for the current user is used next,
// and it throws only when both give nothing.
std::string home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) return entry->pw_dir;
  throw std::runtime_error("cannot find the home folder for ~/.zirn");
}

void wait_for_indexing(const CorpusKeeper& keeper, const BridgeConfig& config, const std::atomic<bool>& stopped) {
  const auto poll = std::chrono::duration<double>(config.index_poll_seconds);
  // A count of sleeps bounds the wait, not a clock: with the defaults, 60 / 0.1 gives 600 polls of
  // 0.1 s. The divisor is held at 1 ms or more so a zero interval doesn't divide by zero.
  const int polls = static_cast<int>(config.index_wait_seconds / std::max(config.index_poll_seconds, 1e-3));
  for (int count = 0; count < polls && keeper.indexing() && !stopped; ++count) std::this_thread::sleep_for(poll);
}

// The saved settings first (the user's own choice, as the server makes it),
// else the built-in model when its runtime and file are present; every
// failure leaves the forge unconfigured.
void choose_llm(AnswerForge& forge, CorpusKeeper& keeper, const BridgeConfig& config) {
  std::optional<Json> settings = keeper.get_llm_config();  // a failure here costs the forge
  if (settings) {
    try {
      configure_from_saved_settings(forge, *settings);
    } catch (const std::exception&) {
      // the built-in model is tried next
    }
  }
  // Saved settings that configured the forge win; the built-in model is only a fallback, and the
  // config can turn it off.
  if (forge.configured() || !config.use_builtin_model) return;
  try {
    if (builtin_model_present()) forge.configure(std::string("local"));
  } catch (const std::exception&) {
    // an unconfigured forge: questions get results without an answer
  }
}

}  // namespace

std::string bridge_data_dir() {
  // Returned even when empty; chosen_data_dir then rejects it with a message naming the variable.
  if (const char* dir = std::getenv("ZIRN_DATA_DIR")) return dir;
  return (fs::path(home_dir()) / ".zirn").string();
}

BridgeServices::BridgeServices(BridgeConfig config) : config_(std::move(config)) {}

BridgeServices::~BridgeServices() = default;

std::string BridgeServices::chosen_data_dir() const {
  std::string dir = config_.data_dir ? *config_.data_dir : bridge_data_dir();
  if (!dir.empty()) return dir;
  // Names where the empty value came from, so an empty --data-dir and an empty ZIRN_DATA_DIR give
  // different messages.
  const char* given = config_.data_dir ? "--data-dir \"\"" : "ZIRN_DATA_DIR is set to \"\"";
  throw std::runtime_error(std::string("the data folder is empty (") + given + ")");
}

void BridgeServices::make_data_dir() const { fs::create_directories(chosen_data_dir()); }

std::unique_ptr<BridgeServices::State> BridgeServices::build() const {
  auto state = std::make_unique<State>();
  state->data_dir = chosen_data_dir();
  fs::create_directories(state->data_dir);
  state->keeper = std::make_shared<CorpusKeeper>(state->data_dir);
  state->keeper->set_chunk_file(keeper_chunk_file(*state->keeper));
  reader_pool().keep_refusals_in(fs::path(state->data_dir) / READER_REFUSALS_FILE);
  // Passing exiting_ lets prepare_for_exit, called from another thread, cut this wait short while
  // the build runs.
  wait_for_indexing(*state->keeper, config_, exiting_);
  state->widener = std::make_shared<TermWidener>(state->keeper->database());
  state->keeper->attach_term_widener(widener_hook(state->widener));
  connect_query_grammar(state->keeper);
  // Any exception from making or configuring the forge, including a failed read of the saved
  // settings, ends with a null forge instead of a failed initialisation.
  try {
    auto forge = std::make_shared<AnswerForge>();
    if (!exiting_) choose_llm(*forge, *state->keeper, config_);  // may load a model
    state->forge = std::move(forge);
  } catch (const std::exception&) {
    state->forge = nullptr;  // questions get results without an answer
  }
  state->keeper->start_sync_watch(config_.sync_interval_seconds);
  return state;
}

void BridgeServices::ensure_init() {
  std::lock_guard lock(mutex_);
  if (state_) return;
  try {
    state_ = build();  // on failure the half-made objects are gone with the exception
  } catch (const std::exception& error) {
    // failure_ has its own mutex, so init_failure() can answer while another build holds mutex_.
    std::lock_guard failure_lock(failure_mutex_);
    failure_ = error.what();
    throw;
  }
  {
    std::lock_guard cancel_lock(cancel_mutex_);
    keeper_cancel_ = state_->keeper->cancel_token();
    // A cancel_work() that ran before the keeper existed is applied here, so a stop asked for
    // mid-initialisation still reaches the keeper.
    if (cancelled_) keeper_cancel_->cancel();
  }
  std::lock_guard failure_lock(failure_mutex_);
  // Cleared only after a success, so init_failure() keeps reporting the latest failed run until
  // one succeeds.
  failure_.reset();
}

void BridgeServices::prepare_for_exit() { exiting_ = true; }

void BridgeServices::cancel_work() {
  // Takes cancel_mutex_, not mutex_, so it doesn't wait for a running initialisation; cancelled_
  // carries the request to a keeper opened later.
  std::lock_guard lock(cancel_mutex_);
  cancelled_ = true;
  if (keeper_cancel_) keeper_cancel_->cancel();
}

std::optional<std::string> BridgeServices::init_failure() const {
  std::lock_guard lock(failure_mutex_);
  return failure_;
}

bool BridgeServices::initialized() const {
  std::lock_guard lock(mutex_);
  return state_ != nullptr;
}

CorpusKeeper& BridgeServices::ready_keeper() {
  ensure_init();
  // keeper() takes mutex_ again, which ensure_init has released on return.
  CorpusKeeper& current = keeper();
  current.notice_other_writers();
  return current;
}

CorpusKeeper& BridgeServices::keeper() const {
  std::lock_guard lock(mutex_);
  if (!state_) throw std::logic_error("the tool bridge is not initialised");
  return *state_->keeper;
}

std::shared_ptr<AnswerForge> BridgeServices::forge() const {
  std::lock_guard lock(mutex_);
  return state_ ? state_->forge : nullptr;
}

const std::string& BridgeServices::data_dir() const {
  std::lock_guard lock(mutex_);
  if (!state_) throw std::logic_error("the tool bridge is not initialised");
  return state_->data_dir;
}

}  // namespace zirn
