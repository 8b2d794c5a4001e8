#pragma once

// A set of table keys that iterates in the order the keys were first inserted, so that
// anything built by iterating the tables of a statement or scope is the same on every run.

#include <cstddef>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "quorvel-core/names/identifiers.h"

namespace quorvel::sql {

class OrderedTableKeySet {
 public:
  OrderedTableKeySet() = default;

  // False when the key was there already (its place stays).
  bool insert(const names::TableKey& key) {
    if (!index_.insert(key).second) return false;
    keys_.push_back(key);
    return true;
  }
  // Every key of `other` in its order.
  void insert_all(const OrderedTableKeySet& other) {
    for (const names::TableKey& key : other.keys_) insert(key);
  }
  void clear() {
    keys_.clear();
    index_.clear();
  }

  bool contains(const names::TableKey& key) const { return index_.contains(key); }
  size_t size() const noexcept { return keys_.size(); }
  bool empty() const noexcept { return keys_.empty(); }
  const std::vector<names::TableKey>& keys() const noexcept { return keys_; }
  auto begin() const noexcept { return keys_.begin(); }
  auto end() const noexcept { return keys_.end(); }

  // The same keys in the same order.
  bool operator==(const OrderedTableKeySet& other) const { return keys_ == other.keys_; }

 private:
  std::vector<names::TableKey> keys_;
  absl::flat_hash_set<names::TableKey> index_;
};

}  // namespace quorvel::sql
