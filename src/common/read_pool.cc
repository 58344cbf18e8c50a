#include "common/read_pool.h"

namespace zirn {

ReadPool::ReadPool(std::filesystem::path path, std::size_t max_idle)
    : path_(std::move(path)), max_idle_(max_idle) {}

ReadPool::Lease::~Lease() {
  if (db_) pool_->release(std::move(db_));
}

ReadPool::Lease ReadPool::acquire() {
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      std::unique_ptr<Database> db = std::move(idle_.back());
      idle_.pop_back();
      return Lease(*this, std::move(db));
    }
  }
  auto db = std::make_unique<Database>(path_);
  db->exec("PRAGMA query_only=ON");
  db->exec("PRAGMA cache_size=-16000");
  return Lease(*this, std::move(db));
}

void ReadPool::release(std::unique_ptr<Database> db) {
  // A connection left inside a transaction would pin an old snapshot.
  if (db->in_transaction()) return;
  std::lock_guard lock(mutex_);
  if (idle_.size() < max_idle_) idle_.push_back(std::move(db));
}

}  // namespace zirn
