/*
 * Tests the HTTP application layer: query validation, error bodies, path decoding, host and
 * same-site checks, CORS, layers, cookies, body limits and serving over a loopback socket. Most
 * tests build an App with make_app, fill a Request with make_request and call App::handle
 * directly, then read the JSON reply with body_of. The socket tests bind port 0, run
 * listen_after_bind on a thread, talk to bound_port through http_request or the raw exchange
 * helper, and finish with stop and then join. Each test builds its own App, so routes, layers,
 * allowed hosts and CORS lists added in one test never reach another.
 */
#include "server/http_app.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <stdexcept>
#include <thread>

#include "common/files.h"
#include "common/http_client.h"
#include "common/spooled_body.h"

namespace zirn::http {
namespace {

// Builds the common fixture: /search with one required text parameter and two bounded integers,
// four /fail routes that throw in different ways, a DELETE route with a path parameter, and a POST
// route that asks for the same-site guard.
std::unique_ptr<App> make_app() {
  auto app_ptr = std::make_unique<App>(AppInfo{"ZIRN", "0.1.0", "test"});
  App& app = *app_ptr;
  // top_k defaults to 20 and must lie in 1..100. offset defaults to 0 with a minimum of 0 and no
  // maximum (nullopt), which is why offset 1000000 passes in QueryParameterBounds.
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
  // An HttpError's message becomes both "error" and "detail" of the reply, as ErrorBodies checks.
  app.route("GET", "/fail/http", {}, [](Request&) -> Response {
    throw HttpError(400, "Only directory sources can be refreshed");
  });
  app.route("GET", "/fail/503", {}, [](Request&) -> Response { throw HttpError(503, "busy"); });
  // Any other exception becomes a 500 with "internal_error" as error and the exception's message
  // as detail.
  app.route("GET", "/fail/other", {}, [](Request&) -> Response {
    throw std::runtime_error("service not started");
  });
  // An empty message still yields a reply, with an empty detail string.
  app.route("GET", "/fail/empty", {}, [](Request&) -> Response { throw std::runtime_error(""); });
  app.route("DELETE", "/memory/{memory_id}", {}, [](Request& request) {
    return Response::json(Json{{"id", request.path_params.at("memory_id")}});
  });
  // The options ask for the same-site guard explicitly; SameSiteGuard checks Origin against Host
  // and requires a JSON Content-Type on this route.
  app.route("POST", "/exec", {}, [](Request&) { return Response::json(Json{{"ok", true}}); },
            {Guard::same_site, true});
  return app_ptr;
}

// Builds a request with no headers, so it carries no Host; HostCheckRunsOnEveryRoute shows that a
// missing Host passes the host check, which lets the header-less tests reach their routes.
Request make_request(std::string method, std::string path,
                     std::multimap<std::string, std::string> query = {}) {
  Request request;
  request.method = std::move(method);
  request.path = std::move(path);
  request.query = std::move(query);
  return request;
}

// Parses a reply body as JSON so tests can read single fields.
Json body_of(const Response& response) { return *parse_json(response.body); }

// The search restarts one past each match, so overlapping matches count: "aa" occurs twice in
// "aaa".
std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// Sends each request on one connection to 127.0.0.1:port and reads its
// reply (headers and a Content-Length body) before sending the next.
std::string exchange(int port, const std::vector<std::string>& requests) {
  // If socket or connect fails, the loop is skipped and an empty string comes back, which the
  // callers' count checks then report.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string replies;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    // A 5-second receive timeout makes recv fail instead of blocking forever when the server sends
    // no full reply.
    timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    for (const std::string& request : requests) {
      // send may take only part of the buffer, so it is called again from the first unsent byte;
      // any error or zero return stops sending.
      for (std::size_t sent = 0; sent < request.size();) {
        ssize_t wrote = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (wrote <= 0) break;
        sent += static_cast<std::size_t>(wrote);
      }
      std::string reply;
      char buffer[4096];
      std::size_t want = std::string::npos;
      // Reading stops once the expected total is reached, or on close, error or timeout while the
      // total is still unknown or unmet.
      while (want == std::string::npos || reply.size() < want) {
        ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        reply.append(buffer, static_cast<std::size_t>(got));
        std::size_t end = reply.find("\r\n\r\n");
        // The header name must match exactly, including case and the single space; a reply without
        // it is read until the peer closes or the timeout fires.
        std::size_t length = reply.find("Content-Length: ");
        if (want == std::string::npos && end != std::string::npos && length != std::string::npos) {
          // Total length is head plus blank line plus body: if "\r\n\r\n" starts at index 96 and
          // Content-Length is 20, want is 96 + 4 + 20 = 120. stoul stops at the first non-digit,
          // the "\r".
          want = end + 4 + std::stoul(reply.substr(length + 16));
        }
      }
      // Replies are joined without separators; callers count status lines and bodies in the joined
      // text.
      replies += reply;
    }
  }
  ::close(fd);
  return replies;
}

// Checks that integer bounds are inclusive at both ends and that every refusal, including a
// missing required q, is a 422 whose error field is "validation_error".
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

// Absent optional parameters take their declared defaults, 20 for top_k and 0 for offset.
TEST(HttpApp, DefaultsFillMissingParameters) {
  auto app_ptr = make_app();
  App& app = *app_ptr;
  Request request = make_request("GET", "/search", {{"q", "hello"}});
  Json body = body_of(app.handle(request));
  EXPECT_EQ(body["top_k"], 20);
  EXPECT_EQ(body["offset"], 0);
}

// The whole body is compared as serialized text, so key order ("error" then "detail") and spacing
// from dumps are part of what is checked.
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

// A path that no route knows gives 404; a known path under another method gives 405.
TEST(HttpApp, UnknownPathAndMethod) {
  auto app_ptr = make_app();
  App& app = *app_ptr;
  Request missing = make_request("GET", "/nowhere");
  EXPECT_EQ(app.handle(missing).status, 404);
  Request wrong_method = make_request("POST", "/search");
  EXPECT_EQ(app.handle(wrong_method).status, 405);
}

// Percent escapes are decoded before path parameters are taken, so %20 arrives as a space.
TEST(HttpApp, PathParametersAreDecoded) {
  auto app_ptr = make_app();
  App& app = *app_ptr;
  Request request = make_request("DELETE", "/memory/abc%20def");
  EXPECT_EQ(body_of(app.handle(request))["id"], "abc def");
}

// Every case posts to the guarded /exec route; the Origin must name the same scheme, host and port
// as Host, compared without regard to case, with port 80 equal to no port.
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
      // Listening on 127.0.0.1 only: a page at [::1] is another program's.
      {"[::1]:7878", "http://[::1]:7878", "application/json", 403},
      {"127.0.0.1:7878", "http://evil.example", "application/json", 403},
      {"evil.example", "", "application/json", 403},
      {"127.0.0.1:7878", "null", "application/json", 403},
      {"127.0.0.1:7878", "", "text/plain", 422},
      // The server's own origin is scheme, served name and port: a page on
      // another port of this machine (a dev server, another local app) is
      // another site.
      {"127.0.0.1:7878", "http://localhost:7878", "application/json", 200},
      {"127.0.0.1:7878", "HTTP://LocalHost:7878", "application/json", 200},
      {"localhost", "http://localhost", "application/json", 200},
      {"localhost", "http://localhost:80", "application/json", 200},
      {"127.0.0.1:7878", "http://localhost:9999", "application/json", 403},
      {"127.0.0.1:7878", "http://127.0.0.1:9999", "application/json", 403},
      {"[::1]:7878", "http://[::1]:9999", "application/json", 403},
      {"127.0.0.1:7878", "http://127.0.0.1", "application/json", 403},
      {"localhost", "http://localhost:8080", "application/json", 403},
      {"127.0.0.1:7878", "ws://127.0.0.1:7878", "application/json", 403},
      {"127.0.0.1:7878", "http://127.0.0.1:7878/", "application/json", 403},  // an Origin has no path
      {"127.0.0.1:7878", "http://user@127.0.0.1:7878", "application/json", 403},
      {"", "http://127.0.0.1:7878", "application/json", 403},  // nothing to be the same as
  };
  auto app_ptr = make_app();
  App& app = *app_ptr;
  for (const Case& c : cases) {
    Request request = make_request("POST", "/exec");
    request.headers = {{"Host", c.host}, {"Content-Type", c.content_type}};
    // An empty origin in a case means the header is left out, not sent empty.
    if (!c.origin.empty()) request.headers.emplace_back("Origin", c.origin);
    EXPECT_EQ(app.handle(request).status, c.status) << c.host << " " << c.origin;
  }
}

