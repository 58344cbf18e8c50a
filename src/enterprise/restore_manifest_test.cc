// The manifest a restore leaves: in line with the restored store, as an
// opening of the folder would leave it, so the running server, another
// process opening the folder and the next start list the same sources.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "enterprise/restore_test_util.h"

namespace zirn::enterprise {
namespace {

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

}  // namespace
}  // namespace zirn::enterprise
