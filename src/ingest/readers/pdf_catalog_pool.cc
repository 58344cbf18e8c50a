#include "ingest/readers/pdf_catalog_pool.h"

#include <atomic>

namespace zirn::readers {
namespace {

std::atomic<std::size_t> catalogs_made{0};

}  // namespace

PdfCatalogPool::Loan PdfCatalogPool::borrow() {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    returned_.wait(lock, [this] { return !idle_.empty() || made_ == 0 || images_found_; });
    if (!idle_.empty()) {
      std::unique_ptr<PdfImageCatalog> catalog = std::move(idle_.back());
      idle_.pop_back();
      return Loan(*this, std::move(catalog));
    }
    ++made_;
    idle_.reserve(made_);  // so a loan's return never allocates
  }
  catalogs_made.fetch_add(1, std::memory_order_relaxed);
  try {
    // Made outside the lock; it parses nothing until its first page.
    return Loan(*this, std::make_unique<PdfImageCatalog>(bytes_));
  } catch (...) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      --made_;  // nobody may wait for a catalog that never comes back
    }
    returned_.notify_all();
    throw;
  }
}

void PdfCatalogPool::images_found() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    images_found_ = true;
  }
  returned_.notify_all();
}

std::size_t PdfCatalogPool::made() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return made_;
}

void PdfCatalogPool::give_back(std::unique_ptr<PdfImageCatalog> catalog) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    idle_.push_back(std::move(catalog));
  }
  returned_.notify_one();
}

std::size_t _pdf_catalogs_made() { return catalogs_made.load(std::memory_order_relaxed); }

}  // namespace zirn::readers