// A page of another site that resolves its own name to 127.0.0.1 reaches
// the server with that name as Host: every route refuses it, reads too.
TEST(HttpApp, HostCheckRunsOnEveryRoute) {
  // Host checking happens before routing: an unknown path and an OPTIONS request both get 403 when
  // the Host is not allowed.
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
  // Names added here are allowed alongside the loopback names; the cases show the match ignores
  // case and any port.
  app.add_allowed_host("lan-box");
  for (const Case& c : cases) {
    Request request = make_request(c.method, c.path, {{"q", "x"}});
    // An empty case host sends no Host header at all.
    if (!c.host.empty()) request.headers = {{"Host", c.host}};
    Response response = app.handle(request);
    EXPECT_EQ(response.status, c.status) << c.method << " " << c.path << " " << c.host;
    if (c.status == 403) {
      // Every refusal carries the same detail text, whatever the route or method.
      EXPECT_EQ(body_of(response)["detail"], "Host not allowed");
    }
  }
  // A separate App whose allowed list holds "*" accepts any Host.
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
  // The routes here are registered without guard options, yet DELETE and POST are still checked;
  // GET is not.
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
      {"DELETE", {{"Origin", "http://localhost:5173"}}, "", 403},  // another local page
      {"DELETE", {{"Origin", "http://lan-box:5173"}}, "", 403},
      {"DELETE", {{"Origin", "http://lan-box:7878"}}, "", 200},  // a served name, the served port
      {"DELETE", {{"Origin", "https://lan-box:7878"}}, "", 200},  // through a proxy that ends TLS
      {"DELETE", {{"Sec-Fetch-Site", "same-site"}}, "", 403},    // another port of this host
      {"DELETE", {{"Sec-Fetch-Site", "same-origin"}}, "", 200},
      {"DELETE", {{"Origin", "http://localhost:7878"}, {"Sec-Fetch-Site", "same-origin"}}, "", 200},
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
  // The same path takes three methods, so a single route table serves every case.
  for (const char* method : {"GET", "POST", "DELETE"}) {
    app.route(method, "/thing", {}, [](Request&) { return Response::json(Json{{"ok", true}}); });
  }
  for (const Case& c : cases) {
    Request request = make_request(c.method, "/thing");
    // The fixed Host sets the server's own origin to port 7878, which the Origin cases are
    // measured against.
    request.headers = {{"Host", "127.0.0.1:7878"}};
    // std::map sorts header names, so Origin is always added before Sec-Fetch-Site in the combined
    // case.
    for (const auto& [name, value] : c.headers) request.headers.emplace_back(name, value);
    request.body = c.body;
    // Sec-Fetch-Site passes only as "same-origin"; a POST body with a missing or non-JSON
    // Content-Type is 422, while an empty body needs no type.
    EXPECT_EQ(app.handle(request).status, c.status) << c.method << " " << c.body << " " << c.headers.size();
  }
}

