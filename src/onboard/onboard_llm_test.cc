// The model file: presence rule, download against a loopback server, delete.

#include "onboard/onboard_llm.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "common/files.h"
#include "support/loopback_server.h"

namespace zirn {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using Progress = std::pair<std::int64_t, std::int64_t>;

// Equal to DOWNLOAD_PIECE_BYTES, so piece reports fall on multiples of it.
constexpr std::int64_t kMiB = 1'048'576;

// Cycling letters make a lost or misplaced byte change the content compared after each download.
std::string make_body(std::size_t size) {
  std::string body(size, '\0');
  for (std::size_t index = 0; index < size; ++index) body[index] = static_cast<char>('a' + index % 26);
  return body;
}

// Created empty and then extended, so the 100 MB sizes in these tests need no real data written.
void make_sparse_file(const std::filesystem::path& path, std::uintmax_t size) {
  write_file_atomic(path, "", 0644);
  std::filesystem::resize_file(path, size);
}

// Builds the expected bar: full cells, then empty cells.
std::string cells(int full, int empty) {
  std::string out;
  for (int index = 0; index < full; ++index) out += "\u2588";
  for (int index = 0; index < empty; ++index) out += "\u2591";
  return out;
}

// Serves the "model" in several ways, counting requests.
class ModelServer {
 public:
  explicit ModelServer(std::string body) : body_(std::move(body)) {
    auto& http = server_.http();
    http.Get("/model", [this](const httplib::Request& request, httplib::Response& response) {
      note(request);
      response.set_content(body_, "application/octet-stream");
    });
    http.Get("/moved", [this](const httplib::Request& request, httplib::Response& response) {
      note(request);
      response.set_redirect("/model");
    });
    http.Get("/chunked", [this](const httplib::Request& request, httplib::Response& response) {
      note(request);
      // No length is announced; the body goes out in chunks of at most 300,000 bytes and
      // sink.done() ends it.
      response.set_chunked_content_provider("application/octet-stream", [this](std::size_t offset, httplib::DataSink& sink) {
        if (offset >= body_.size()) {
          sink.done();
          return true;
        }
        const std::size_t length = std::min<std::size_t>(300'000, body_.size() - offset);
        return sink.write(body_.data() + offset, length);
      });
    });
    // Announces the whole length, then drops the connection halfway.
    http.Get("/cut", [this](const httplib::Request& request, httplib::Response& response) {
      note(request);
      response.set_content_provider(body_.size(), "application/octet-stream",
                                    [this](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                      // Returning false at the halfway point drops the connection
                                      // after the full length was announced, leaving a short body.
                                      if (offset >= body_.size() / 2) return false;
                                      return sink.write(body_.data() + offset, std::min<std::size_t>(length, 65536));
                                    });
    });
    // The whole body, slowly, so that two downloads overlap.
    http.Get("/slow", [this](const httplib::Request& request, httplib::Response& response) {
      note(request);
      response.set_content_provider(body_.size(), "application/octet-stream",
                                    [this](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                      // A 20 ms pause per write of at most 256 KiB stretches the
                                      // roughly 2 MiB body over about nine writes, long enough for
                                      // the second thread to reach the folder lock.
                                      std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                      return sink.write(body_.data() + offset, std::min<std::size_t>(length, 262144));
                                    });
    });
    http.Get("/missing", [this](const httplib::Request& request, httplib::Response& response) {
      note(request);
      response.status = 404;
      // The text body of a 404 must never end up as the model file.
      response.set_content("Entry not found", "text/plain");
    });
    server_.start();
  }

  std::string url(std::string_view path) const { return server_.url(path); }
  int requests() const { return requests_.load(); }
  std::string last_user_agent() const {
    std::lock_guard lock(mutex_);
    return user_agent_;
  }

 private:
  // Handlers run on server threads, so the count is atomic and the user agent is read and written
  // under the mutex.
  void note(const httplib::Request& request) {
    requests_.fetch_add(1);
    std::lock_guard lock(mutex_);
    user_agent_ = request.get_header_value("User-Agent");
  }

  std::string body_;
  testing::LoopbackServer server_;
  std::atomic<int> requests_{0};
  mutable std::mutex mutex_;
  std::string user_agent_;  // GUARDED_BY(mutex_)
};

class ModelFileTest : public ::testing::Test {
 protected:
  // Every test gets its own temp folder and server, so downloads never see another test's files.
  ModelLocation location(std::string_view route) const {
    return {dir_.path() / "models", "tiny-model.gguf", server_.url(route)};
  }
  std::vector<Progress> download(const ModelLocation& where) {
    std::vector<Progress> calls;
    // Passing a callback keeps the console bar out of the captured output.
    ensure_model(where, [&calls](std::int64_t done, std::int64_t total) { calls.emplace_back(done, total); });
    return calls;
  }

