#pragma once
// Read-only columns of a generation that share their bulk with older and
// newer generations: a base built once by index_corpus, plus a short tail of
// entries added one by one since. Copying a column copies pointers only.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace zirn::engine {

// A list of texts indexed by document index (or term id).
// Thread-safety: immutable once its generation is published.
class StringColumn {
 public:
  StringColumn() : base_(empty_base()) {}
  explicit StringColumn(std::shared_ptr<const std::vector<std::string>> base)
      : base_(base ? std::move(base) : empty_base()) {}

  std::size_t size() const { return base_->size() + tail_.size(); }
  bool empty() const { return size() == 0; }
  const std::string& operator[](std::size_t index) const {
    std::size_t base_size = base_->size();
    return index < base_size ? (*base_)[index] : *tail_[index - base_size];
  }
  const std::string& at(std::size_t index) const;

  void push_back(std::string value) {
    tail_.push_back(std::make_shared<const std::string>(std::move(value)));
  }
  std::size_t base_size() const { return base_->size(); }

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string;
    using difference_type = std::ptrdiff_t;
    using pointer = const std::string*;
    using reference = const std::string&;
    const_iterator() = default;
    const_iterator(const StringColumn* column, std::size_t index) : column_(column), index_(index) {}
    reference operator*() const { return (*column_)[index_]; }
    pointer operator->() const { return &(*column_)[index_]; }
    const_iterator& operator++() { ++index_; return *this; }
    const_iterator operator++(int) { const_iterator old = *this; ++index_; return old; }
    bool operator==(const const_iterator& other) const { return index_ == other.index_; }
    bool operator!=(const const_iterator& other) const { return index_ != other.index_; }

   private:
    const StringColumn* column_ = nullptr;
    std::size_t index_ = 0;
  };
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }

 private:
  static std::shared_ptr<const std::vector<std::string>> empty_base();
  std::shared_ptr<const std::vector<std::string>> base_;
  std::vector<std::shared_ptr<const std::string>> tail_;
};

}  // namespace zirn::engine