// Returns the first header whose name matches exactly in case; an absent header and an empty value
// both come back as "".
std::string header_of(const Response& response, std::string_view name) {
  for (const auto& [key, value] : response.headers) {
    if (key == name) return value;
  }
  return "";
}

// CORS asks the same question as the guard: an origin that is this server
// under another of its names (same port) is its own; others follow the list.
TEST(HttpApp, CorsTreatsTheServersOwnNamesAsItsOwnOrigin) {
  // The CORS list holds only one outside origin, yet the server's own names at port 7878 are
  // echoed back with credentials.
  auto app_ptr = make_app();
  App& app = *app_ptr;
  app.set_cors_origins({"http://app.example"});
  app.add_allowed_host("lan-box");
  struct Case {
    std::string origin;
    std::string allowed;
    std::string credentials;
  };
  // Another port on a loopback name gets no CORS headers at all, the same as an unrelated site.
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

// 50,000 nested objects make the body; parsing must stop at 1000 levels and report it as a 422
// HttpError with that exact detail.
TEST(HttpApp, DeepJsonBodiesAreRefusedBeforeAnyCopy) {
  std::string deep;
  for (int level = 0; level < 50000; ++level) deep += "{\"a\":";
  deep += "1";
  for (int level = 0; level < 50000; ++level) deep += "}";
  Request request = make_request("POST", "/exec");
  request.body = deep;
  try {
    (void)request.json_body();
    // Reaching this line means json_body returned instead of throwing, which fails the test.
    ADD_FAILURE() << "a 50,000-level body was parsed";
  } catch (const HttpError& error) {
    EXPECT_EQ(error.status(), 422);
    EXPECT_EQ(error.detail(), "Request body nests deeper than 1000 levels");
  }
}

// With no CORS list set, any origin gets "*" and no credentials header; the loop checks the
// credentials header is absent on every header entry.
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

  // Once a list is set, a listed origin is echoed verbatim and credentials are allowed.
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

// Serves real sockets: a JSON route with a UTF-8 query, a stream that finishes, and a stream whose
// producer throws after one event.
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
  // Binding to port 0 lets the system pick a free port, which bound_port reports, so the tests
  // never collide over a fixed port.
  std::thread server([&] { app.listen_after_bind({4, 1 << 20, 5, 5}); });
  std::string base = "http://127.0.0.1:" + std::to_string(app.bound_port());

  HttpRequest get;
  get.url = base + "/search?q=caf%C3%A9&top_k=5";
  HttpResponse reply;
  // Status 0 means no reply yet; up to 50 tries at 20 ms give the server thread about a second to
  // start accepting.
  for (int attempt = 0; attempt < 50 && reply.status == 0; ++attempt) {
    reply = http_request(get);
    if (reply.status == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(reply.status, 200);
  // caf%C3%A9 is the percent-encoded UTF-8 of "café", so this shows the query is decoded to UTF-8
  // text.
  EXPECT_EQ(parse_json(reply.body).value()["q"], "café");

  HttpRequest stream;
  stream.url = base + "/stream";
  HttpResponse events = http_request(stream);
  EXPECT_EQ(events.status, 200);
  // Each event is written as an "event:" line, a "data:" line holding its JSON, then a blank line.
  EXPECT_EQ(events.body, "event: token\ndata: {\"text\": \"a\"}\n\nevent: done\ndata: {\"n\": 1}\n\n");

  stream.url = base + "/stream/throws";
  HttpResponse broken = http_request(stream);
  // When the producer throws, the events already sent remain and the reply ends there, with no
  // error event added.
  EXPECT_EQ(broken.body, "event: token\ndata: {\"text\": \"a\"}\n\n");

  // stop comes before join because the server thread stays in listen_after_bind until it is
  // stopped.
  app.stop();
  server.join();
}

// A whole reply's head waits for its body (one send); a streamed reply's head
// goes out before its first event, and an empty body still ends the reply.
TEST(HttpApp, HeldHeadsGoOutWithTheirBodyAndStreamsStartAtOnce) {
  auto app_ptr = make_app();
  App& app = *app_ptr;
  const std::string big(20000, 'z');
  // 20000 bytes make a body large enough to span several 4096-byte reads in exchange.
  app.route("GET", "/whole", {}, [&](Request&) { return Response::json(Json{{"text", big}}); });
  std::promise<void> go;
  std::shared_future<void> started = go.get_future().share();
  // The stream waits on a shared_future, which is copied into the handler and the producer so both
  // can wait on the same promise.
  app.route("GET", "/wait", {}, [started](Request&) {
    return Response::event_stream([started](StreamSink& sink) {
      started.wait();
      sink.event("done", Json{{"n", 1}});
    });
  });
  ASSERT_TRUE(app.bind("127.0.0.1", 0));
  std::thread server([&] { app.listen_after_bind({4, 1 << 20, 5, 5}); });

  const std::string get = "GET /whole HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  // Three requests share one connection; OPTIONS is answered 200 with no body, so the big body
  // shows up exactly twice.
  const std::string replies =
      exchange(app.bound_port(), {get, "OPTIONS /whole HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", get});
  EXPECT_EQ(count_of(replies, "HTTP/1.1 200"), 3) << replies.substr(0, 300);
  EXPECT_EQ(count_of(replies, big), 2);

  // A raw socket is used so the head can be read while the stream is still held back.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(app.bound_port()));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  // Connection: close makes the server end the connection after the stream, which ends the final
  // read loop.
  const std::string wait = "GET /wait HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(::send(fd, wait.data(), wait.size(), MSG_NOSIGNAL), static_cast<ssize_t>(wait.size()));
  std::string received;
  char buffer[4096];
  // Only the head is awaited here; the producer is still blocked on the promise, so reaching the
  // blank line shows the head went out before any event.
  while (received.find("\r\n\r\n") == std::string::npos) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    received.append(buffer, static_cast<std::size_t>(got));
  }
  EXPECT_EQ(received.rfind("HTTP/1.1 200", 0), 0u) << received;
  // Releasing the promise lets the producer send its one event and finish the reply.
  go.set_value();
  // Reads until the server closes or the 5-second timeout fires, then checks the event arrived.
  for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) received.append(buffer, static_cast<std::size_t>(got));
  ::close(fd);
  EXPECT_NE(received.find("event: done"), std::string::npos) << received;

  app.stop();
  server.join();
}

