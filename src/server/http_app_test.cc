#include "server/http_app.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <thread>

#include "common/http_client.h"

namespace zirn::http {
namespace {

std::unique_ptr<App> make_app() {
  auto app_ptr = std::make_unique<App>(AppInfo{"ZIRN", "0.1.0", "test"});
  App& app = *app_ptr;
  app.route("GET", "/search",
            {text_param("q", true, "Search query"), int_param("top_k", 20, 1, 100, "Number of results"),
             int_param("offset", 0, 0, std::nullopt)},
            [](Request& request) {
              Json body = Json::object();
              body["q"] = request.text("q");
              body["top_k"] = request.integer("top_k");
              body["offset"] = request.integer("offset");
              return Response::json(body);
            });
  app.route("GET", "/fail/http", {}, [](Request&) -> Response {
    throw HttpError(400, "Only directory sources can be refreshed");
  });
  app.route("GET", "/fail/503", {}, [](Request&) -> Response { throw HttpError(503, "busy"); });
  app.route("GET", "/fail/other", {}, [](Request&) -> Response {
    throw std::runtime_error("service not started");
  });
  app.route("GET", "/fail/empty", {}, [](Request&) -> Response { throw std::runtime_error(""); });
  app.route("DELETE", "/memory/{memory_id}", {}, [](Request& request) {
    return Response::json(Json{{"id", request.path_params.at("memory_id")}});
  });
  app.route("POST", "/exec", {}, [](Request&) { return Response::json(Json{{"ok", true}}); },
            {Guard::same_site, true});
  return app_ptr;
}

Request make_request(std::string method, std::string path,
                     std::multimap<std::string, std::string> query = {}) {
  Request request;
  request.method = std::move(method);
  request.path = std::move(path);
  request.query = std::move(query);
  return request;
}

Json body_of(const Response& response) { return *parse_json(response.body); }

TEST(HttpApp, QueryParameterBounds) {
  struct Case {
    std::multimap<std::string, std::string> query;
    int status;
  };
  const Case cases[] = {
      {{{"q", "x"}}, 200},
      {{{"q", "x"}, {"top_k", "1"}}, 200},
      {{{"q", "x"}, {"top_k", "100"}}, 200},
      {{{"q", "x"}, {"top_k", "0"}}, 422},
      {{{"q", "x"}, {"top_k", "101"}}, 422},
      {{{"q", "x"}, {"top_k", "ten"}}, 422},
      {{{"q", "x"}, {"offset", "-1"}}, 422},
      {{{"q", "x"}, {"offset", "1000000"}}, 200},
      {{}, 422},
  };
  auto app_ptr = make_app();
  App& app = *app_ptr;
  for (const Case& c : cases) {
    Request request = make_request("GET", "/search", c.query);
    Response response = app.handle(request);
    EXPECT_EQ(response.status, c.status) << response.body;
    if (c.status == 422) {
      EXPECT_EQ(body_of(response)["error"], "validation_error");
    }
  }
}

TEST(HttpApp, DefaultsFillMissingParameters) {
  auto app_ptr = make_app();
  App& app = *app_ptr;
  Request request = make_request("GET", "/search", {{"q", "hello"}});
  Json body = body_of(app.handle(request));
  EXPECT_EQ(body["top_k"], 20);
  EXPECT_EQ(body["offset"], 0);
}

TEST(HttpApp, ErrorBodies) {
  struct Case {
    std::string path;
    int status;
    std::string error;
    std::string detail;
  };
  const Case cases[] = {
      {"/fail/http", 400, "Only directory sources can be refreshed", "Only directory sources can be refreshed"},
      {"/fail/503", 503, "busy", "busy"},
      {"/fail/other", 500, "internal_error", "service not started"},
      {"/fail/empty", 500, "internal_error", ""},
  };
  auto app_ptr = make_app();
  App& app = *app_ptr;
  for (const Case& c : cases) {
    Request request = make_request("GET", c.path);
    Response response = app.handle(request);
    EXPECT_EQ(response.status, c.status) << c.path;
    EXPECT_EQ(response.body, dumps(Json{{"error", c.error}, {"detail", c.detail}})) << c.path;
  }
}

TEST(HttpApp, UnknownPathAndMethod) {
  auto app_ptr = make_app();
  App& app = *app_ptr;
  Request missing = make_request("GET", "/nowhere");
  EXPECT_EQ(app.handle(missing).status, 404);
  Request wrong_method = make_request("POST", "/search");
  EXPECT_EQ(app.handle(wrong_method).status, 405);
}

TEST(HttpApp, PathParametersAreDecoded) {
  auto app_ptr = make_app();
  App& app = *app_ptr;
  Request request = make_request("DELETE", "/memory/abc%20def");
  EXPECT_EQ(body_of(app.handle(request))["id"], "abc def");
}

TEST(HttpApp, SameSiteGuard) {
  struct Case {
    std::string host;
    std::string origin;
    std::string content_type;
    int status;
  };
  const Case cases[] = {
      {"127.0.0.1:7878", "", "application/json", 200},
      {"localhost:7878", "http://localhost:7878", "application/json", 200},
      {"[::1]:7878", "http://[::1]:7878", "application/json", 200},
      {"127.0.0.1:7878", "http://evil.example", "application/json", 403},
      {"evil.example", "", "application/json", 403},
      {"127.0.0.1:7878", "null", "application/json", 403},
      {"127.0.0.1:7878", "", "text/plain", 422},
  };
  auto app_ptr = make_app();
  App& app = *app_ptr;
  for (const Case& c : cases) {
    Request request = make_request("POST", "/exec");
    request.headers = {{"Host", c.host}, {"Content-Type", c.content_type}};
    if (!c.origin.empty()) request.headers.emplace_back("Origin", c.origin);
    EXPECT_EQ(app.handle(request).status, c.status) << c.host << " " << c.origin;
  }
}

// A page of another site that resolves its own name to 127.0.0.1 reaches
// the server with that name as Host: every route refuses it, reads too.
TEST(HttpApp, HostCheckRunsOnEveryRoute) {
  struct Case {
    std::string method;
    std::string path;
    std::string host;
    int status;
  };
  const Case cases[] = {
      {"GET", "/search", "evil.example:7878", 403},
      {"GET", "/search", "EVIL.example", 403},
      {"GET", "/no/such/route", "evil.example", 403},
      {"OPTIONS", "/search", "evil.example", 403},
      {"DELETE", "/memory/x", "rebind.localhost.evil", 403},
      {"GET", "/search", "localhost:7878", 200},
      {"GET", "/search", "LOCALHOST", 200},
      {"GET", "/search", "127.0.0.1", 200},
      {"GET", "/search", "[::1]:7878", 200},
      {"GET", "/search", "", 200},  // no Host at all (HTTP/1.0 tools): nothing to rebind
      {"GET", "/search", "lan-box:7878", 200},
      {"GET", "/search", "Lan-Box", 200},
  };
  auto app_ptr = make_app();
  App& app = *app_ptr;
  app.add_allowed_host("lan-box");
  for (const Case& c : cases) {
    Request request = make_request(c.method, c.path, {{"q", "x"}});
    if (!c.host.empty()) request.headers = {{"Host", c.host}};
    Response response = app.handle(request);
    EXPECT_EQ(response.status, c.status) << c.method << " " << c.path << " " << c.host;
    if (c.status == 403) {
      EXPECT_EQ(body_of(response)["detail"], "Host not allowed");
    }
  }
  App open({"ZIRN", "0.1.0", "test"});
  open.route("GET", "/x", {}, [](Request&) { return Response::json(Json::object()); });
  open.add_allowed_host("*");
  Request any = make_request("GET", "/x");
  any.headers = {{"Host", "whatever.example"}};
  EXPECT_EQ(open.handle(any).status, 200);
}

// Every POST, PUT, PATCH and DELETE route gets the same-site guard and takes
// a body only as JSON, whether or not it asked for the guard.
TEST(HttpApp, StateChangingRoutesAreGuardedByTheirMethod) {
  struct Case {
    std::string method;
    std::map<std::string, std::string> headers;
    std::string body;
    int status;
  };
  const Case cases[] = {
      {"DELETE", {{"Origin", "http://evil.example"}}, "", 403},
      {"DELETE", {{"Sec-Fetch-Site", "cross-site"}}, "", 403},
      {"DELETE", {{"Origin", "null"}}, "", 403},
      {"DELETE", {{"Origin", "http://localhost:5173"}}, "", 200},
      {"DELETE", {{"Origin", "http://lan-box:7878"}}, "", 200},
      {"DELETE", {}, "", 200},
      {"POST", {{"Content-Type", "text/plain"}}, "{}", 422},
      {"POST", {{"Content-Type", "application/x-www-form-urlencoded"}}, "a=b", 422},
      {"POST", {}, "{}", 422},
      {"POST", {{"Content-Type", "application/json; charset=utf-8"}}, "{}", 200},
      {"POST", {}, "", 200},  // no body: nothing to declare
      {"GET", {{"Origin", "http://evil.example"}}, "", 200},  // reads stay open to CORS
  };
  App app({"ZIRN", "0.1.0", "test"});
  app.add_allowed_host("lan-box");
  for (const char* method : {"GET", "POST", "DELETE"}) {
    app.route(method, "/thing", {}, [](Request&) { return Response::json(Json{{"ok", true}}); });
  }
  for (const Case& c : cases) {
    Request request = make_request(c.method, "/thing");
    request.headers = {{"Host", "127.0.0.1:7878"}};
    for (const auto& [name, value] : c.headers) request.headers.emplace_back(name, value);
    request.body = c.body;
    EXPECT_EQ(app.handle(request).status, c.status) << c.method << " " << c.body << " " << c.headers.size();
  }
}

std::string header_of(const Response& response, std::string_view name) {
  for (const auto& [key, value] : response.headers) {
    if (key == name) return value;
  }
  return "";
}

// CORS asks the same question as the guard: an origin that is this server
// under another of its names (same port) is its own; others follow the list.
TEST(HttpApp, CorsTreatsTheServersOwnNamesAsItsOwnOrigin) {
  auto app_ptr = make_app();
  App& app = *app_ptr;
  app.set_cors_origins({"http://app.example"});
  app.add_allowed_host("lan-box");
  struct Case {
    std::string origin;
    std::string allowed;
    std::string credentials;
  };
  const Case cases[] = {
      {"http://localhost:7878", "http://localhost:7878", "true"},
      {"http://lan-box:7878", "http://lan-box:7878", "true"},
      {"http://app.example", "http://app.example", "true"},
      {"http://localhost:5173", "", ""},  // another local page, another port
      {"http://evil.example", "", ""},
  };
  for (const Case& c : cases) {
    Request request = make_request("GET", "/search", {{"q", "x"}});
    request.headers = {{"Host", "127.0.0.1:7878"}, {"Origin", c.origin}};
    Response response = app.handle(request);
    EXPECT_EQ(header_of(response, "Access-Control-Allow-Origin"), c.allowed) << c.origin;
    EXPECT_EQ(header_of(response, "Access-Control-Allow-Credentials"), c.credentials) << c.origin;
  }
}

TEST(HttpApp, DeepJsonBodiesAreRefusedBeforeAnyCopy) {
  std::string deep;
  for (int level = 0; level < 50000; ++level) deep += "{\"a\":";
  deep += "1";
  for (int level = 0; level < 50000; ++level) deep += "}";
  Request request = make_request("POST", "/exec");
  request.body = deep;
  try {
    (void)request.json_body();
    ADD_FAILURE() << "a 50,000-level body was parsed";
  } catch (const HttpError& error) {
    EXPECT_EQ(error.status(), 422);
    EXPECT_EQ(error.detail(), "Request body nests deeper than 1000 levels");
  }
}

TEST(HttpApp, CorsNeverAllowsCredentialsWithWildcard) {
  auto app_ptr = make_app();
  App& app = *app_ptr;
  Request request = make_request("GET", "/search", {{"q", "x"}});
  request.headers = {{"Origin", "http://somewhere.example"}};
  Response response = app.handle(request);
  bool has_origin = false;
  for (const auto& [key, value] : response.headers) {
    if (key == "Access-Control-Allow-Origin") {
      has_origin = true;
      EXPECT_EQ(value, "*");
    }
    EXPECT_NE(key, "Access-Control-Allow-Credentials");
  }
  EXPECT_TRUE(has_origin);

  app.set_cors_origins({"http://app.example"});
  Request listed = make_request("GET", "/search", {{"q", "x"}});
  listed.headers = {{"Origin", "http://app.example"}};
  Response allowed = app.handle(listed);
  bool credentials = false;
  for (const auto& [key, value] : allowed.headers) {
    if (key == "Access-Control-Allow-Origin") {
      EXPECT_EQ(value, "http://app.example");
    }
    if (key == "Access-Control-Allow-Credentials") credentials = true;
  }
  EXPECT_TRUE(credentials);
}

TEST(HttpApp, ServesOverLoopbackWithStreams) {
  auto app_ptr = make_app();
  App& app = *app_ptr;
  app.route("GET", "/stream", {}, [](Request&) {
    return Response::event_stream([](StreamSink& sink) {
      sink.event("token", Json{{"text", "a"}});
      sink.event("done", Json{{"n", 1}});
    });
  });
  app.route("GET", "/stream/throws", {}, [](Request&) {
    return Response::event_stream([](StreamSink& sink) {
      sink.event("token", Json{{"text", "a"}});
      throw std::runtime_error("boom");
    });
  });
  ASSERT_TRUE(app.bind("127.0.0.1", 0));
  std::thread server([&] { app.listen_after_bind({4, 1 << 20, 5, 5}); });
  std::string base = "http://127.0.0.1:" + std::to_string(app.bound_port());

  HttpRequest get;
  get.url = base + "/search?q=caf%C3%A9&top_k=5";
  HttpResponse reply;
  for (int attempt = 0; attempt < 50 && reply.status == 0; ++attempt) {
    reply = http_request(get);
    if (reply.status == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(parse_json(reply.body).value()["q"], "café");

  HttpRequest stream;
  stream.url = base + "/stream";
  HttpResponse events = http_request(stream);
  EXPECT_EQ(events.status, 200);
  EXPECT_EQ(events.body, "event: token\ndata: {\"text\": \"a\"}\n\nevent: done\ndata: {\"n\": 1}\n\n");

  stream.url = base + "/stream/throws";
  HttpResponse broken = http_request(stream);
  EXPECT_EQ(broken.body, "event: token\ndata: {\"text\": \"a\"}\n\n");

  app.stop();
  server.join();
}

}  // namespace
}  // namespace zirn::http
