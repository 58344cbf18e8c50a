#pragma once
// Read-only connections to one SQLite file, handed out one per reader so
// concurrent reads don't queue on the writer's connection. The database is
// in WAL mode, so these readers see every committed write and never block
// (or get blocked by) the writer. Thread-safe.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/sqlite.h"

namespace zirn {

class ReadPool {
  struct Connection;

 public:
  // Connections open lazily; at most `max_idle` are kept between uses.
  // With `mmap_bytes` > 0 they read the file through a shared memory map of
  // that size (no read call per page, one page cache for all of them; the
  // pages they touch count in the process's resident size).
  explicit ReadPool(std::filesystem::path path, std::size_t max_idle = 64, std::size_t mmap_bytes = 0);
  ~ReadPool();
  ReadPool(const ReadPool&) = delete;
  ReadPool& operator=(const ReadPool&) = delete;

  // One connection for the lease's lifetime; returned to the pool after.
  class Lease {
   public:
    Lease(ReadPool& pool, std::unique_ptr<Connection> connection);
    Lease(Lease&&) noexcept;
    ~Lease();
    Database& operator*() const;
    Database* operator->() const;

    // The connection's prepared `sql`, reset and unbound, kept for the next
    // lease of this connection. Valid until the lease ends; every statement
    // used is reset when it does, so none keeps a snapshot open. Asking for
    // the same text again resets the one already handed out. Throws
    // SqliteError when `sql` doesn't prepare.
    Statement& statement(const std::string& sql);

   private:
    ReadPool* pool_;
    std::unique_ptr<Connection> connection_;
  };

  // Throws SqliteError when a new connection can't be opened.
  Lease acquire();

 private:
  void release(std::unique_ptr<Connection> connection);

  std::filesystem::path path_;
  std::size_t max_idle_;
  std::size_t mmap_bytes_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Connection>> idle_;  // GUARDED_BY(mutex_)
};

}  // namespace zirn