TEST(HttpApp, LayersWrapTheWholeChainWithAContinuation) {
  auto app_ptr = make_app();
  App& app = *app_ptr;
  std::vector<std::string> trace;
  // Layers nest in reverse order of addition: this first one runs innermost, next to the route,
  // and sets the caller the route reads.
  app.add_layer([&trace](Request& request, const App::Next& next) {
    trace.push_back("inner " + request.path);
    request.caller = Caller{"user_1", "default", "ann", "viewer", std::nullopt};
    Response response = next(request);
    trace.push_back("inner saw " + std::to_string(response.status));
    return response;
  });
  // Added second, this layer runs first; it can answer on its own without calling next, or append
  // headers after the inner chain returns.
  app.add_layer([&trace](Request& request, const App::Next& next) {
    trace.push_back("outer");
    if (request.header("X-Stop") == "yes") return Response::json(Json{{"error", "stopped"}}, 401);
    Response response = next(request);
    response.headers.emplace_back("X-Outer", "1");
    return response;
  });
  app.route("GET", "/whoami", {}, [](Request& request) {
    return Response::json(Json{{"user", request.caller ? request.caller->username : ""}});
  });
  Request who = make_request("GET", "/whoami");
  Response answered = app.handle(who);
  EXPECT_EQ(body_of(answered)["user"], "ann");
  EXPECT_EQ(trace, (std::vector<std::string>{"outer", "inner /whoami", "inner saw 200"}));
  // The outer layer's header is pushed last, after everything the route and the inner layers set.
  EXPECT_EQ(answered.headers.back(), (std::pair<std::string, std::string>{"X-Outer", "1"}));

  // Error replies of the routes pass through the layers as responses.
  trace.clear();
  // A route's HttpError reaches the inner layer as a 503 response rather than as an exception.
  Request failing = make_request("GET", "/fail/503");
  EXPECT_EQ(app.handle(failing).status, 503);
  EXPECT_EQ(trace.back(), "inner saw 503");

  // An outer layer's own answer skips everything inside, CORS included.
  trace.clear();
  // An OPTIONS request with an Origin would normally get CORS handling; the outer layer's 401
  // comes back without it.
  Request stopped = make_request("OPTIONS", "/search");
  stopped.headers = {{"X-Stop", "yes"}, {"Origin", "http://app.example"}};
  Response refused = app.handle(stopped);
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(trace, std::vector<std::string>{"outer"});
  for (const auto& [key, value] : refused.headers) EXPECT_NE(key, "Access-Control-Allow-Origin");

  // A layer that throws is answered like a handler that throws.
  app.add_layer([](Request&, const App::Next&) -> Response { throw std::runtime_error("store down"); });
  // The throwing layer was added last, so it is now the outermost and runs before the others; its
  // message becomes the 500's detail.
  Request broken = make_request("GET", "/whoami");
  Response failed = app.handle(broken);
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(body_of(failed)["detail"], "store down");
}

