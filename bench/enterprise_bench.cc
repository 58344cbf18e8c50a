// Helper of bench/http_load.sh's enterprise run.
//   enterprise_bench serve DATA_DIR PORT open|enterprise
//       the server's routes on the core index (no ray engine) on 127.0.0.1:PORT,
//       with or without the enterprise layer (first admin: admin / bench); the
//       A/B pair that isolates the layer's cost per request
//   enterprise_bench latency URL QUERIES.tsv [API_KEY]
//       p50 and p95 (ms) of GET URL/search, one query at a time, after a warm-up

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_data.h"
#include "common/clock.h"
#include "common/http_client.h"
#include "corpus_keeper/corpus_keeper.h"
#include "enterprise/admin_routes.h"
#include "enterprise/enterprise.h"
#include "enterprise/middleware.h"
#include "ranking/stages.h"
#include "server/http_app.h"
#include "server/route_table.h"
#include "server/services.h"
#include "server/startup.h"
#include "server/version.h"

namespace {

using namespace zirn;

int serve(const std::string& data_dir, int port, bool enterprise_mode) {
  Services services;
  StartupOptions options;
  options.data_dir = data_dir;
  register_ranking_stages();
  run_startup(services, options);
  http::App app({"ZIRN", std::string(ZIRN_VERSION), "bench"});
  std::unique_ptr<enterprise::Enterprise> enterprise;
  if (enterprise_mode) {
    enterprise = std::make_unique<enterprise::Enterprise>(data_dir);
    enterprise->db.bootstrap("bench");
    app.add_layer(enterprise::enterprise_middleware(*enterprise, app));
    enterprise::mount_admin_routes(app, *enterprise, services);
  }
  register_routes(app, services);
  if (!app.bind("127.0.0.1", port)) {
    std::cerr << "cannot listen on " << port << "\n";
    return 1;
  }
  std::printf("serving (%s) on %d\n", enterprise_mode ? "enterprise" : "open", port);
  std::fflush(stdout);
  return app.listen_after_bind() ? 0 : 1;
}

double percentile(std::vector<double> values, double share) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(share * static_cast<double>(values.size())))];
}

int latency(const std::string& url, const std::string& tsv, const std::string& key) {
  auto queries = zirn::bench::read_queries(tsv);
  auto search = [&](const std::string& q) {
    HttpRequest request;
    request.url = url + "/search?q=" + bench::url_encode(q);
    if (!key.empty()) request.headers.emplace_back("X-API-Key", key);
    return http_request(request);
  };
  for (const auto& q : queries) search(q);  // warm-up
  std::vector<double> times;
  for (const auto& q : queries) {
    Stopwatch clock;
    HttpResponse response = search(q);
    times.push_back(clock.elapsed_ms());
    if (response.status != 200) {
      std::cerr << "/search answered " << response.status << "\n";
      return 1;
    }
  }
  std::printf("/search p50 %.3f ms, p95 %.3f ms (%zu queries)\n", percentile(times, 0.5), percentile(times, 0.95),
              times.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 4 && args[0] == "serve") return serve(args[1], std::stoi(args[2]), args[3] == "enterprise");
  if ((args.size() == 3 || args.size() == 4) && args[0] == "latency")
    return latency(args[1], args[2], args.size() == 4 ? args[3] : "");
  std::cerr << "usage: enterprise_bench serve DATA_DIR PORT open|enterprise | latency URL QUERIES.tsv [API_KEY]\n";
  return 2;
}
