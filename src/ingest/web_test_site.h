#pragma once
// Test helper: a small web site on 127.0.0.1 made of canned responses
// (pages, redirects, error statuses, answers held until the test lets them
// go), with a count of the requests each path received. Register
// everything, then start().

#include <httplib.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/loopback_server.h"

namespace zirn::testing {

class TestSite {
 public:
  struct Response {
    int status = 200;
    std::string body;
    // nullopt sends an empty "Content-Type" (the server library would add
    // "text/plain" to a response without one).
    std::optional<std::string> content_type = "text/html; charset=utf-8";
    std::string location;   // for redirects
    bool held = false;      // answered only after release_held() (or when the site goes)
    std::vector<std::pair<std::string, std::string>> headers;
  };

  TestSite() {
    server_.http().Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
      serve(request, response);
    });
  }
  ~TestSite() {
    release_held();
    server_.stop();  // before what its handlers use goes
  }
  TestSite(const TestSite&) = delete;
  TestSite& operator=(const TestSite&) = delete;

  // Held responses are answered from now on.
  void release_held() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    released_changed_.notify_all();
  }

  // `path` as requested, query included ("/a?x=1").
  void add(const std::string& path, Response response) {
    std::lock_guard lock(mutex_);
    pages_[path] = std::move(response);
  }
  void page(const std::string& path, std::string body, std::optional<std::string> content_type = "text/html; charset=utf-8") {
    Response response;
    response.body = std::move(body);
    response.content_type = std::move(content_type);
    add(path, std::move(response));
  }
  void redirect(const std::string& path, std::string location, int status = 302) {
    Response response;
    response.status = status;
    response.location = std::move(location);
    add(path, std::move(response));
  }
  void start() { server_.start(); }

  std::string url(const std::string& path) const { return server_.url(path); }
  std::string base_url() const { return server_.base_url(); }
  int hits(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto it = hits_.find(path);
    return it == hits_.end() ? 0 : it->second;
  }
  int total_hits() const {
    std::lock_guard lock(mutex_);
    int total = 0;
    for (const auto& [path, count] : hits_) total += count;
    return total;
  }
  std::string last_user_agent() const {
    std::lock_guard lock(mutex_);
    return last_user_agent_;
  }

 private:
  void serve(const httplib::Request& request, httplib::Response& response) {
    std::string path = request.path;
    std::string query;
    for (const auto& [name, value] : request.params) query += (query.empty() ? "?" : "&") + name + "=" + value;
    std::optional<Response> canned;
    {
      std::lock_guard lock(mutex_);
      ++hits_[path + query];
      last_user_agent_ = request.get_header_value("User-Agent");
      auto it = pages_.find(path + query);
      if (it != pages_.end()) canned = it->second;
    }
    if (!canned) {
      response.status = 404;
      response.set_content("not here", "text/plain");
      return;
    }
    if (canned->held) {
      std::unique_lock lock(mutex_);
      released_changed_.wait(lock, [this] { return released_; });
    }
    response.status = canned->status;
    if (!canned->location.empty()) response.set_header("Location", canned->location);
    for (const auto& [name, value] : canned->headers) response.set_header(name, value);
    if (canned->content_type) {
      response.set_content(canned->body, canned->content_type->c_str());
    } else {
      response.set_header("Content-Type", "");
      response.body = canned->body;
    }
  }

  LoopbackServer server_;
  mutable std::mutex mutex_;
  std::condition_variable released_changed_;
  bool released_ = false;  // GUARDED_BY(mutex_)
  std::map<std::string, Response> pages_;
  std::map<std::string, int> hits_;
  std::string last_user_agent_;
};

}  // namespace zirn::testing
