// The manifest a restore leaves: in line with the restored store, as an
// opening of the folder would leave it, so the running server, another
// process opening the folder and the next start list the same sources.

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "corpus_keeper/sources_manifest.h"
#include "enterprise/restore_test_util.h"

namespace zirn::enterprise {
namespace {

namespace fs = std::filesystem;
using testing::RestoreTest;
using testing_server::make_chunk;
using testing_server::Reply;

class RestoreManifestTest : public RestoreTest {
 protected:
  // [name, chunks, files] of each listed source, in listing order.
  Json listed() {
    const Reply reply = send("GET", "/sources", "", with_key(boot_.api_key, {}));
    Json sources = Json::array();
    for (const Json& source : reply.body["sources"])
      sources.push_back(Json::array({source["name"], source["chunks"], source["files"]}));
    return sources;
  }
  void add_extra() {
    keeper().add_chunks("extra", "directory", "/extra", {make_chunk("k1", "the kestrel hovers over fields", "kes.txt")});
  }
};

TEST_F(RestoreManifestTest, ARestoreLeavesTheManifestAsAnOpeningWould) {
  struct Case {
    const char* name;
    // Makes the archive from the store as it is; then changes the store.
    std::function<std::string()> archive_then_change;
    Json sources;              // what every reader lists after the restore
    const char* changed_name;  // named in the reply's notes
  };
  const Case cases[] = {
      {"corpus.db alone, the live manifest lists a source added since",
       [this] {
         std::string archive = zip_of({{"corpus.db", member_of(backup(), "corpus.db")}});
         add_extra();
         return archive;
       },
       Json::array({Json::array({"notes", 1, 1})}), "'extra'"},
      {"sources.json alone, listing a source removed since",
       [this] {
         add_extra();
         std::string archive = zip_of({{"sources.json", member_of(backup(), "sources.json")}});
         keeper().remove_source("extra");
         return archive;
       },
       Json::array({Json::array({"notes", 1, 1})}), "'extra'"},
      {"sources.json alone, with counts the live corpus no longer has",
       [this] {
         std::string archive = zip_of({{"sources.json", member_of(backup(), "sources.json")}});
         add({make_chunk("a2", "the albatross glides for hours", "more.txt")});
         return archive;
       },
       Json::array({Json::array({"notes", 2, 2})}), "'notes'"},
  };
  add({make_chunk("a1", "the albatross migrates over southern oceans", "birds.txt")});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string archive = c.archive_then_change();
    Reply reply = restore(archive);
    ASSERT_EQ(reply.status, 200) << reply.raw.body;
    EXPECT_EQ(listed(), c.sources);
    EXPECT_NE(dumps(reply.body["notes"]).find(c.changed_name), std::string::npos) << reply.raw.body;
    restart();
    EXPECT_EQ(listed(), c.sources) << "the next start lists otherwise";
  }
}

// A take-up that fails after the keeper brought the manifest in line with
// the restored corpus puts the manifest back as it was, entries the store
// could not make again included (a folder source that is not watched).
TEST_F(RestoreManifestTest, AnUndonePutsTheManifestBackAsItWas) {
  add({make_chunk("a1", "the albatross migrates over southern oceans", "birds.txt")});
  const std::string full = backup();
  const std::string archive =
      zip_of({{"corpus.db", member_of(full, "corpus.db")}, {"enterprise.db", member_of(full, "enterprise.db")}});
  add_extra();
  const fs::path manifest = fs::path(keeper().data_dir()) / "sources.json";
  Json entries = parse_json(read_file(manifest).value()).value();
  entries["extra"]["watch"] = false;
  write_file_atomic(manifest, SourcesManifest::serialise(entries), 0600);
  const std::string before = send("GET", "/sources", "", with_key(boot_.api_key, {})).raw.body;
  ASSERT_NE(before.find("\"watch\": false"), std::string::npos) << before;
  for (const char* step : {"enterprise.db", "settings"}) {
    enterprise_->restore_step_hook = [step](std::string_view at) {
      if (at == step) throw std::runtime_error("no space left on device");
    };
    Reply reply = restore(archive);
    enterprise_->restore_step_hook = nullptr;
    EXPECT_EQ(reply.status, 500) << step << ": " << reply.raw.body;
    EXPECT_EQ(send("GET", "/sources", "", with_key(boot_.api_key, {})).raw.body, before) << step;
  }
  restart();
  EXPECT_EQ(send("GET", "/sources", "", with_key(boot_.api_key, {})).raw.body, before);
}

}  // namespace
}  // namespace zirn::enterprise
