/*
 * Starts and runs the server: binds the port, prepares the data folder, wires enterprise mode,
 * registers routes, runs start-up, then serves until a stop signal. With exit_after_startup it
 * skips binding and serving and returns after run_startup, as a configuration check. Every failure
 * path shown prints a console line and returns EXIT_FAILED, and run_server catches every
 * exception. Declaration order in serve matters: later locals are destroyed first, so the
 * enterprise extension goes before app and services, and StopSignals outlasts them all.
 */
#include "server/server_main.h"

#include <exception>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "common/console.h"
#include "common/files.h"
#include "corpus_keeper/corpus_keeper.h"
#include "ingest/data_folders.h"
#ifdef ZIRN_WITH_ONBOARD
#include "onboard/local_llm_backend.h"
#endif
#include "ranking/stages.h"
#include "server/data_dir.h"
#include "server/http_app.h"
#include "server/route_table.h"
#include "server/server_config.h"
#include "server/services.h"
#include "server/startup.h"
#include "server/stop_signals.h"
#include "server/version.h"

namespace zirn {

namespace {

constexpr int EXIT_FAILED = 1;

// Enterprise mode fails closed: when any step of its set-up fails the
// server exits rather than serve without logins.
std::unique_ptr<EnterpriseExtension> wire_enterprise(const EnterpriseFactory& factory, http::App& app,
                                                     Services& services, const std::string& data_dir) {
  try {
    // A missing factory, a throwing factory and a throwing wire all end as nullptr, which serve
    // turns into an exit.
    if (!factory) throw std::runtime_error("this build has no enterprise module");
    std::unique_ptr<EnterpriseExtension> extension = factory();
    extension->wire(app, services, data_dir);
    return extension;
  } catch (const std::exception& error) {
    console_line(std::string("  Enterprise module not available: ") + error.what());
    return nullptr;
  }
}

bool prepare_data_dir(const std::string& data_dir) {
  try {
    ensure_directory(data_dir);
    return true;
  } catch (const std::exception& error) {
    console_error("  Cannot create the data directory " + data_dir + ": " + error.what());
    return false;
  }
}

std::string local_address(const ServerConfig& config, int port) {
  std::string host = config.host == "0.0.0.0" || config.host == "::" ? "localhost" : config.host;
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  return "http://" + host + ":" + std::to_string(port);
}

int serve(const ServerConfig& config, bool exit_after_startup, const EnterpriseFactory& enterprise_factory) {
  StopSignals stop;  // declared first: its grace period also covers the teardown below
  Services services;
  const std::string data_dir = resolve_data_dir();

  http::App app({"ZIRN", std::string(ZIRN_VERSION), "Make any data searchable with cited answers."});
  app.set_cors_origins(config.cors_origins);
  // The bind host and every ZIRN_ALLOWED_HOSTS name are accepted as Host names.
  app.add_allowed_host(config.host);
  for (const std::string& host : config.allowed_hosts) app.add_allowed_host(host);
  // Warnings are printed even on a configuration check.
  for (const std::string& warning : config.warnings) console_line(warning);
  // The port first: a start that can't have it leaves no new data folder.
  if (!exit_after_startup && !app.bind(config.host, config.port)) {
    console_error("  Could not listen on " + config.host + ":" + std::to_string(config.port) + ": " + app.bind_error());
    return EXIT_FAILED;
  }
  if (!prepare_data_dir(data_dir)) return EXIT_FAILED;
  protect_data_folder(data_dir);  // the corpus keeper does too; enterprise.db and backups live there as well
  // Declared after app and services: it refers to both, so it goes first.
  std::unique_ptr<EnterpriseExtension> enterprise;
  if (config.enterprise) {
    enterprise = wire_enterprise(enterprise_factory, app, services, data_dir);
    if (!enterprise) return EXIT_FAILED;
  }
  // The server's routes come after enterprise wiring, which the extension interface requires.
  register_routes(app, services);

  // Skipped on a configuration check, since nothing was bound.
  if (!exit_after_startup && is_loopback_host(config.host) && !app.localhost_is_own()) {
    console_line("  WARNING: another program listens on the other loopback address of port " +
                 std::to_string(app.bound_port()) + ": pages at localhost may be its and can't change anything "
                 "here; open " + local_address(config, app.bound_port()));
  }
  StartupOptions options;
  options.data_dir = data_dir;
  options.search_depth_env = config.search_depth;
  options.search_cache = config.search_cache;
  options.ingest_folders = config.ingest_folders;
  // A configuration check shows the configured port; otherwise the port actually bound, which
  // differs when ZIRN_PORT is 0.
  options.local_address = local_address(config, exit_after_startup ? config.port : app.bound_port());
  if (enterprise) {
    EnterpriseStart start{options.local_address + "/admin", serves_beyond_loopback(config), config.admin_password,
                          exit_after_startup};
    // Captures enterprise by reference and start by value; it must run within serve, where the
    // extension still exists.
    options.enterprise_first_run = [&enterprise, start] { enterprise->first_run(start); };
    options.ray_engine = true;
  }
  register_ranking_stages();
#ifdef ZIRN_WITH_ONBOARD
  register_onboard_backend();
#endif
  run_startup(services, options);
  if (exit_after_startup) return 0;

  // On a stop signal, pending source-manager writes are cancelled before the app stops.
  stop.start([&app, &services] {
    if (services.source_mgr) services.source_mgr->cancel_writes();
    app.stop();
  });
  http::ServerLimits limits;
  limits.worker_threads = config.http_threads;
  // A search_slots of 0 passes through as no limit.
  limits.compute_threads = config.search_slots;
  // Large uploads (a restore) wait on the data folder's disk, not in memory
  // (the temp folder may be a RAM disk).
  limits.spool_dir = data_dir;
  bool served = app.listen_after_bind(limits);
  stop.disarm();
  return served ? 0 : EXIT_FAILED;
}

}  // namespace

int run_server(bool exit_after_startup, const EnterpriseFactory& enterprise) {
  // Stop signals are blocked before the configuration is read and before any server object exists.
  block_stop_signals();
  try {
    ServerConfig config = read_server_config();
    // A fatal setting ends the program before anything is bound or written.
    if (config.fatal) {
      console_error("  " + *config.fatal);
      return EXIT_FAILED;
    }
    return serve(config, exit_after_startup, enterprise);
  } catch (const std::exception& error) {
    console_error(std::string("  Start-up failed: ") + error.what());
    return EXIT_FAILED;
  } catch (...) {
    console_error("  Start-up failed: unknown error");
    return EXIT_FAILED;
  }
}

}  // namespace zirn
