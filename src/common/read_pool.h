#pragma once
// Read-only connections to one SQLite file, handed out one per reader so
// concurrent reads don't queue on the writer's connection. The database is
// in WAL mode, so these readers see every committed write and never block
// (or get blocked by) the writer. Thread-safe.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "common/sqlite.h"

namespace zirn {

class ReadPool {
 public:
  // Connections open lazily; at most `max_idle` are kept between uses.
  explicit ReadPool(std::filesystem::path path, std::size_t max_idle = 64);
  ReadPool(const ReadPool&) = delete;
  ReadPool& operator=(const ReadPool&) = delete;

  // One connection for the lease's lifetime; returned to the pool after.
  class Lease {
   public:
    Lease(ReadPool& pool, std::unique_ptr<Database> db) : pool_(&pool), db_(std::move(db)) {}
    Lease(Lease&&) = default;
    ~Lease();
    Database& operator*() const { return *db_; }
    Database* operator->() const { return db_.get(); }

   private:
    ReadPool* pool_;
    std::unique_ptr<Database> db_;
  };

  // Throws SqliteError when a new connection can't be opened.
  Lease acquire();

 private:
  void release(std::unique_ptr<Database> db);

  std::filesystem::path path_;
  std::size_t max_idle_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Database>> idle_;  // GUARDED_BY(mutex_)
};

}  // namespace zirn
