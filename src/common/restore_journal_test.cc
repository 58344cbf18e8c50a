#include "common/restore_journal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "common/files.h"
#include "common/rename_temp.h"
#include "common/sqlite.h"
#include "common/write_gate.h"

namespace zirn {
namespace {

namespace fs = std::filesystem;

std::string single_text(const fs::path& db_file) {
  Database db(db_file);
  Statement st = db.prepare("SELECT t FROM notes");
  return st.step() ? st.column_text(0) : "";
}

// A folder as a crash part-way through a restore leaves it: the journal
// names what was there; start-up puts it back before anything is opened.
TEST(RestoreJournal, AnOpeningPutsBackWhatACrashLeftHalfDone) {
  TempDir dir("zirn-journal-");
  const fs::path data = dir.path();
  {
    Database live(data / "store.db");
    live.exec("PRAGMA journal_mode=WAL; CREATE TABLE notes (t TEXT); INSERT INTO notes VALUES ('before')");
    ensure_directory(data / std::string(RESTORE_PREVIOUS_DIR));
    vacuum_into(live, data / std::string(RESTORE_PREVIOUS_DIR) / "store.db");
    write_file_atomic(data / std::string(RESTORE_PREVIOUS_DIR) / "list.json", "{\"a\": 1}");
    write_file_atomic(data / "list.json", "{\"a\": 1}");
    write_restore_journal(data, RestoreJournal{{"store.db", "list.json"}, {"key"}});
    // The restore got this far: every file replaced, the key new.
    live.exec("UPDATE notes SET t = 'after'");
    write_file_atomic(data / "list.json", "{\"b\": 2}");
    write_file_atomic(data / "key", "new");
  }
  ensure_directory(data / ".restore-abc123");  // the restore's work folder

  EXPECT_TRUE(finish_interrupted_restore(data));
  EXPECT_EQ(single_text(data / "store.db"), "before");
  EXPECT_EQ(read_file(data / "list.json").value(), "{\"a\": 1}");
  EXPECT_FALSE(fs::exists(data / "key"));
  EXPECT_FALSE(fs::exists(data / std::string(RESTORE_JOURNAL_FILE)));
  EXPECT_FALSE(fs::exists(data / std::string(RESTORE_PREVIOUS_DIR)));
  EXPECT_FALSE(fs::exists(data / ".restore-abc123"));
  // Nothing left: the next opening does nothing.
  EXPECT_FALSE(finish_interrupted_restore(data));
}

// A kill during a backup or a rewrite by rename leaves its work behind: the
// next opening removes it (the backup's copies of both stores and the key
// among it), but never what a live backup or writer still holds.
TEST(RestoreJournal, AnOpeningSweepsWorkAKillLeftAndKeepsLiveWork) {
  TempDir dir("zirn-journal-");
  const fs::path data = dir.path();
  const std::vector<fs::path> stale = {data / ".backup-Ab12Cd", data / ".restore-Zz9911"};
  for (const fs::path& folder : stale) {
    ensure_directory(folder);
    write_file_atomic(folder / "secret.key", std::string(32, 'k'));
  }
  const std::vector<std::string> stale_temps = {".term_counts.tmp-a1B2c3", ".sources.json.tmp-XYZ123",
                                                ".secret.key.tmp-000000"};
  for (const std::string& name : stale_temps) write_file_atomic(data / name, "half written");
  // Not the work of a kill: kept.
  const std::vector<std::string> others = {"term_counts", "notes.tmp-abcdef", ".term_counts.tmp-abc", "corpus.db"};
  for (const std::string& name : others) write_file_atomic(data / name, "mine");

  WorkFolder live_backup(data, "backup");
  write_file_atomic(live_backup.path() / "corpus.db", "snapshot");
  std::string live_temp = (data / ".term_counts.tmp-XXXXXX").string();
  const int fd = make_rename_temp(live_temp);
  ASSERT_GE(fd, 0);

  EXPECT_FALSE(finish_interrupted_restore(data));
  for (const fs::path& folder : stale) EXPECT_FALSE(fs::exists(folder)) << folder;
  for (const std::string& name : stale_temps) EXPECT_FALSE(fs::exists(data / name)) << name;
  for (const std::string& name : others) EXPECT_TRUE(fs::exists(data / name)) << name;
  EXPECT_TRUE(fs::exists(live_backup.path() / "corpus.db"));
  EXPECT_TRUE(fs::exists(live_temp));
  ::close(fd);
  EXPECT_FALSE(finish_interrupted_restore(data));
  EXPECT_FALSE(fs::exists(live_temp)) << "its writer let go without renaming it";
}

// Another program opening the folder between a rewrite's last write and its
// rename sweeps nothing the writer still needs: the rename lands.
TEST(RestoreJournal, ASweepJustBeforeARenameLeavesTheTempFile) {
  TempDir dir("zirn-journal-");
  const fs::path data = dir.path();
  write_file_atomic(data / "sources.json", "{\"old\": 1}");
  std::vector<std::string> swept_at;
  set_before_rename_hook([&](const std::string& temp) {
    swept_at.push_back(temp);
    finish_interrupted_restore(data);
  });
  EXPECT_NO_THROW(write_file_atomic(data / "sources.json", "{\"new\": 2}"));
  set_before_rename_hook(nullptr);
  ASSERT_EQ(swept_at.size(), 1u);
  EXPECT_EQ(read_file(data / "sources.json").value_or(""), "{\"new\": 2}");
  EXPECT_FALSE(fs::exists(swept_at.front()));
}

// A writer that locks its temp file (or a backup its work folder) while an
// opening sweep removes it never goes on with what the sweep then unlinks:
// the sweep removes it under its own lock, so the writer's lock waits for
// the removal and then finds it gone (and its maker makes another).
TEST(RestoreJournal, ASweepRemovesWorkOnlyUnderItsOwnLock) {
  const struct {
    const char* name;
    bool folder;
  } cases[] = {{".sources.json.tmp-Ab12Cd", false}, {".backup-Ab12Cd", true}};
  for (const auto& c : cases) {
    TempDir dir("zirn-journal-");
    const fs::path made = dir.path() / c.name;
    if (c.folder) {
      ensure_directory(made);
    } else {
      std::ofstream(made) << "half written";
    }
    // Its maker, between making it and locking it.
    const int fd = ::open(made.c_str(), O_RDONLY | O_CLOEXEC | (c.folder ? O_DIRECTORY : 0));
    ASSERT_GE(fd, 0) << c.name;
    std::optional<bool> locked_meanwhile;
    set_sweep_removal_hook([&](const fs::path&) { locked_meanwhile = ::flock(fd, LOCK_SH | LOCK_NB) == 0; });
    EXPECT_FALSE(finish_interrupted_restore(dir.path()));
    set_sweep_removal_hook(nullptr);
    ASSERT_TRUE(locked_meanwhile.has_value()) << c.name << ": the sweep left it";
    EXPECT_FALSE(*locked_meanwhile) << c.name << ": its maker locked what the sweep was removing";
    ASSERT_EQ(::flock(fd, LOCK_SH), 0);
    struct stat locked {};
    ASSERT_EQ(::fstat(fd, &locked), 0);
    EXPECT_EQ(locked.st_nlink, 0u) << c.name << ": once its maker holds the lock it can tell it was swept";
    ::close(fd);
  }
}

// A sweep between the making of a temp file or a work folder and its lock
// takes it; its maker makes another and the write goes on.
TEST(RestoreJournal, WorkSweptBeforeItsLockIsMadeAgain) {
  TempDir dir("zirn-journal-");
  const fs::path data = dir.path();
  const struct {
    const char* name;
    std::function<std::string()> write;  // what reads back of the file it wrote
  } cases[] = {
      {"a rewrite",
       [&] {
         write_file_atomic(data / "sources.json", "{\"new\": 2}");
         return read_file(data / "sources.json").value_or("");
       }},
      {"a backup's work folder",
       [&] {
         WorkFolder work(data, "backup");
         write_file_atomic(work.path() / "corpus.db", "{\"new\": 2}");
         return read_file(work.path() / "corpus.db").value_or("");
       }},
  };
  for (const auto& c : cases) {
    std::vector<std::string> swept;
    set_made_before_lock_hook([&](const std::string& made) {
      if (!swept.empty()) return;
      swept.push_back(made);
      finish_interrupted_restore(data);
    });
    std::string written;
    EXPECT_NO_THROW(written = c.write()) << c.name;
    set_made_before_lock_hook(nullptr);
    ASSERT_EQ(swept.size(), 1u) << c.name;
    EXPECT_FALSE(fs::exists(swept.front())) << c.name;
    EXPECT_EQ(written, "{\"new\": 2}") << c.name;
  }
}

// Once a restore of this process holds the folder's gate, no thread of the
// process holds the folder's writers lock: a writer that comes waits at the
// gate, so the restore finds the lock free unless another process holds it.
TEST(RestoreJournal, AWriterOfThisProcessWaitsForItsRestore) {
  TempDir dir("zirn-journal-");
  WriteGate& gate = WriteGate::of_folder(dir.path());
  std::optional<WriteGate::Pass> restoring = gate.enter_restore(WriteGate::Clock::now() + std::chrono::hours(1));
  ASSERT_TRUE(restoring.has_value());
  std::atomic<bool> wrote{false};
  std::thread writer([&] {
    WritersLock writing = WritersLock::for_write(dir.path());
    wrote = true;
  });
  const auto until = WriteGate::Clock::now() + std::chrono::seconds(60);
  while (gate.writes_waiting() == 0 && !wrote && WriteGate::Clock::now() < until) std::this_thread::yield();
  EXPECT_FALSE(wrote) << "a writer of this process went on while its restore held the gate";
  EXPECT_TRUE(WritersLock::try_restore(dir.path()).has_value());
  restoring.reset();
  writer.join();
  EXPECT_TRUE(wrote);
}

// A read's bookkeeping takes the writers lock only when it can have it at
// once: never while a restore of this process asks for the gate or holds
// it, while another process holds the lock alone, or once a restore's
// journal is left; a request's write waits only while few enough wait.
TEST(RestoreJournal, TheWritersLockWithoutWaiting) {
  TempDir dir("zirn-journal-");
  const fs::path data = dir.path();
  WriteGate& gate = WriteGate::of_folder(data);
  auto another_process = [&] {
    const int fd = ::open((data / std::string(WRITERS_LOCK_FILE)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_EQ(::flock(fd, LOCK_EX), 0);
    return fd;
  };
  const struct {
    const char* name;
    std::function<std::function<void()>()> arrange;  // returns what undoes it
  } due[] = {
      {"this process's restore asks",
       [&]() -> std::function<void()> {
         auto asking = std::make_shared<std::promise<void>>();
         auto done = std::make_shared<std::promise<void>>();
         std::shared_future<void> finished = done->get_future().share();
         WriteGate::Pass* in_flight = new WriteGate::Pass(gate.enter_write());
         auto restore = std::make_shared<std::thread>([&gate, asking, finished] {
           std::optional<WriteGate::Pass> alone =
               gate.enter_restore(WriteGate::Clock::now() + std::chrono::hours(1), [&] { asking->set_value(); });
           finished.wait();
         });
         asking->get_future().wait();
         return [in_flight, done, restore] {
           delete in_flight;
           done->set_value();
           restore->join();
         };
       }},
      {"another process holds the lock",
       [&]() -> std::function<void()> {
         const int fd = another_process();
         return [fd] { ::close(fd); };
       }},
      {"a restore's journal is left",
       [&]() -> std::function<void()> {
         write_file_atomic(data / std::string(RESTORE_JOURNAL_FILE), "{\"kept\": [], \"absent\": []}");
         return [&] { fs::remove(data / std::string(RESTORE_JOURNAL_FILE)); };
       }},
  };
  // Taken and let go on a thread of its own, as a read does.
  auto taken_now = [&] {
    bool taken = false;
    std::thread reader([&] { taken = WritersLock::try_for_write(data).has_value(); });
    reader.join();
    return taken;
  };
  for (const auto& c : due) {
    std::function<void()> undo = c.arrange();
    EXPECT_FALSE(taken_now()) << c.name;
    undo();
    EXPECT_TRUE(taken_now()) << c.name << ": not taken once nothing was due";
  }
  // A request's write waits at the gate only while fewer than its bound wait.
  std::optional<WriteGate::Pass> restoring = gate.enter_restore(WriteGate::Clock::now() + std::chrono::hours(1));
  ASSERT_TRUE(restoring.has_value());
  std::thread waiting([&] { WritersLock writing = WritersLock::for_write(data); });
  const auto until = WriteGate::Clock::now() + std::chrono::seconds(60);
  while (gate.writes_waiting() == 0 && WriteGate::Clock::now() < until) std::this_thread::yield();
  ASSERT_EQ(gate.writes_waiting(), 1u);
  bool refused = false;
  std::thread capped([&] { refused = !WritersLock::for_request_write(data, 1).has_value(); });
  capped.join();
  EXPECT_TRUE(refused) << "a request's write waited past its bound";
  restoring.reset();
  waiting.join();
  write_file_atomic(data / std::string(RESTORE_JOURNAL_FILE), "{\"kept\": [], \"absent\": []}");
  EXPECT_THROW(WritersLock::for_request_write(data, 1), RestoreNotUndone);
}

// The restore's own take-up writes the folder that the restore holds
// alone: its writes pass at once, past its own lock and journal.
TEST(RestoreJournal, ARestoresOwnTakeUpWritesAtOnce) {
  TempDir dir("zirn-journal-");
  const fs::path data = dir.path();
  std::optional<WriteGate::Pass> restoring =
      WriteGate::of_folder(data).enter_restore(WriteGate::Clock::now() + std::chrono::hours(1));
  ASSERT_TRUE(restoring.has_value());
  std::optional<WritersLock> alone = WritersLock::try_restore(data);
  ASSERT_TRUE(alone.has_value());
  ensure_directory(data / std::string(RESTORE_PREVIOUS_DIR));
  write_restore_journal(data, RestoreJournal{});
  EXPECT_NO_THROW(WritersLock::for_write(data));
  EXPECT_TRUE(WritersLock::try_for_write(data).has_value());
  end_restore_journal(data);
}

// The folder's restore lock is had without waiting when no one holds it,
// and not at all while another holds it.
TEST(RestoreJournal, TheRestoreLockWithoutWaiting) {
  TempDir dir("zirn-journal-");
  const int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  EXPECT_FALSE(RestoreLock::try_take(dir.path()).has_value());
  ::close(fd);
  std::optional<RestoreLock> taken = RestoreLock::try_take(dir.path());
  EXPECT_TRUE(taken.has_value());
  EXPECT_FALSE(RestoreLock::try_take(dir.path()).has_value()) << "taken twice";
}

TEST(RestoreJournal, AJournalThatCantBeReadKeepsTheStoresShut) {
  TempDir dir("zirn-journal-");
  const struct {
    const char* name;
    const char* text;
  } cases[] = {
      {"not json", "{kept"},
      {"no list", "{\"kept\": 1, \"absent\": []}"},
      {"a path", "{\"kept\": [\"../../etc/passwd\"], \"absent\": []}"},
  };
  for (const auto& c : cases) {
    write_file_atomic(dir.path() / std::string(RESTORE_JOURNAL_FILE), c.text);
    EXPECT_ANY_THROW(finish_interrupted_restore(dir.path())) << c.name;
    EXPECT_TRUE(fs::exists(dir.path() / std::string(RESTORE_JOURNAL_FILE))) << c.name;
  }
}

}  // namespace
}  // namespace zirn
