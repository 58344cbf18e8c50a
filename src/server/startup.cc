/*
 * Brings up the shared Services in a fixed order: the corpus keeper and what is wired to it, then
 * the reranker, the saved LLM settings or a local model, the optional ray engine, the search
 * depth, the folder watchers and finally the banner. Every later step reaches the keeper through
 * services.source_mgr, so create_core_services must run first. Failures of the optional parts are
 * caught and printed, so startup goes on without them. The ray engine's anchor index is built on
 * its own thread, and apply_saved_settings re-runs the LLM and depth steps on a server that is
 * already up.
 */
#include "server/startup.h"

#include <chrono>
#include <exception>
#include <thread>

#include "common/console.h"
#include "common/files.h"
#include "common/pyfmt.h"
#include "common/text.h"
#include "corpus_keeper/corpus_keeper.h"
#include "corpus_keeper/neighbours.h"
#include "engine/engine.h"
#include "ingest/chunker.h"
#include "ingest/reader_pool.h"
#include "llm/answer_forge.h"
#include "llm/backend_selection.h"
#include "llm/llm_backend.h"
#include "common/thread_pool.h"
#include "ranking/query_grammar_stage.h"
#include "ranking/ray_engine.h"
#include "ranking/sessions.h"
#include "ranking/spatial_stage.h"
#include "ranking/term_widener.h"
#include "ranking/wave_stage.h"
#include "ranking/wormhole_stage.h"
#include "server/retrieval_cache.h"
#include "server/services.h"
#include "services/path_ingest.h"
#include "services/keeper_wiring.h"
#include "services/llm_choice.h"

namespace zirn {

namespace {

// The ray engine as the corpus keeper's whole-corpus re-index drives it.
class RayHook : public RayIndexBuilder {
 public:
  // Shares ownership of the engine with services.ray_engine, so the keeper's re-index and the
  // deferred build work on the same index.
  explicit RayHook(std::shared_ptr<RayEngine> engine) : engine_(std::move(engine)) {}
  void build_index(const engine::CorpusSnapshot& corpus) override { engine_->build_index(corpus); }
  void build_index_from(const std::function<engine::CorpusSnapshot()>& read) override {
    engine_->build_index_from(read);
  }
  void apply_changes(const engine::IndexChanges& changes) override { engine_->apply_changes(changes); }
  long long _n_anchors() const override { return static_cast<long long>(engine_->n_anchors()); }
  double _build_time_ms() const override { return engine_->build_time_ms(); }

