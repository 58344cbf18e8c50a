// How many top-10 places documents added since the last whole build hold,
// between whole builds and after one, through the search pipeline:
//   added_share CHUNKS.jsonl QUERIES.tsv [BASE [ADDS]]
// Starts the server's services on a temporary data folder (ADDED_MODE=
// enterprise: with the ray engine, as enterprise mode runs it), stores the
// first BASE chunks (default 20,000) as one source and lets the index and
// its neighbours build, then adds ADDS chunks (default 183) one at a time,
// each as its own file, on the incremental road. The added chunks are
// taken from the chunks after BASE, one per query in turn that holds all
// of the query's words (so they compete for its top 10). Then runs every
// query (top 10) and counts the places added chunks hold; rebuilds the
// index whole and counts again. A served index as good as a whole build's
// gives the added chunks the same share.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench_data.h"
#include "common/files.h"
#include "common/text.h"
#include "corpus_keeper/corpus_keeper.h"
#include "engine/engine.h"
#include "engine/generation.h"
#include "ranking/ray_engine.h"
#include "ranking/stages.h"
#include "server/search_pipeline.h"
#include "server/services.h"
#include "server/startup.h"

namespace {

using namespace zirn;

std::vector<std::string> read_query_words(const std::string& path) {
  std::vector<std::string> queries;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t tab = line.find('\t');
    queries.push_back(tab == std::string::npos ? line : line.substr(tab + 1));
  }
  return queries;
}

ChunkRecord record_of(const engine::SnapshotDoc& doc, const std::string& file) {
  ChunkRecord record;
  record.doc_id = doc.doc_id;
  record.title = doc.title;
  record.text = doc.text;
  record.source_file = file;
  record.source_name = "bench";
  record.line = 1;
  return record;
}

// Top-10 places held by `added` over every query.
std::size_t places(const Services& services, const std::vector<std::string>& queries,
                   const std::set<std::string>& added) {
  std::size_t held = 0;
  for (const std::string& q : queries)
    for (const SearchResult& result : do_search(services, q, 10).results) held += added.count(result.chunk_id);
  return held;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: added_share CHUNKS.jsonl QUERIES.tsv [BASE [ADDS]]\n");
    return 2;
  }
  const std::size_t base = argc > 3 ? std::stoul(argv[3]) : 20000;
  const std::size_t adds = argc > 4 ? std::stoul(argv[4]) : 183;
  const char* mode = std::getenv("ADDED_MODE");
  const bool enterprise = mode != nullptr && std::string(mode) == "enterprise";
  engine::CorpusSnapshot chunks = bench::read_chunks(argv[1]);
  const std::vector<std::string> queries = read_query_words(argv[2]);
  if (chunks.size() <= base) {
    std::fprintf(stderr, "fewer than BASE chunks\n");
    return 1;
  }

  // One added chunk per query in turn: a later chunk that holds all its words.
  std::vector<std::string> lowered;
  for (std::size_t at = base; at < chunks.size(); ++at) lowered.push_back(to_lower(chunks[at].title + " " + chunks[at].text));
  std::vector<std::size_t> picked;
  std::set<std::size_t> taken;
  for (bool found = true; found && picked.size() < adds;) {
    found = false;
    for (const std::string& q : queries) {
      if (picked.size() >= adds) break;
      std::vector<std::string> words;
      for (std::size_t start = 0; start < q.size();) {
        std::size_t end = q.find(' ', start);
        if (end == std::string::npos) end = q.size();
        if (end > start) words.push_back(to_lower(q.substr(start, end - start)));
        start = end + 1;
      }
      for (std::size_t at = 0; at < lowered.size(); ++at) {
        if (taken.count(at)) continue;
        if (!std::all_of(words.begin(), words.end(),
                         [&](const std::string& word) { return lowered[at].find(word) != std::string::npos; }))
          continue;
        taken.insert(at);
        picked.push_back(at);
        found = true;
        break;
      }
    }
  }

  TempDir data("zirn-added-share-");
  Services services;
  StartupOptions options;
  options.data_dir = (data.path() / "data").string();
  options.watcher_interval = 3600;
  options.ray_engine = enterprise;
  register_ranking_stages();
  run_startup(services, options);

  std::vector<ChunkRecord> records;
  for (std::size_t at = 0; at < base; ++at) records.push_back(record_of(chunks[at], "base/" + std::to_string(at)));
  services.source_mgr->add_chunks("base", "directory", "/base", std::move(records));
  services.source_mgr->settle_index();
  while (enterprise && !services.ray_engine->enabled()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const std::size_t built = engine::current_generation()->built_doc_count;

  std::set<std::string> added;
  for (std::size_t index : picked) {
    const engine::SnapshotDoc& doc = chunks[base + index];
    const std::string file = "adds/" + std::to_string(index) + ".txt";
    services.source_mgr->add_chunks("add" + std::to_string(index), "file", file, {record_of(doc, file)});
    added.insert(doc.doc_id);
  }
  const bool rebuilt_between = engine::current_generation()->built_doc_count != built;
  const std::size_t between = places(services, queries, added);
  services.source_mgr->rebuild_index();
  const std::size_t after = places(services, queries, added);
  std::printf("added_share\tmode=%s\tbase=%zu\tadds=%zu\tqueries=%zu\tplaces_between_builds=%zu\t"
              "places_after_rebuild=%zu\trebuilt_between=%d\n",
              enterprise ? "enterprise" : "plain", base, added.size(), queries.size(), between, after,
              rebuilt_between ? 1 : 0);
  return 0;
}
