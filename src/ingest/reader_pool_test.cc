// The reader pool's containment, with a worker whose readers crash, hang
// and swell on purpose (testdata/fault_worker.cc), and with the real one.

#include "ingest/reader_pool.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <poll.h>
#include <unistd.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/console.h"
#include "common/files.h"
#include "ingest/checked_open.h"
#include "ingest/readers/reader_table.h"
#include "support/test_env.h"
#include "support/wait.h"

namespace zirn {
namespace {

namespace fs = std::filesystem;

fs::path faults_worker() { return testing::binary_dir() / "bin" / "zirn-read-worker-faults"; }

// Small bounds, so that each failure comes quickly (a worker's own
// address space is about 110 MB). The wall-clock deadline stays far off:
// a busy machine must not end a sound read; one test moves it near.
ReaderBounds small_bounds() {
  ReaderBounds bounds;
  bounds.memory_mb = 320;
  bounds.memory_budget_mb = 2048;
  bounds.cpu_seconds = 2;
  bounds.cpu_seconds_per_mb = 0;
  bounds.deadline_slack_seconds = 600;
  return bounds;
}

ReaderPool::Options faulty(ReaderBounds bounds = small_bounds()) { return {faults_worker(), bounds}; }

class ReaderPoolTest : public ::testing::Test {
 protected:
  // Each file in a folder of its own: the fault readers go by the name.
  fs::path write(const std::string& name, const std::string& text = "[1]") {
    const fs::path folder = dir_.path() / std::to_string(files_++);
    fs::create_directories(folder);
    const fs::path path = folder / name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  // What the readers make of `path` in this process.
  static readers::ReadResult in_process(const fs::path& path) { return readers::read_file(path.string()); }
  TempDir dir_;
  int files_ = 0;
};

// Lines console_line writes while it lives.
class ConsoleCapture {
 public:
  ConsoleCapture() { set_console_sink(keep); }
  ~ConsoleCapture() { set_console_sink(nullptr); }
  static std::vector<std::string> lines() {
    std::lock_guard lock(mutex());
    return kept();
  }