TEST(HttpApp, PathsAreDecodedOnceForLayersAndRoutesAlike) {
  auto app_ptr = make_app();
  App& app = *app_ptr;
  std::string layer_saw;
  app.add_layer([&layer_saw](Request& request, const App::Next& next) {
    layer_saw = request.path;
    return next(request);
  });
  // The :path parameter takes the rest of the path, slashes included, but an empty rest does not
  // match, so "/keys/" is 404.
  app.route("DELETE", "/keys/{prefix:path}", {}, [](Request& request) {
    return Response::json(Json{{"prefix", request.path_params.at("prefix")}});
  });
  struct Case {
    std::string sent;
    int status;
    std::string seen;
  };
  // The layer records request.path, so each case shows what layers see after the single decode,
  // and that unmatched paths are decoded too.
  const Case cases[] = {
      {"/memory/abc%20def", 200, "/memory/abc def"},
      // "%2561" decodes to "%61" once; routes must not decode it to "a" again.
      {"/memory/%2561", 200, "/memory/%61"},
      {"/keys/zirn_a%2Fb%3F_x", 200, "/keys/zirn_a/b?_x"},
      {"/keys/", 404, "/keys/"},
  };
  for (const Case& c : cases) {
    Request request = make_request("DELETE", c.sent);
    Response response = app.handle(request);
    EXPECT_EQ(response.status, c.status) << c.sent;
    EXPECT_EQ(layer_saw, c.seen) << c.sent;
  }
  // An encoded slash and question mark inside the prefix survive as literal characters rather than
  // splitting the path or starting a query.
  Request prefix = make_request("DELETE", "/keys/zirn_a%2Fb%3F_x");
  EXPECT_EQ(body_of(app.handle(prefix))["prefix"], "zirn_a/b?_x");
  // The route gets "%61" exactly as the layer saw it, with no second decode.
  Request id = make_request("DELETE", "/memory/%2561");
  EXPECT_EQ(body_of(app.handle(id))["id"], "%61");
}

