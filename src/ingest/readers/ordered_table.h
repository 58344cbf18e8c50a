#pragma once
// Containers for the TOML parser. OrderedTable, its table type: a map that
// iterates in insertion order (a document's keys must come out in the order
// they were written), shaped like std::unordered_map; references to values
// stay valid while keys are added (deque storage). CheckedArray, its array
// type (see below). Not thread-safe while being modified.

#include <cstddef>
#include <deque>
#include <initializer_list>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zirn::readers {

template <typename Key, typename Value, typename... Unused>
class OrderedTable {
 public:
  using key_type = Key;
  using mapped_type = Value;
  using value_type = std::pair<Key, Value>;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = value_type&;
  using const_reference = const value_type&;
  using storage_type = std::deque<value_type>;
  using iterator = typename storage_type::iterator;
  using const_iterator = typename storage_type::const_iterator;

  OrderedTable() = default;
  OrderedTable(std::initializer_list<value_type> items) { insert(items.begin(), items.end()); }
  template <typename Iterator>
  OrderedTable(Iterator first, Iterator last) {
    insert(first, last);
  }
  OrderedTable(const OrderedTable& other) : items_(other.items_) { reindex(); }
  OrderedTable(OrderedTable&& other) noexcept = default;
  OrderedTable& operator=(const OrderedTable& other) {
    if (this != &other) {
      items_ = other.items_;
      reindex();
    }
    return *this;
  }
  OrderedTable& operator=(OrderedTable&& other) noexcept = default;

  iterator begin() noexcept { return items_.begin(); }
  iterator end() noexcept { return items_.end(); }
  const_iterator begin() const noexcept { return items_.begin(); }
  const_iterator end() const noexcept { return items_.end(); }
  const_iterator cbegin() const noexcept { return items_.cbegin(); }
  const_iterator cend() const noexcept { return items_.cend(); }

  size_type size() const noexcept { return items_.size(); }
  bool empty() const noexcept { return items_.empty(); }
  void clear() noexcept {
    items_.clear();
    index_.clear();
  }

  size_type count(const Key& key) const { return index_.count(key); }
  bool contains(const Key& key) const { return index_.count(key) != 0; }

  iterator find(const Key& key) {
    auto it = index_.find(key);
    return it == index_.end() ? items_.end() : items_.begin() + static_cast<difference_type>(it->second);
  }
  const_iterator find(const Key& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? items_.end() : items_.begin() + static_cast<difference_type>(it->second);
  }

  Value& at(const Key& key) {
    auto it = index_.find(key);
    if (it == index_.end()) throw std::out_of_range("key not found");
    return items_[it->second].second;
  }
  const Value& at(const Key& key) const {
    auto it = index_.find(key);
    if (it == index_.end()) throw std::out_of_range("key not found");
    return items_[it->second].second;
  }

  Value& operator[](const Key& key) { return try_emplace(key).first->second; }

  template <typename... Args>
  std::pair<iterator, bool> try_emplace(const Key& key, Args&&... args) {
    auto it = index_.find(key);
    if (it != index_.end()) return {items_.begin() + static_cast<difference_type>(it->second), false};
    items_.emplace_back(std::piecewise_construct, std::forward_as_tuple(key),
                        std::forward_as_tuple(std::forward<Args>(args)...));
    index_.emplace(key, items_.size() - 1);
    return {items_.end() - 1, true};
  }

  template <typename... Args>
  std::pair<iterator, bool> emplace(Args&&... args) {
    value_type item(std::forward<Args>(args)...);
    auto it = index_.find(item.first);
    if (it != index_.end()) return {items_.begin() + static_cast<difference_type>(it->second), false};
    index_.emplace(item.first, items_.size());
    items_.push_back(std::move(item));
    return {items_.end() - 1, true};
  }

  std::pair<iterator, bool> insert(const value_type& item) { return emplace(item); }
  std::pair<iterator, bool> insert(value_type&& item) { return emplace(std::move(item)); }
  template <typename Pair>
  std::pair<iterator, bool> insert(Pair&& item) {
    return emplace(std::forward<Pair>(item));
  }
  template <typename Iterator>
  void insert(Iterator first, Iterator last) {
    for (; first != last; ++first) emplace(*first);
  }

  size_type erase(const Key& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return 0;
    items_.erase(items_.begin() + static_cast<difference_type>(it->second));
    reindex();
    return 1;
  }

  friend bool operator==(const OrderedTable& a, const OrderedTable& b) { return a.items_ == b.items_; }
  friend bool operator!=(const OrderedTable& a, const OrderedTable& b) { return !(a == b); }

 private:
  void reindex() {
    index_.clear();
    for (size_type at = 0; at < items_.size(); ++at) index_.emplace(items_[at].first, at);
  }

  storage_type items_;
  std::unordered_map<Key, size_type> index_;
};

// The TOML parser's array type: a vector whose first and last elements are
// refused (std::out_of_range) when it is empty. The parser takes the last
// element of an array that a dotted key or a table header runs through (an
// array of tables), without asking whether the array is empty: after
// "c = []", the line "c.d = 1" made it read before the array's storage.
template <typename Value, typename... Rest>
class CheckedArray : public std::vector<Value, Rest...> {
 public:
  using std::vector<Value, Rest...>::vector;

  Value& front() { return this->at(0); }
  const Value& front() const { return this->at(0); }
  Value& back() { return this->at(last()); }
  const Value& back() const { return this->at(last()); }

 private:
  // The index of the last element; past the end (so at() refuses it) when
  // there is none.
  std::size_t last() const { return this->empty() ? 0 : this->size() - 1; }
};

}  // namespace zirn::readers
