#include "enterprise/roles.h"
#include "server/web_fonts.h"

#include <gtest/gtest.h>

namespace zirn::enterprise {
namespace {

TEST(Roles, MinimumRoleOfEachRouteClass) {
  struct Case {
    std::string_view method;
    std::string_view path;
    std::string_view want;
  };
  const Case cases[] = {
      {"GET", "/sources", "viewer"},
      {"DELETE", "/sources", "admin"},
      {"POST", "/ingest", "editor"},
      {"POST", "/config", "editor"},
      // A shell edits enterprise.db: running one, or reading what one
      // printed, is an admin's.
      {"POST", "/exec", "admin"},
      {"GET", "/cmd-history", "admin"},
      {"GET", "/search", "viewer"},
      {"POST", "/query", "viewer"},
      {"GET", "/health", ""},
      // The /admin prefix rule is a plain text test.
      {"GET", "/admin", "admin"},
      {"POST", "/admin/logout", "viewer"},  // every signed-in caller may sign out
      {"GET", "/admin/rt-stats", "admin"},
      {"GET", "/administrator", "admin"},
      // Rows this server adds: the streamed question reads like /query, and
      // writes to routes missing from the table need an editor.
      {"POST", "/query/stream", "viewer"},
      {"DELETE", "/memory/abc", "editor"},
      {"POST", "/refresh", "editor"},
      {"POST", "/config/weights", "editor"},
      {"PUT", "/anything", "editor"},
      {"post", "/ingest", "editor"},  // methods compare exactly: not the row, an unsafe default
      // Reading routes missing from the table stay at viewer.
      {"GET", "/memories", "viewer"},
      {"HEAD", "/stats", "viewer"},
      {"OPTIONS", "/search", "viewer"},
      {"GET", "", "viewer"},
  };
  for (const Case& c : cases) EXPECT_EQ(minimum_role(c.method, c.path), c.want) << c.method << " " << c.path;
}

TEST(Roles, RankTest) {
  struct Case {
    std::string_view caller;
    std::string_view minimum;
    bool passes;
  };
  const Case cases[] = {
      {"viewer", "viewer", true},  {"viewer", "editor", false}, {"editor", "editor", true},
      {"editor", "admin", false},  {"admin", "admin", true},    {"admin", "viewer", true},
      {"Admin", "viewer", false},  // off the ladder: below every role
      {"Admin", "", true},         // only an empty minimum lets it through
      {"admin", "root", false},    // a minimum off the ladder is above every role
  };
  for (const Case& c : cases) EXPECT_EQ(role_passes(c.caller, c.minimum), c.passes) << c.caller << " " << c.minimum;
}

TEST(Roles, PathsAndExemptPairs) {
  EXPECT_EQ(normalise_path("/"), "/");
  EXPECT_EQ(normalise_path("/sources/"), "/sources");
  EXPECT_EQ(normalise_path("/sources///"), "/sources");
  EXPECT_EQ(normalise_path("///"), "/");  // as the routes read it: the page
  EXPECT_TRUE(is_exempt("GET", "/"));
  EXPECT_TRUE(is_exempt("GET", "/models"));
  EXPECT_TRUE(is_exempt("POST", "/admin/login"));
  EXPECT_FALSE(is_exempt("POST", "/admin/logout"));
  EXPECT_FALSE(is_exempt("POST", "/health"));
  // The admin page itself, with its sign-in form; nothing else under /admin.
  EXPECT_TRUE(is_exempt("GET", "/admin"));
  for (const char* path : {"/admin/users", "/admin/stats", "/administrator", "/admin/../admin/users"}) {
    EXPECT_FALSE(is_exempt("GET", path)) << path;
  }
  EXPECT_FALSE(is_exempt("POST", "/admin"));
  EXPECT_FALSE(is_exempt("HEAD", "/admin"));
  // The page's fonts need no login, by their exact paths only.
  for (const std::string& font : web_font_paths()) {
    EXPECT_TRUE(is_exempt("GET", font)) << font;
    EXPECT_FALSE(is_exempt("POST", font)) << font;
    EXPECT_FALSE(is_exempt("GET", font + "/")) << font;
  }
  for (const char* path : {"/static/fonts/", "/static/fonts/x.woff2", "/static/fonts/../admin/users",
                           "/static/fonts/../../admin/users"}) {
    EXPECT_FALSE(is_exempt("GET", path)) << path;
  }
}

}  // namespace
}  // namespace zirn::enterprise
