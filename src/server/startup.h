#pragma once
// The start-up sequence: fills the process-wide service slots in a fixed
// order, before the first request, and prints its console lines.
//
// Steps: corpus keeper, answer forge, term widener, session manager
// (failures propagate: start-up fails); then, each guarded with a console
// line: the expired-memory sweep, the cross-encoder reranker, the saved
// LLM settings, the built-in model; in enterprise mode the first run and
// the ray engine (built in the background once the corpus is indexed); the
// search depth; the folder watcher and the watch for other processes'
// commits on the data folder (unguarded); the banner.
// Runs on one thread before serving; not thread-safe.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "server/reranker.h"

namespace zirn {

struct Services;

struct StartupOptions {
  std::string data_dir;                       // resolve_data_dir() for the program
  std::optional<std::string> search_depth_env;  // $ZIRN_SEARCH_DEPTH as read (set, maybe empty)
  RerankerLoader load_reranker = load_cross_encoder;
  std::string local_address = "http://localhost:7878";  // for the banner
  double watcher_interval = 60;
  std::size_t search_cache = 0;  // retrievals kept for repeated searches; 0 = none
  // ZIRN_INGEST_FOLDERS, handed to the corpus keeper (set_editor_folders).
  std::vector<std::string> ingest_folders;
  // Enterprise mode: the first run (must not throw), and the ray engine.
  std::function<void()> enterprise_first_run;
  bool ray_engine = false;
};

inline constexpr int SESSION_TTL_SECONDS = 3600;
inline constexpr long long MAX_SEARCH_DEPTH = 500000;

// Throws what the unguarded steps throw.
void run_startup(Services& services, const StartupOptions& options);

// The ray engine step: creates the engine, attaches it to the corpus keeper
// and starts services.ray_build, which builds its index once the corpus is
// indexed (when chunks are stored). Guarded: a failure prints
// "  Ray Engine: disabled (...)".
void start_ray_engine(Services& services);

// Takes up the saved settings again once the stored data changed under the
// running server (a restore), as start-up takes them: the answer forge is
// emptied and configured from the saved LLM settings, if any, else offered
// the built-in model; the saved search depth (the default when none is
// saved) unless $ZIRN_SEARCH_DEPTH sets it. Guarded like start-up's steps:
// a failure prints a console line.
void apply_saved_settings(Services& services);

// The lines of the console banner (without the blank lines around it).
std::vector<std::string> banner_lines(const std::string& local_address, bool llm_ready);

}  // namespace zirn