  // 2 MiB + 12345 bytes gives two full pieces and one partial; body_ is declared before server_ so
  // it is built first, and server_ is destroyed before dir_ is removed.
  const std::string body_ = make_body(static_cast<std::size_t>(2 * kMiB + 12345));
  TempDir dir_;
  ModelServer server_{body_};
};

TEST_F(ModelFileTest, PresenceRuleNeedsMoreThanOneHundredMillionBytes) {
  const ModelLocation where = location("/model");
  EXPECT_FALSE(model_exists(where)) << "no folder yet";
  std::filesystem::create_directories(where.dir);
  struct Case {
    std::uintmax_t size;
    bool present;
  };
  // The three sizes bracket the threshold: nothing, exactly MODEL_MIN_BYTES (absent) and one byte
  // more (present).
  for (const Case& c : {Case{0, false}, Case{MODEL_MIN_BYTES, false}, Case{MODEL_MIN_BYTES + 1, true}}) {
    make_sparse_file(where.model_path(), c.size);
    EXPECT_EQ(model_exists(where), c.present) << c.size;
  }
}

TEST_F(ModelFileTest, PresentModelIsReturnedWithoutOutputOrRequest) {
  const ModelLocation where = location("/model");
  std::filesystem::create_directories(where.dir);
  make_sparse_file(where.model_path(), MODEL_MIN_BYTES + 1);
  int calls = 0;
  ::testing::internal::CaptureStdout();
  // Both overloads return at once for a present file: no banner, no request, no progress call.
  EXPECT_EQ(ensure_model(where, [&calls](std::int64_t, std::int64_t) { ++calls; }), where.model_path());
  EXPECT_EQ(ensure_model(where), where.model_path());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(server_.requests(), 0);
  EXPECT_EQ(calls, 0);
}

TEST_F(ModelFileTest, DownloadFollowsRedirectAndReportsEveryPiece) {
  const ModelLocation where = location("/moved");
  ::testing::internal::CaptureStdout();
  const std::vector<Progress> calls = download(where);
  const std::string out = ::testing::internal::GetCapturedStdout();

  const std::int64_t total = static_cast<std::int64_t>(body_.size());
  // Pieces end at 1 MiB and 2 MiB, and finish reports the remaining 12345 bytes at the full size.
  EXPECT_EQ(calls, (std::vector<Progress>{{kMiB, total}, {2 * kMiB, total}, {total, total}}));
  EXPECT_EQ(read_file(where.model_path()), body_);
  EXPECT_FALSE(std::filesystem::exists(where.temp_path()));
  // The user agent is still sent on the request that follows the redirect.
  EXPECT_EQ(server_.last_user_agent(), MODEL_USER_AGENT);
  // With a callback the console shows the banner but no progress bar.
  EXPECT_THAT(out, StartsWith("\n" + std::string(60, '=') + "\n  ZIRN \u2014 Downloading built-in AI model (one-time)\n"
                              "  Model: Qwen2.5-1.5B-Instruct (1.12 GB)\n  Saving to: " + where.dir.string() + "\n" +
                              std::string(60, '=') + "\n\nDownloading from " + where.url +
                              "\nThis may take a few minutes on a typical connection...\n\n"));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("\r  [")));
  EXPECT_THAT(out, ::testing::EndsWith("\n\n\nModel saved to: " + where.model_path().string() + "\n"));
}

TEST_F(ModelFileTest, DownloadWithoutLengthReportsZeroTotal) {
  const ModelLocation where = location("/chunked");
  ::testing::internal::CaptureStdout();
  const std::vector<Progress> calls = download(where);
  ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(calls.empty());
  // Without Content-Length every report carries a total of 0, and the last reports the whole body.
  for (const Progress& call : calls) EXPECT_EQ(call.second, 0);
  EXPECT_EQ(calls.back().first, static_cast<std::int64_t>(body_.size()));
  EXPECT_EQ(read_file(where.model_path()), body_);
}

TEST_F(ModelFileTest, ConsoleProgressBarWithoutCallback) {
  const ModelLocation where = location("/model");
  ::testing::internal::CaptureStdout();
  ensure_model(where);
  const std::string out = ::testing::internal::GetCapturedStdout();
  // 1 MiB of 2,109,497 bytes is 49.7%, 24 cells; 2 MiB is 99.4%, 49 cells; the end is 100.0%, all
  // 50; megabytes are rounded, so 2.01 shows as 2.
  EXPECT_THAT(out, HasSubstr("\r  [" + cells(24, 26) + "] 49.7% (1/2 MB)\r  [" + cells(49, 1) + "] 99.4% (2/2 MB)\r  [" +
                             cells(50, 0) + "] 100.0% (2/2 MB)\n\nModel saved to: "));
}

TEST_F(ModelFileTest, TooSmallModelIsDownloadedAgainAndReplaced) {
  const ModelLocation where = location("/model");
  std::filesystem::create_directories(where.dir);
  // A file of exactly the threshold counts as absent, so one request is made and the download
  // replaces it.
  make_sparse_file(where.model_path(), MODEL_MIN_BYTES);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(ensure_model(where), where.model_path());
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(server_.requests(), 1);
  EXPECT_EQ(read_file(where.model_path()), body_);
}