TEST(HttpApp, CookiesByName) {
  Request request = make_request("GET", "/");
  // Both header spellings are searched, quotes around a value are removed, and only a whole cookie
  // name matches, so "zirn" finds nothing.
  request.headers = {{"Cookie", "theme=dark; zirn_session=\"tok-1\""}, {"cookie", "other=x"}};
  EXPECT_EQ(request.cookie("zirn_session"), "tok-1");
  EXPECT_EQ(request.cookie("other"), "x");
  EXPECT_EQ(request.cookie("theme"), "dark");
  EXPECT_EQ(request.cookie("missing"), "");
  EXPECT_EQ(request.cookie("zirn"), "");
}

// A pre-flight decides whether a page may send JSON or headers of its own:
// only the server's own pages and the listed origins get leave; the open
// "*" for reads gives none.
TEST(HttpApp, PreflightsAnswerOnlyOwnAndListedOrigins) {
  struct Case {
    std::string origin;
    int status;
    std::string allowed;
  };
  const Case cases[] = {
      {"http://127.0.0.1:7878", 200, "http://127.0.0.1:7878"},
      {"http://localhost:7878", 200, "http://localhost:7878"},
      {"http://app.example", 200, "http://app.example"},  // listed
      {"http://localhost:9999", 403, ""},
      {"http://127.0.0.1:5173", 403, ""},
      {"http://evil.example", 403, ""},
      {"null", 403, ""},
      {"", 200, ""},  // no browser: nothing to allow
  };
  // Each case runs under a list with "*" and under one without; the outcomes are the same, so "*"
  // never grants a pre-flight.
  for (const std::vector<std::string>& listed :
       {std::vector<std::string>{"*", "http://app.example"}, std::vector<std::string>{"http://app.example"}}) {
    auto app_ptr = make_app();
    app_ptr->set_cors_origins(listed);
    for (const Case& c : cases) {
      Request preflight = make_request("OPTIONS", "/exec");
      preflight.headers = {{"Host", "127.0.0.1:7878"}, {"Access-Control-Request-Method", "POST"}};
      // An empty case origin sends no Origin: the reply is 200 with no allow-origin header.
      if (!c.origin.empty()) preflight.headers.emplace_back("Origin", c.origin);
      Response answer = app_ptr->handle(preflight);
      EXPECT_EQ(answer.status, c.status) << c.origin;
      EXPECT_EQ(header_of(answer, "Access-Control-Allow-Origin"), c.allowed) << c.origin;
      if (c.status == 200) {
        // An accepted pre-flight names PATCH among the allowed methods even though it asked only
        // about POST.
        EXPECT_NE(header_of(answer, "Access-Control-Allow-Methods").find("PATCH"), std::string::npos) << c.origin;
      }
    }
  }
}

