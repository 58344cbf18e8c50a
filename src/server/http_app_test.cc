#include "server/http_app.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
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

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// Sends each request on one connection to 127.0.0.1:port and reads its
// reply (headers and a Content-Length body) before sending the next.
std::string exchange(int port, const std::vector<std::string>& requests) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string replies;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    for (const std::string& request : requests) {
      for (std::size_t sent = 0; sent < request.size();) {
        ssize_t wrote = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (wrote <= 0) break;
        sent += static_cast<std::size_t>(wrote);
      }
      std::string reply;
      char buffer[4096];
      std::size_t want = std::string::npos;
      while (want == std::string::npos || reply.size() < want) {
        ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        reply.append(buffer, static_cast<std::size_t>(got));
        std::size_t end = reply.find("\r\n\r\n");
        std::size_t length = reply.find("Content-Length: ");
        if (want == std::string::npos && end != std::string::npos && length != std::string::npos) {
          want = end + 4 + std::stoul(reply.substr(length + 16));
        }
      }
      replies += reply;
    }
  }
  ::close(fd);
  return replies;
}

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

TEST(HttpApp, LayersWrapTheWholeChainWithAContinuation) {
  auto app_ptr = make_app();
  App& app = *app_ptr;
  std::vector<std::string> trace;
  app.add_layer([&trace](Request& request, const App::Next& next) {
    trace.push_back("inner " + request.path);
    request.caller = Caller{"user_1", "default", "ann", "viewer", std::nullopt};
    Response response = next(request);
    trace.push_back("inner saw " + std::to_string(response.status));
    return response;
  });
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
  EXPECT_EQ(answered.headers.back(), (std::pair<std::string, std::string>{"X-Outer", "1"}));

  // Error replies of the routes pass through the layers as responses.
  trace.clear();
  Request failing = make_request("GET", "/fail/503");
  EXPECT_EQ(app.handle(failing).status, 503);
  EXPECT_EQ(trace.back(), "inner saw 503");

  // An outer layer's own answer skips everything inside, CORS included.
  trace.clear();
  Request stopped = make_request("OPTIONS", "/search");
  stopped.headers = {{"X-Stop", "yes"}, {"Origin", "http://app.example"}};
  Response refused = app.handle(stopped);
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(trace, std::vector<std::string>{"outer"});
  for (const auto& [key, value] : refused.headers) EXPECT_NE(key, "Access-Control-Allow-Origin");

  // A layer that throws is answered like a handler that throws.
  app.add_layer([](Request&, const App::Next&) -> Response { throw std::runtime_error("store down"); });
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
  app.route("DELETE", "/keys/{prefix:path}", {}, [](Request& request) {
    return Response::json(Json{{"prefix", request.path_params.at("prefix")}});
  });
  struct Case {
    std::string sent;
    int status;
    std::string seen;
  };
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
  Request prefix = make_request("DELETE", "/keys/zirn_a%2Fb%3F_x");
  EXPECT_EQ(body_of(app.handle(prefix))["prefix"], "zirn_a/b?_x");
  Request id = make_request("DELETE", "/memory/%2561");
  EXPECT_EQ(body_of(app.handle(id))["id"], "%61");
}

TEST(HttpApp, CookiesAndPreflights) {
  Request request = make_request("GET", "/");
  request.headers = {{"Cookie", "theme=dark; zirn_session=\"tok-1\""}, {"cookie", "other=x"}};
  EXPECT_EQ(request.cookie("zirn_session"), "tok-1");
  EXPECT_EQ(request.cookie("other"), "x");
  EXPECT_EQ(request.cookie("theme"), "dark");
  EXPECT_EQ(request.cookie("missing"), "");
  EXPECT_EQ(request.cookie("zirn"), "");

  auto app_ptr = make_app();
  Request preflight = make_request("OPTIONS", "/memory/x");
  preflight.headers = {{"Origin", "http://app.example"}, {"Access-Control-Request-Method", "PATCH"}};
  Response answer = app_ptr->handle(preflight);
  bool patch = false;
  for (const auto& [key, value] : answer.headers) {
    if (key == "Access-Control-Allow-Methods") patch = value.find("PATCH") != std::string::npos;
  }
  EXPECT_TRUE(patch);
}

TEST(HttpApp, BodiesAreReadUnderEachRoutesLimit) {
  auto app_ptr = make_app();
  App& app = *app_ptr;
  RouteOptions small;
  small.max_body_bytes = 100;
  app.route("POST", "/small", {}, [](Request& request) { return Response::json(Json{{"size", request.body.size()}}); },
            small);
  RouteOptions streamed;
  streamed.max_body_bytes = 1 << 20;
  streamed.body = BodyMode::streamed;
  app.route("POST", "/upload", {}, [](Request& request) {
    std::size_t total = 0;
    int pieces = 0;
    BodyRead outcome = request.read_body([&](std::string_view chunk) {
      total += chunk.size();
      ++pieces;
      return true;
    });
    if (outcome == BodyRead::too_large) throw HttpError(413, "too large");
    return Response::json(Json{{"size", total}, {"buffered", request.body.size()}, {"pieces", pieces}});
  }, streamed);
  app.add_layer([](Request& request, const App::Next& next) {
    if (request.header("X-Deny") == "1") return Response::json(Json{{"error", "no"}}, 401);
    return next(request);
  });
  ASSERT_TRUE(app.bind("127.0.0.1", 0));
  std::thread server([&] { app.listen_after_bind({4, 1000, 5, 5}); });
  const std::string base = "http://127.0.0.1:" + std::to_string(app.bound_port());
  auto post = [&](const std::string& path, std::size_t size, HttpHeaders headers = {}) {
    HttpRequest request;
    request.method = "POST";
    request.url = base + path;
    request.body = std::string(size, 'x');
    request.headers = std::move(headers);
    HttpResponse response;
    for (int attempt = 0; attempt < 50 && response.status == 0; ++attempt) {
      response = http_request(request);
      if (response.status == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return response;
  };
  EXPECT_EQ(parse_json(post("/small", 100).body).value()["size"], 100);
  HttpResponse over = post("/small", 101);
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(parse_json(over.body).value()["detail"], "Request body too large");
  EXPECT_EQ(post("/exec", 1001, {{"Content-Type", "application/json"}}).status, 413);  // the app's default

  Json streamed_reply = parse_json(post("/upload", 300000).body).value();
  EXPECT_EQ(streamed_reply["size"], 300000);
  EXPECT_EQ(streamed_reply["buffered"], 0);
  EXPECT_GT(streamed_reply["pieces"].get<int>(), 1);
  EXPECT_EQ(post("/upload", (1 << 20) + 1).status, 413);
  EXPECT_EQ(post("/upload", 300000, {{"X-Deny", "1"}}).status, 401);

  // On one kept-alive connection: a refused request's body, which looks like
  // a request, is read and dropped, never served; the next request is.
  for (std::size_t padding : {std::size_t{0}, std::size_t{200000}}) {
    const std::string hidden = "POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\nx";
    const std::string body = hidden + std::string(padding, 'y');
    const std::string replies = exchange(
        app.bound_port(),
        {"POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Deny: 1\r\nContent-Length: " + std::to_string(body.size()) +
             "\r\n\r\n" + body,
         "GET /search?q=next HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"});
    EXPECT_EQ(count_of(replies, "HTTP/1.1 401"), 1) << replies;
    EXPECT_EQ(count_of(replies, "\"size\": 1"), 0) << replies;
    EXPECT_EQ(count_of(replies, "\"q\": \"next\""), 1) << replies;
  }
  app.stop();
  server.join();
}

}  // namespace
}  // namespace zirn::http