 private:
  std::shared_ptr<RayEngine> engine_;
};

// The deferred build: waits for the corpus keeper's background indexing
// (the anchors need the core index's IDF table), then builds the anchor
// index unless a re-index has built it meanwhile. Never throws.
void deferred_ray_build(Services& services) {
  CorpusKeeper& keeper = *services.source_mgr;
  while (keeper.indexing() && !services.stopping.load()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Nothing is built on shutdown, on an empty corpus, or when a re-index already enabled the
  // engine while this thread waited.
  if (services.stopping.load() || services.ray_engine->enabled() || keeper.total_chunks() == 0) return;
  try {
    // Read once the engine records changes: a change made while the
    // snapshot is read reaches the anchors either way.
    if (!services.ray_engine->try_build_index([&keeper] { return keeper._get_corpus_dict(); })) {
      // The keeper is given the reason, so a failed build is recorded rather than silently leaving
      // the engine off.
      keeper.ray_engine_build_failed("the ray engine's anchor build failed");
      return;
    }
    keeper.ray_engine_built();
    // A build that succeeds but leaves the engine disabled prints no line.
    if (!services.ray_engine->enabled()) return;
    console_line("  RT BVH (deferred): " + group_thousands(static_cast<std::int64_t>(services.ray_engine->n_anchors())) +
                 " anchors, " + py_fixed(services.ray_engine->build_time_ms(), 0) + "ms");
  } catch (const std::exception& error) {
    console_line(std::string("  [RT] deferred anchor build failed: ") + error.what());
    keeper.ray_engine_build_failed(std::string("the ray engine's anchor build failed: ") + error.what());
  }
}

// Field filters of the query grammar read a hit's chunk from the corpus; the
// statistics route reads the indexed stages.
void connect_ranking_stages(Services& services) {
  // Hands the keeper to the query grammar so its field filters can look up a hit's chunk.
  connect_query_grammar(services.source_mgr);
  // Each entry pairs a stage name with a check that it is indexed and a reader of its statistics.
  services.stage_stats = {
      {"wave", [] { return wave_indexed(); }, [] { return wave_stats(); }},
      {"spatial", [] { return spatial_indexed(); }, [] { return spatial_stats(); }},
      {"wormhole", [] { return wormhole_indexed(); }, [] { return wormhole_stats(); }},
  };
}

void create_core_services(Services& services, const StartupOptions& options) {
  // Everything below depends on the keeper, which keeps its state under the data folder.
  services.source_mgr = std::make_shared<CorpusKeeper>(options.data_dir);
  // Refresh and the folder watcher re-chunk with it.
  services.source_mgr->set_chunk_file(keeper_chunk_file(*services.source_mgr));
  // Refusals of the reader pool are kept in a file in the data folder.
  reader_pool().keep_refusals_in(std::filesystem::path(options.data_dir) / READER_REFUSALS_FILE);
  // The list that editor refreshes are checked against, read back through editor_folders().
  services.source_mgr->set_editor_folders(options.ingest_folders);
  services.answer_eng = std::make_shared<AnswerForge>();
  // The widener reads the keeper's database and its hook is attached back to the keeper; services
  // keeps both handles.
  services.expander = std::make_shared<TermWidener>(services.source_mgr->database());
  services.expander_hook = widener_hook(services.expander);
  services.source_mgr->attach_term_widener(services.expander_hook);
  services.sessions = std::make_shared<SessionManager>(SESSION_TTL_SECONDS);
  // A size of zero or less leaves retrieval_cache empty, so no search results are cached.
  if (options.search_cache > 0) services.retrieval_cache = std::make_shared<RetrievalCache>(options.search_cache);
  connect_ranking_stages(services);
}

void load_reranker(Services& services, const StartupOptions& options) {
  try {
    auto reranker = options.load_reranker(RERANKER_MODEL);
    // A loader that returns nothing is treated like a missing reranker, so both print the install
    // hint.
    if (!reranker) throw RerankerMissing("no reranker");
    services.reranker = std::move(reranker);
    // Only a successful load sets reranker_available.
    services.reranker_available = true;
    console_line("  Reranker loaded (" + std::string(RERANKER_MODEL) + ")");
  } catch (const RerankerMissing&) {
    console_line("  Reranker not available (" + std::string(RERANKER_INSTALL_HINT) + " for better quality)");
  } catch (const std::exception& error) {
    console_line(std::string("  Reranker failed to load: ") + error.what());
  }
}

// How the restore line names the model: "default" when absent, "None" when null.
std::string model_label(const Json& settings) {
  auto it = settings.find("model");
  if (it == settings.end()) return "default";
  if (it->is_null()) return "None";
  return it->is_string() ? it->get<std::string>() : dumps(*it);
}

// Mend: a saved key that secret.key can't open (the file is missing or was
// replaced) comes back empty; say so rather than restore a keyless provider
// silently.
void warn_if_key_lost(CorpusKeeper& keeper, const std::string& provider) {
  // An error while checking the key is swallowed, so it prints no warning and never stops the
  // restore.
  try {
    if (!keeper.saved_llm_key_lost()) return;
  } catch (const std::exception&) {
    return;
  }
  // The provider comes from saved settings, so control characters are stripped before it reaches
  // the console.
  console_line("  WARNING: the saved LLM API key could not be restored (secret.key is missing or does not "
               "match); configure the " + strip_control(provider) + " provider again");
}

void restore_llm_settings(Services& services) {
  std::optional<Json> settings;
  try {
    settings = services.source_mgr->get_llm_config();
  } catch (const std::exception& error) {
    // A config that can't be read stops the restore; the LLM stays unconfigured.
    console_line(std::string("  LLM config load error: ") + error.what());
    return;
  }
  // Missing, non-object or empty settings, or settings without a provider, restore nothing and
  // print nothing.
  if (!settings || !settings->is_object() || settings->empty()) return;
  auto provider = saved_text(*settings, "provider");
  if (!provider || provider->empty()) return;
  // The warning comes before configuring, so it shows even if the provider is then restored
  // without its key.
  warn_if_key_lost(*services.source_mgr, *provider);
  try {
    configure_from_saved_settings(*services.answer_eng, *settings);
    console_line("  LLM restored: " + *provider + "/" + model_label(*settings));
  } catch (const std::exception& error) {
    console_line("  LLM restore failed (" + *provider + "): " + error.what());
  }
}

// Silent unless a local backend was registered (a build with the llama.cpp
// runtime). A model file already on disk is loaded now and answers at once.
void offer_builtin_model(Services& services) {
  // A provider restored from saved settings wins; the local model is offered only when nothing is
  // configured.
  if (services.answer_eng->configured()) return;
  try {
    if (!llama_cpp_available()) return;
    // Set once the runtime is present, whether or not the model file is already on disk.
    services.local_llm_available = true;
    if (local_model_present()) {
      services.answer_eng->configure(std::string(PROVIDER_LOCAL));
      console_line("  Built-in LLM loaded (Qwen2.5-1.5B)");
      return;
    }
    console_line("  Built-in LLM available (model downloads on first Ask)");
  } catch (...) {
  }
}

std::string depth_label(long long depth) {
  // Zero means the engine picks the depth; any other value is printed as a count grouped by
  // thousands.
  if (depth == 0) return "auto";
  return group_thousands(depth) + " candidates";
}

void apply_env_depth(const std::string& value) {
  auto depth = parse_py_int(value);
  // A value that is not a whole number or lies outside 0 to MAX_SEARCH_DEPTH is ignored; it is cut
  // to 40 code points and stripped before it is echoed.
  if (!depth || *depth < 0 || *depth > MAX_SEARCH_DEPTH) {
    console_line("  Search depth (env) ignored: '" + cut_code_points(strip_control(value), 40) +
                 "' is not a whole number from 0 to 500000");
    return;
  }
  engine::set_search_depth(static_cast<int>(*depth));
  console_line("  Search depth (env): " + depth_label(*depth));
}

void apply_saved_depth(CorpusKeeper& keeper) {
  auto saved = keeper.get_project_config("search_depth");
  if (!saved) return;
  auto depth = parse_py_int(*saved);
  // Unlike the environment value, a bad saved value is dropped without a message and the current
  // depth stays.
  if (!depth || *depth < 0 || *depth > MAX_SEARCH_DEPTH) return;
  engine::set_search_depth(static_cast<int>(*depth));
  // A restored depth of 0 is applied but not printed.
  if (*depth > 0) console_line("  Search depth restored: " + *saved + " candidates");
}

void print_banner(const Services& services, const StartupOptions& options) {
  auto provider = services.answer_eng->provider();
  console_line("");
  // The shorter banner is chosen only when a non-empty provider is configured.
  for (const std::string& line : banner_lines(options.local_address, provider && !provider->empty()))
    console_line(line);
  console_line("");
}

}  // namespace

void start_ray_engine(Services& services) {
  try {
    services.ray_engine = std::make_shared<RayEngine>();
    services.source_mgr->attach_ray_engine(std::make_shared<RayHook>(services.ray_engine));
    console_line("  Ray Engine: enabled (multi-ray spatial retrieval)");
    // The build thread is started only when chunks exist; deferred_ray_build checks the count
    // again once indexing ends.
    if (services.source_mgr->total_chunks() > 0) {
      // The thread holds services by reference, so services must outlive it; the stopping flag
      // ends its wait.
      services.ray_build = start_thread("zirn-ray-build", [&services] { deferred_ray_build(services); });
    }
  } catch (const std::exception& error) {
    // Any failure here leaves the server running with the ray engine off and the reason printed.
    console_line(std::string("  Ray Engine: disabled (") + error.what() + ")");
  }
}

void apply_saved_settings(Services& services) {
  // Reset first, so a provider from earlier settings does not survive when the saved ones no
  // longer name one.
  services.answer_eng->reset();
  restore_llm_settings(services);
  offer_builtin_model(services);
  // The environment variable takes precedence, so the depth it set is left alone.
  if (env_var("ZIRN_SEARCH_DEPTH", false)) return;
  // Back to 0 before reading the saved value, so a depth that is no longer saved returns to
  // automatic.
  engine::set_search_depth(0);
  apply_saved_depth(*services.source_mgr);
}

std::vector<std::string> banner_lines(const std::string& local_address, bool llm_ready) {
  std::vector<std::string> lines = {
      "  ┌─────────────────────────────────────────────────────┐",
      "  │  ZIRN is running → " + local_address + std::string(12, ' ') + "│",
      "  ├─────────────────────────────────────────────────────┤",
  };
  if (llm_ready) {
    lines.push_back("  │  LLM ready. Add sources and start asking.          │");
  } else {
    lines.push_back("  │  Quick setup:                                      │");
    lines.push_back("  │  1. Open " + local_address + std::string(22, ' ') + "│");
    lines.push_back("  │  2. Add a file or folder in the Sources panel       │");
    lines.push_back("  │  3. Hit Configure to connect your LLM (e.g. Ollama)│");
    lines.push_back("  │  4. Search and ask questions                        │");
    lines.push_back("  │                                                     │");
    lines.push_back("  │  Need Ollama? → https://ollama.com" + std::string(18, ' ') + "│");
    lines.push_back("  │  Then run: ollama pull llama3.2                     │");
  }
  lines.push_back("  └─────────────────────────────────────────────────────┘");
  return lines;
}

void run_startup(Services& services, const StartupOptions& options) {
  // Creates the keeper and every object wired to it; each later step reads services.source_mgr.
  create_core_services(services, options);
  // Expired memories are swept before any search can return them.
  services.source_mgr->sweep_expired_memories();
  load_reranker(services, options);
  restore_llm_settings(services);
  offer_builtin_model(services);
  if (options.enterprise_first_run) options.enterprise_first_run();
  if (options.ray_engine) start_ray_engine(services);
  // A depth from the environment takes precedence over the saved one.
  if (options.search_depth_env) {
    apply_env_depth(*options.search_depth_env);
  } else {
    apply_saved_depth(*services.source_mgr);
  }
  // The watchers start last, after create_core_services set the chunk file that refresh and the
  // watcher re-chunk with.
  services.source_mgr->start_watcher(options.watcher_interval);
  services.source_mgr->start_sync_watch();  // the tool bridge may share the data folder
  print_banner(services, options);
}

}  // namespace zirn