// Each route's body limit is the intake's, answered before the body is
// read; a spooled route gets its body as a private, unnamed file, and only
// after the layers and guards let its head through.
TEST(HttpApp, BodiesAreTakenUnderEachRoutesLimit) {
  auto app_ptr = make_app();
  App& app = *app_ptr;
  RouteOptions small;
  // raw_body hands the bytes to the handler as they came; with max_body_bytes at 100, a 100-byte
  // body passes and 101 gets 413.
  small.raw_body = true;
  small.max_body_bytes = 100;
  app.route("POST", "/small", {}, [](Request& request) { return Response::json(Json{{"size", request.body.size()}}); },
            small);
  RouteOptions spooled;
  spooled.raw_body = true;
  spooled.max_body_bytes = 1 << 20;
  // A spooled body is held in a file reached through spooled_body, and request.body stays empty,
  // as "buffered" 0 shows below.
  spooled.body = BodyMode::spooled;
  app.route("POST", "/upload", {}, [](Request& request) {
    if (!request.spooled_body) return Response::json(Json{{"size", 0}});
    struct stat info {};
    ::fstat(request.spooled_body->fd(), &info);
    // pread reads the first five bytes at offset 0 without moving the descriptor's file position;
    // a failed or short read trims the string to what came back.
    std::string first(5, '\0');
    const ssize_t got = ::pread(request.spooled_body->fd(), first.data(), first.size(), 0);
    first.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return Response::json(Json{{"size", request.spooled_body->size()},
                               {"buffered", request.body.size()},
                               {"mode", static_cast<int>(info.st_mode & 0777)},
                               {"links", static_cast<int>(info.st_nlink)},
                               {"first", first}});
  }, spooled);
  std::atomic<int> admissions{0};
  std::atomic<int> outcomes{0};
  app.add_layer([&](Request& request, const App::Next& next) {
    if (request.header("X-Deny") == "1") return Response::json(Json{{"error", "no"}}, 401);
    Response response = next(request);
    // The layer runs twice for a spooled route: once with admission_only set, before the body is
    // taken, and again around the handler; the ternary picks which atomic to increment.
    ++(request.admission_only ? admissions : outcomes);
    return response;
  });
  // Spooled bodies go under this directory; it must be empty again at the end, even after refused
  // uploads.
  TempDir spool_dir;
  ASSERT_TRUE(app.bind("127.0.0.1", 0));
  // The second field acts as the default body limit, as the 1001-byte /exec post below gets 413
  // under 1000.
  ServerLimits limits{4, 1000, 5, 5};
  limits.spool_dir = spool_dir.path().string();
  std::thread server([&] { app.listen_after_bind(limits); });
  const std::string base = "http://127.0.0.1:" + std::to_string(app.bound_port());
  // Posts with the same retry-while-status-0 loop as above, since the server thread may not be
  // accepting yet.
  auto post = [&](const std::string& path, std::string body, HttpHeaders headers = {}) {
    HttpRequest request;
    request.method = "POST";
    request.url = base + path;
    request.body = std::move(body);
    request.headers = std::move(headers);
    HttpResponse response;
    for (int attempt = 0; attempt < 50 && response.status == 0; ++attempt) {
      response = http_request(request);
      if (response.status == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return response;
  };
  const HttpHeaders zip = {{"Content-Type", "application/zip"}};
  EXPECT_EQ(parse_json(post("/small", std::string(100, 'x')).body).value()["size"], 100);
  HttpResponse over = post("/small", std::string(101, 'x'));
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(parse_json(over.body).value()["detail"], "Request body too large");
  EXPECT_EQ(post("/exec", std::string(1001, 'x'), {{"Content-Type", "application/json"}}).status, 413);  // default

  const int outcomes_before = outcomes.load();
  // 4 leading bytes plus 300000 filler bytes give the 300004 reported as size.
  Json reply = parse_json(post("/upload", "PK\x03\x04" + std::string(300000, 'x'), zip).body).value();
  EXPECT_EQ(reply["size"], 300004);
  EXPECT_EQ(reply["buffered"], 0);
  // The first five bytes are the four leading bytes plus one filler 'x', read straight from the
  // file.
  EXPECT_EQ(reply["first"], "PK\x03\x04x");
  EXPECT_EQ(reply["mode"], 0600);
  // Zero links means the file has no directory entry, so nothing remains in spool_dir after its
  // last descriptor closes.
  EXPECT_EQ(reply["links"], 0) << "the file has no name: it goes with its last holder";
  // One admission pass and one outcome pass for a single spooled upload.
  EXPECT_EQ(admissions.load(), 1);
  EXPECT_EQ(outcomes.load(), outcomes_before + 1);
  // (1 << 20) + 1 = 1048577 bytes is one over the route's limit.
  EXPECT_EQ(post("/upload", std::string((1 << 20) + 1, 'x'), zip).status, 413);
  // The layer refuses at admission, so the 300000-byte body is never spooled.
  EXPECT_EQ(post("/upload", std::string(300000, 'x'), {{"X-Deny", "1"}}).status, 401);
  // A foreign Origin is refused by the same-site guard that every POST route gets.
  EXPECT_EQ(post("/upload", std::string(10, 'x'), {{"Origin", "http://evil.example"}}).status, 403);
  EXPECT_TRUE(std::filesystem::is_empty(spool_dir.path()));

  // The head alone is refused: the body is never waited for, never stored,
  // and what it holds is never served as a request.
  const std::string hidden = "POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\nx";
  // The head claims hidden.size() + 500000 bytes but only hidden follows; if the server read that
  // as a next request, /small would reply "size": 1.
  const std::string replies =
      exchange(app.bound_port(), {"POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Deny: 1\r\nContent-Length: " +
                                  std::to_string(hidden.size() + 500000) + "\r\n\r\n" + hidden});
  // Exactly one reply, the 401, answers the head alone.
  EXPECT_EQ(count_of(replies, "HTTP/1.1 401"), 1) << replies;
  EXPECT_EQ(count_of(replies, "\"size\": 1"), 0) << replies;
  // A spooled body needs its length up front.
  const std::string chunked = exchange(
      app.bound_port(), {"POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"});
  // A chunked body gives no length ahead of time, so the spooled route answers 411.
  EXPECT_EQ(count_of(chunked, "HTTP/1.1 411"), 1) << chunked;
  // Stopped before join so the server thread's listen_after_bind can return.
  app.stop();
  server.join();
}

}  // namespace
}  // namespace zirn::http
