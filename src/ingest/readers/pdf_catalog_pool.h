#pragma once
// The image catalogs of one PDF document, lent to one page at a time.
//
// A catalog parses the whole file the first time a page's images are asked
// for: on a long manual that is every object of the file, several times the
// file's size in memory and seconds of work, while only its few pages
// without a text layer ask. So the pool starts with one catalog, and pages
// that find it lent out wait for it rather than parse the file again. Once
// a page has read text from its images (a scan), waiting would idle the
// threads that read the document together, so from then on a page that
// finds every catalog lent out gets a new one.

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "ingest/ocr/pdf_page_images.h"

namespace zirn::readers {

// Thread-safe; must outlive its loans.
class PdfCatalogPool {
 public:
  // `bytes` is the whole file and must outlive the pool.
  explicit PdfCatalogPool(std::string_view bytes) : bytes_(bytes) {}
  PdfCatalogPool(const PdfCatalogPool&) = delete;
  PdfCatalogPool& operator=(const PdfCatalogPool&) = delete;

  // One catalog for the loan's lifetime, used by no other thread meanwhile;
  // returned to the pool when the loan ends.
  class Loan {
   public:
    Loan(PdfCatalogPool& pool, std::unique_ptr<PdfImageCatalog> catalog)
        : pool_(&pool), catalog_(std::move(catalog)) {}
    Loan(Loan&& other) noexcept = default;
    Loan& operator=(Loan&&) = delete;
    ~Loan() {
      if (catalog_) pool_->give_back(std::move(catalog_));
    }
    PdfImageCatalog* get() const { return catalog_.get(); }

   private:
    PdfCatalogPool* pool_;
    std::unique_ptr<PdfImageCatalog> catalog_;
  };

  // An idle catalog; else a new one when there is none yet or images were
  // found; else waits for one to come back. Throws only std::bad_alloc.
  // REQUIRES: the caller holds no loan of this pool (it could wait for
  // itself).
  Loan borrow();

  // A page read text from its images: borrowers no longer wait.
  void images_found();

  // Catalogs made so far.
  std::size_t made() const;

 private:
  void give_back(std::unique_ptr<PdfImageCatalog> catalog);

  const std::string_view bytes_;
  mutable std::mutex mutex_;
  std::condition_variable returned_;
  std::vector<std::unique_ptr<PdfImageCatalog>> idle_;  // GUARDED_BY(mutex_)
  std::size_t made_ = 0;                                // GUARDED_BY(mutex_)
  bool images_found_ = false;                           // GUARDED_BY(mutex_)
};

// Catalogs made by every pool of this process (for tests).
std::size_t _pdf_catalogs_made();

}  // namespace zirn::readers