 private:
  static std::mutex& mutex() {
    static std::mutex held;
    return held;
  }
  static std::vector<std::string>& kept() {
    static std::vector<std::string> held;
    return held;
  }
  static void keep(std::string_view line) {
    std::lock_guard lock(mutex());
    kept().emplace_back(line);
  }
};

// The pid of a process the test did not start, waited for as its own.
bool ends(pid_t pid) {
  const int handle = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (handle < 0) return errno == ESRCH;
  pollfd ended{handle, POLLIN, 0};
  const bool done = ::poll(&ended, 1, 60'000) == 1;
  ::close(handle);
  return done;
}

// The pid of the one worker this process runs, once it runs (a worker is
// the child of the pool's spawning thread).
pid_t only_worker() {
  pid_t found = 0;
  testing::wait_until([&] {
    std::string all;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
      all += read_file(task.path() / "children").value_or("");
    }
    found = std::atoi(all.c_str());
    return found > 0;
  });
  return found;
}

TEST_F(ReaderPoolTest, EachWayAWorkerFailsSkipsOnlyItsFileWithTheReasonAndThePoolReadsOn) {
  struct Case {
    const char* name;
    const char* reason_start;
  };
  const Case cases[] = {
      {"crash.json", "the reader crashed (signal 11)"},
      {"abort.csv", "the reader crashed (signal 6)"},
      {"swell.json", "the reader passed its memory limit of 320 MB"},
      {"grow.pdf", "the reader passed its memory limit of 320 MB"},
      {"exit.yaml", "the reader ended without an answer (exit 3)"},
  };
  // CPU time enough that filling the memory limit never passes it first,
  // even where a busy host's stolen time is charged to the worker.
  ReaderBounds bounds = small_bounds();
  bounds.cpu_seconds = 20;
  ReaderPool pool(faulty(bounds));
  const fs::path ordinary = write("fine.json", "{\"still\": \"read\"}");
  for (const Case& c : cases) {
    const readers::ReadResult got = pool.read(write(c.name).string());
    EXPECT_EQ(got.text, "") << c.name;
    EXPECT_TRUE(got.tag.starts_with(std::string(READER_ERROR) + ": " + c.reason_start)) << c.name << ": " << got.tag;
    // The next file gets a sound worker.
    EXPECT_EQ(pool.read(ordinary.string()), in_process(ordinary)) << c.name;
  }
  const ReaderPool::Counts counts = pool.counts();
  EXPECT_EQ(counts.replaced, std::size(cases));
  EXPECT_EQ(counts.alive, 1u);
  EXPECT_EQ(counts.idle, 1u);
}

TEST_F(ReaderPoolTest, AWorkerPastItsTimeLimitsIsKilledWithTheReason) {
  ReaderBounds near = small_bounds();
  near.cpu_seconds = 1;
  near.deadline_slack_seconds = 0;
  ReaderPool pool(faulty(near));
  // Idle, it passes the wall-clock deadline; spinning, its CPU limit (or the
  // deadline, where a busy machine starves it).
  const readers::ReadResult slept = pool.read(write("sleep.xml").string());
  EXPECT_EQ(slept.tag, std::string(READER_ERROR) + ": the reader passed its time limit of 2 s");
  const readers::ReadResult spun = pool.read(write("spin.json").string());
  EXPECT_TRUE(spun.tag.starts_with(std::string(READER_ERROR) + ": the reader passed its time limit of ")) << spun.tag;
  EXPECT_EQ(pool.counts().alive, 0u);
  EXPECT_EQ(pool.counts().replaced, 2u);
}

TEST(ReaderBoundsTest, MemorySettingsAreHeldWhereAWorkerCanStartAndTheirBytesCount) {
  struct Case {
    const char* memory;
    const char* budget;
    std::uint64_t memory_mb;
    std::uint64_t budget_mb;
  };
  constexpr std::uint64_t MOST = ReaderBounds::MAX_MEMORY_MB;
  const Case cases[] = {
      {"1024", "4096", 1024, 4096},
      {"17592186044416", "17592186044416", MOST, MOST},  // bytes past 64 bits
      {"1e300", "99999999999999999999", MOST, MOST},
      {"64", "4096", ReaderBounds::MIN_MEMORY_MB, 4096},  // too small to start a worker
      {"0.5", "1e-9", ReaderBounds::MIN_MEMORY_MB, ReaderBounds::MIN_MEMORY_MB},
      {"4096", "1024", 1024, 1024},  // one worker never passes the budget
  };
  for (const Case& c : cases) {
    const testing::ScopedEnv memory("ZIRN_READER_MEMORY_MB", c.memory);
    const testing::ScopedEnv budget("ZIRN_READER_MEMORY_BUDGET_MB", c.budget);
    const ReaderBounds bounds = ReaderBounds::from_environment();
    EXPECT_EQ(bounds.memory_mb, c.memory_mb) << c.memory << " " << c.budget;
    EXPECT_EQ(bounds.memory_budget_mb, c.budget_mb) << c.memory << " " << c.budget;
  }
}

// Only what the file did is held against it: a worker past the deadline
// without spending its CPU time (stopped, starved), killed from outside, or
// ended on its own leaves the file to be tried again.
TEST_F(ReaderPoolTest, AFailureTheFileDidNotCauseIsTriedAgain) {
  ReaderBounds near = small_bounds();
  near.cpu_seconds = 1;
  near.deadline_slack_seconds = 0;
  ReaderPool pool(faulty(near));
  const std::string error = std::string(READER_ERROR) + ": ";
  const std::pair<const char*, std::string> cases[] = {
      {"sleep.json", error + "the reader passed its time limit of 2 s"},  // no CPU spent
      {"stop.json", error + "the reader passed its time limit of 2 s"},
      {"term.json", error + "the reader crashed (signal 15)"},
      {"kill.json", error + "the reader crashed (signal 9)"},
      {"exit.yaml", error + "the reader ended without an answer (exit 3)"},
  };
  for (const auto& [name, tag] : cases) {
    const fs::path file = write(name);
    const std::size_t started = pool.counts().started;
    EXPECT_EQ(pool.read(file.string()).tag, tag);
    EXPECT_EQ(pool.read(file.string()).tag, tag);
    EXPECT_EQ(pool.counts().started, started + 2) << name << " was not tried again";
  }
}

TEST_F(ReaderPoolTest, AFileThatFailedIsNotHandedToAWorkerAgainUntilItChanges) {
  const fs::path kept = dir_.path() / "refused.json";
  const fs::path bad = write("crash.json");
  {
    ReaderPool pool(faulty());
    pool.keep_refusals_in(kept);
    const readers::ReadResult first = pool.read(bad.string());
    ASSERT_TRUE(first.tag.find("crashed") != std::string::npos) << first.tag;
    const std::size_t started = pool.counts().started;
    EXPECT_EQ(pool.read(bad.string()), first);
    EXPECT_EQ(pool.counts().started, started) << "the same unchanged file spent a worker again";
  }
  // Another program on the same data folder, or the next start, knows it too.
  ReaderPool restarted(faulty());
  restarted.keep_refusals_in(kept);
  EXPECT_TRUE(restarted.read(bad.string()).tag.find("crashed") != std::string::npos);
  EXPECT_EQ(restarted.counts().started, 0u);
  // Changed, it is read again.
  std::ofstream(bad, std::ios::app) << "more";
  restarted.read(bad.string());
  EXPECT_EQ(restarted.counts().started, 1u);
  // Wider bounds read it again too.
  ReaderBounds wider = small_bounds();
  wider.cpu_seconds = 10;
  ReaderPool widened(faulty(wider));
  widened.keep_refusals_in(kept);
  EXPECT_TRUE(widened.read(bad.string()).tag.find("crashed") != std::string::npos);
  EXPECT_EQ(widened.counts().started, 1u);
  // Deleted while the program runs, the kept file tries them all again.
  widened.read(bad.string());
  EXPECT_EQ(widened.counts().started, 1u);
  fs::remove(kept);
  widened.read(bad.string());
  EXPECT_EQ(widened.counts().started, 2u);
  // Kept by another program on the folder, the file is taken as it changes.
  std::ofstream(bad, std::ios::app) << "again";
  widened.read(bad.string());
  restarted.read(bad.string());
  EXPECT_EQ(restarted.counts().started, 1u) << "the other program's refusal was not taken";
}

TEST_F(ReaderPoolTest, AKeptFileThatIsNoPlainFileNeitherBlocksNorIsRead) {
  const fs::path pipe = dir_.path() / "refused.json";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  ReaderPool pool(faulty());
  pool.keep_refusals_in(pipe);  // would wait for a writer if opened as a file
  const fs::path bad = write("crash.json");
  pool.read(bad.string());
  pool.read(bad.string());
  EXPECT_EQ(pool.counts().started, 1u);
  EXPECT_TRUE(fs::is_regular_file(pipe)) << "the refusal was not kept in a file of its own";
}

TEST_F(ReaderPoolTest, AWorkerHoldsItsSocketAndTheFileItReadsAndNothingElse) {
  ReaderPool pool(faulty());
  const fs::path first = write("fds.json");
  const fs::path second = write("fds.json");
  pool.read(first.string());
  const readers::ReadResult got = pool.read(second.string());
  ASSERT_EQ(got.tag, "fds");
  std::set<std::string> targets;
  std::istringstream lines(got.text);
  for (std::string line; std::getline(lines, line);) targets.insert(line.substr(line.find(' ') + 1));
  std::set<std::string> sockets;
  for (const std::string& target : targets) {
    if (target.starts_with("socket:")) sockets.insert(target);
  }
  EXPECT_EQ(sockets.size(), 1u) << got.text;
  EXPECT_TRUE(targets.contains("/dev/null")) << got.text;
  EXPECT_TRUE(targets.contains(second.string())) << got.text;
  EXPECT_FALSE(targets.contains(first.string())) << "the last file is still open:\n" << got.text;
  EXPECT_EQ(targets.size(), 3u) << got.text;
}

TEST_F(ReaderPoolTest, AWorkerOpensNoFileButTheOneItWasHanded) {
  ReaderPool pool(faulty());
  const fs::path secret = write("secret.txt", "not for the reader");
  const fs::path asks = write("peek.json", secret.string());
  const readers::ReadResult got = pool.read(asks.string());
  EXPECT_EQ(got.tag, "peek");
  EXPECT_EQ(got.text, "refused: " + std::string(HANDED_ONLY_REFUSAL) + ": '" + secret.string() + "'");
}

TEST_F(ReaderPoolTest, AFileTheCallerCannotOpenNeverReachesAWorker) {
  ReaderPool pool(faulty());
  const fs::path folder = write("crash.json").parent_path();
  const fs::path missing = folder / "missing" / "crash.json";
  fs::create_directory(folder / "dir.json");
  for (const fs::path& path : {missing, folder / "dir.json"}) {
    const readers::ReadResult got = pool.read(path.string());
    EXPECT_EQ(got, in_process(path)) << path;
    EXPECT_TRUE(got.tag.starts_with("json_error: ")) << got.tag;
  }
  EXPECT_EQ(pool.counts().started, 0u);
}

TEST_F(ReaderPoolTest, TheConsoleLinesOfAReadAreWrittenByTheCaller) {
  ConsoleCapture capture;
  ReaderPool pool(faulty());
  EXPECT_EQ(pool.read(write("note.json").string()), (readers::ReadResult{"noted", "note"}));
  EXPECT_EQ(ConsoleCapture::lines(), std::vector<std::string>{"  [TEST] a note from the worker"});
}

// The worker dies after any number of the bytes of its reply: the read is
// skipped as a crash and gives nothing of what came, until the reply was
// whole (then it is the reply); the pool reads on.
TEST_F(ReaderPoolTest, AWorkerKilledAtAnyPointOfItsReplyGivesNoneOfIt) {
  ConsoleCapture capture;
  ReaderPool pool(faulty());
  const fs::path fine = write("fine.json", "[7]");
  std::size_t cut = 0;
  for (; cut < 4096; ++cut) {
    const readers::ReadResult got = pool.read(write("cut.json", std::to_string(cut)).string());
    if (got.tag == "cut") {
      EXPECT_EQ(got.text, "whole");
      break;
    }
    EXPECT_EQ(got, (readers::ReadResult{"", std::string(READER_ERROR) + ": the reader crashed (signal 11)"}))
        << "cut after " << cut << " bytes";
  }
  EXPECT_GT(cut, 40u) << "the whole reply came after " << cut << " bytes";
  EXPECT_EQ(pool.read(fine.string()), in_process(fine));
  // The one note is written only with the whole reply.
  const std::vector<std::string> lines = ConsoleCapture::lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "  [TEST] cut"), 1);
}

TEST_F(ReaderPoolTest, AWorkerThatDiesWhileIdleIsReplacedWithoutBlamingTheNextFile) {
  ReaderPool pool(faulty());
  const fs::path fine = write("fine.json");
  ASSERT_EQ(pool.read(fine.string()).tag, "json");
  const std::vector<pid_t> idle = pool.counts().idle_pids;
  ASSERT_EQ(idle.size(), 1u);
  ::kill(idle[0], SIGKILL);
  ASSERT_TRUE(ends(idle[0]));
  // Reaped while idle, not left a zombie until the next read.
  EXPECT_TRUE(testing::wait_until([&] { return !fs::exists("/proc/" + std::to_string(idle[0])); }));
  EXPECT_EQ(pool.counts().alive, 0u);
  const fs::path next = write("next.json", "[2]");
  EXPECT_EQ(pool.read(next.string()), in_process(next));
}

TEST_F(ReaderPoolTest, ManyFilesAtOnceStayWithinTheBudgetAndEachGetsItsOwnResult) {
  ReaderBounds bounds = small_bounds();
  bounds.memory_budget_mb = 2 * bounds.memory_mb;  // two workers at most
  ReaderPool pool(faulty(bounds));
  std::vector<fs::path> files;
  for (int index = 0; index < 24; ++index) {
    const char* name = index % 3 == 0 ? "crash.json" : index % 3 == 1 ? "exit.json" : "fine.json";
    files.push_back(write(name, "[" + std::to_string(index) + "]"));
  }
  std::vector<readers::ReadResult> results(files.size());
  std::atomic<std::size_t> most_alive{0};
  std::vector<std::thread> threads;
  std::atomic<std::size_t> next{0};
  for (int thread = 0; thread < 6; ++thread) {
    threads.emplace_back([&] {
      for (std::size_t index = next++; index < files.size(); index = next++) {
        results[index] = pool.read(files[index].string());
        std::size_t alive = pool.counts().alive;
        std::size_t seen = most_alive.load();
        while (alive > seen && !most_alive.compare_exchange_weak(seen, alive)) {
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (std::size_t index = 0; index < files.size(); ++index) {
    const std::string name = files[index].string();
    if (index % 3 == 2) {
      EXPECT_EQ(results[index], in_process(files[index])) << name;
    } else {
      EXPECT_TRUE(results[index].tag.starts_with(READER_ERROR)) << name << ": " << results[index].tag;
    }
  }
  EXPECT_LE(most_alive.load(), 2u);
}

TEST_F(ReaderPoolTest, ACancelledReadKillsItsWorkerAndThrows) {
  ReaderPool pool(faulty());
  CancelToken cancel;
  std::thread canceller([&] {
    // The read is under way once its worker is out of the idle list.
    testing::wait_until([&] { const auto counts = pool.counts(); return counts.alive == 1 && counts.idle == 0; });
    cancel.cancel();
  });
  EXPECT_THROW(pool.read(write("sleep.json").string(), &cancel), Cancelled);
  canceller.join();
  EXPECT_EQ(pool.counts().alive, 0u);
}

TEST_F(ReaderPoolTest, WorkersGoWithThePool) {
  std::vector<pid_t> pids;
  {
    ReaderPool pool(faulty());
    pool.read(write("fine.json").string());
    pids = pool.counts().idle_pids;
    ASSERT_EQ(pids.size(), 1u);
  }
  EXPECT_EQ(::kill(pids[0], 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(ReaderPoolTest, WorkersDieWithTheProgramThatStartedThem) {
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const fs::path hanging = write("sleep.json");
  const pid_t program = ::fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    ::close(report[0]);
    ReaderPool pool(faulty());
    std::thread reader([&] { pool.read(hanging.string()); });
    const pid_t worker = only_worker();
    ::write(report[1], &worker, sizeof worker);
    ::pause();
    ::_exit(0);
  }
  ::close(report[1]);
  // Whatever the test finds, the program goes: left paused, it would hold
  // the test's output open.
  const auto stop = [program](void*) {
    ::kill(program, SIGKILL);
    ::waitpid(program, nullptr, 0);
  };
  std::unique_ptr<void, decltype(stop)> stopped(reinterpret_cast<void*>(1), stop);
  pid_t worker = 0;
  ASSERT_EQ(::read(report[0], &worker, sizeof worker), static_cast<ssize_t>(sizeof worker));
  ::close(report[0]);
  ASSERT_GT(worker, 0);
  stopped.reset();
  EXPECT_TRUE(ends(worker));
}

TEST_F(ReaderPoolTest, TheRealWorkerReadsAsTheReadersDoInProcess) {
  ReaderPool pool(ReaderPool::Options{});
  const fs::path csv = write("table.csv", "a,b\n1,2\n");
  const fs::path json = write("data.json", "{\"k\": [1, 2]}");
  const fs::path html = write("page.html", "<html><body><p>Hello <b>there</b></p></body></html>");
  const fs::path text = write("notes.md", "# Title\nbody\n");
  for (const fs::path& file : {csv, json, html, text}) {
    EXPECT_EQ(pool.read(file.string()), readers::read_file(file.string())) << file;
  }
  // A missing file and an unknown suffix read as the readers word them.
  for (const std::string& name : {std::string("missing.pdf"), std::string("blob.bin"), std::string("missing.csv")}) {
    const std::string path = (dir_.path() / name).string();
    EXPECT_EQ(pool.read(path), readers::read_file(path)) << name;
  }
}

}  // namespace
}  // namespace zirn
