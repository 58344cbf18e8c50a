/*
 * A pool of read-only SQLite connections, each with its own cache of prepared statements. acquire
 * reuses the most recently returned idle connection under the mutex, or opens and configures a new
 * one outside the lock. The Lease owns the connection, and its destructor passes it to release.
 * release resets every statement the lease used and finalizes the uncached ones. It returns the
 * connection to the idle list only when no transaction is open and the list has room; otherwise
 * the connection is destroyed.
 */
#include "common/read_pool.h"

namespace zirn {

namespace {

// Prepared statements kept per connection; texts beyond these are prepared
// afresh for each lease.
constexpr std::size_t MAX_STATEMENTS = 64;

}  // namespace

struct ReadPool::Connection {
  std::unique_ptr<Database> db;
  // Declared after `db`: finalized before the connection closes.
  std::unordered_map<std::string, std::unique_ptr<Statement>> statements;
  std::vector<std::unique_ptr<Statement>> transient;  // uncached, of the current lease
  // Points into statements or transient; the same statement appears once per request.
  std::vector<Statement*> used;                        // by the current lease
};

ReadPool::ReadPool(std::filesystem::path path, std::size_t max_idle, std::size_t mmap_bytes)
    : path_(std::move(path)), max_idle_(max_idle), mmap_bytes_(mmap_bytes) {}

ReadPool::~ReadPool() = default;

ReadPool::Lease::Lease(ReadPool& pool, std::unique_ptr<Connection> connection)
    : pool_(&pool), connection_(std::move(connection)) {}

ReadPool::Lease::Lease(Lease&&) noexcept = default;

ReadPool::Lease::~Lease() {
  // A moved-from lease holds no connection and returns nothing.
  if (connection_) pool_->release(std::move(connection_));
}

Database& ReadPool::Lease::operator*() const { return *connection_->db; }
Database* ReadPool::Lease::operator->() const { return connection_->db.get(); }

Statement& ReadPool::Lease::statement(const std::string& sql) {
  auto& statements = connection_->statements;
  auto found = statements.find(sql);
  if (found != statements.end()) {
    Statement& statement = *found->second;
    statement.reset();
    connection_->used.push_back(&statement);
    return statement;
  }
  auto prepared = std::make_unique<Statement>(connection_->db->prepare(sql));
  Statement& statement = *prepared;
  // Once 64 texts are cached, none is evicted, so later texts are prepared again on each lease.
  if (statements.size() < MAX_STATEMENTS) {
    statements.emplace(sql, std::move(prepared));
  } else {
    connection_->transient.push_back(std::move(prepared));  // finalized when the lease ends
  }
  connection_->used.push_back(&statement);
  return statement;
}

ReadPool::Lease ReadPool::acquire() {
  {
    std::lock_guard lock(mutex_);
    // Reuses the most recently returned connection, taken from the back.
    if (!idle_.empty()) {
      std::unique_ptr<Connection> connection = std::move(idle_.back());
      idle_.pop_back();
      return Lease(*this, std::move(connection));
    }
  }
  // A new connection is opened and configured outside the lock, so other threads can still take or
  // return idle connections meanwhile.
  auto connection = std::make_unique<Connection>();
  connection->db = std::make_unique<Database>(path_);
  // query_only makes the connection reject writes. A negative cache_size is in KiB, about 16 MB
  // per connection.
  connection->db->exec("PRAGMA query_only=ON");
  connection->db->exec("PRAGMA cache_size=-16000");
  if (mmap_bytes_ > 0) connection->db->exec("PRAGMA mmap_size=" + std::to_string(mmap_bytes_));
  return Lease(*this, std::move(connection));
}

void ReadPool::release(std::unique_ptr<Connection> connection) {
  // Resets before transient is cleared, so every statement is reset before the transient ones are
  // finalized.
  for (Statement* used : connection->used) used->reset();
  connection->used.clear();
  connection->transient.clear();
  // A connection left inside a transaction would pin an old snapshot.
  if (connection->db->in_transaction()) return;
  std::lock_guard lock(mutex_);
  // Beyond max_idle, the connection is destroyed when this function returns; its statements are
  // destroyed before its database closes.
  if (idle_.size() < max_idle_) idle_.push_back(std::move(connection));
}

}  // namespace zirn