TEST_F(ModelFileTest, FailedDownloadsLeaveNoFileAndExplainTheManualRoute) {
  struct Case {
    std::string_view route;
    std::string_view cause;
  };
  // The empty cause for /cut makes the prefix check the only one, since the transport's wording
  // for a dropped connection is not fixed here.
  for (const Case& c : {Case{"/missing", "HTTP Error 404"}, Case{"/cut", ""}}) {
    const ModelLocation where = location(c.route);
    ::testing::internal::CaptureStdout();
    try {
      ensure_model(where, [](std::int64_t, std::int64_t) {});
      ADD_FAILURE() << c.route << ": no failure";
    } catch (const ModelDownloadError& error) {
      const std::string message = error.what();
      EXPECT_THAT(message, StartsWith("Failed to download model: " + std::string(c.cause))) << c.route;
      EXPECT_THAT(message, ::testing::EndsWith("\nYou can manually download it from:\n  " + where.url +
                                               "\nAnd place it at:\n  " + where.model_path().string()));
      // The nested cause must come back as a runtime_error, not only as text in the message.
      EXPECT_THROW(std::rethrow_if_nested(error), std::runtime_error) << "the cause is kept";
    }
    ::testing::internal::GetCapturedStdout();
    // Neither a model nor a temporary file survives either kind of failure.
    EXPECT_FALSE(std::filesystem::exists(where.model_path())) << c.route;
    EXPECT_FALSE(std::filesystem::exists(where.temp_path())) << c.route;
  }
}

TEST_F(ModelFileTest, ConcurrentDownloadsDoNotShareTheTemporaryFile) {
  const ModelLocation where = location("/slow");
  std::atomic<int> failures{0};
  ::testing::internal::CaptureStdout();
  std::vector<std::thread> threads;
  for (int index = 0; index < 2; ++index) {
    // Both threads download from the slow route at once; the folder lock makes the second wait and
    // then find the model present, so neither truncates the other's temporary file.
    threads.emplace_back([&] {
      try {
        ensure_model(where, [](std::int64_t, std::int64_t) {});
      } catch (const std::exception& error) {
        failures.fetch_add(1);
        ADD_FAILURE() << error.what();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(read_file(where.model_path()), body_);
  EXPECT_FALSE(std::filesystem::exists(where.temp_path()));
}

TEST_F(ModelFileTest, DeleteModelRemovesOnlyTheModelFile) {
  const ModelLocation where = location("/model");
  std::filesystem::create_directories(where.dir);
  write_file_atomic(where.model_path(), "weights", 0644);
  write_file_atomic(where.temp_path(), "partial", 0644);
  ::testing::internal::CaptureStdout();
  delete_model(where);
  // The second call finds nothing and prints the other message; the temporary file is left in
  // place both times.
  delete_model(where);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Deleted: " + where.model_path().string() + "\nNo model found to delete.\n");
  EXPECT_FALSE(std::filesystem::exists(where.model_path()));
  EXPECT_TRUE(std::filesystem::exists(where.temp_path()));
}

TEST(ModelPathsTest, DefaultLocationUsesTheFixedNames) {
  // The default location joins MODEL_DIR, which ends in ".zirn/models", with the fixed file name.
  EXPECT_EQ(get_model_path(), MODEL_DIR / "qwen2.5-1.5b-instruct-q4_k_m.gguf");
  EXPECT_EQ(MODEL_DIR.filename(), "models");
  EXPECT_EQ(MODEL_DIR.parent_path().filename(), ".zirn");
  EXPECT_THAT(DOWNLOAD_URL, ::testing::EndsWith("/Qwen/Qwen2.5-1.5B-Instruct-GGUF/resolve/main/"
                                                "qwen2.5-1.5b-instruct-q4_k_m.gguf"));
  EXPECT_EQ(default_model_location().temp_path(), MODEL_DIR / "qwen2.5-1.5b-instruct-q4_k_m.tmp");
}

TEST(ProgressLineTest, DrawsFiftyCellsOfTwoPercent) {
  struct Case {
    std::int64_t done;
    std::int64_t total;
    std::string want;
  };
  const Case cases[] = {
      {104'857'600, 1'048'576'000, "\r  [" + cells(5, 45) + "] 10.0% (100/1000 MB)"},
      {0, 3 * kMiB, "\r  [" + cells(0, 50) + "] 0.0% (0/3 MB)"},
      {3 * kMiB, 3 * kMiB, "\r  [" + cells(50, 0) + "] 100.0% (3/3 MB)"},
      {4 * kMiB, 2 * kMiB, "\r  [" + cells(100, 0) + "] 200.0% (4/2 MB)"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_progress_line(c.done, c.total), c.want) << c.done << "/" << c.total;
}

}  // namespace
}  // namespace zirn
