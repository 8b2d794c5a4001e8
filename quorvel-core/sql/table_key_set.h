#pragma once

// A set of table keys that iterates in the order the keys were first inserted, so that
// anything built by iterating the tables of a statement or scope is the same on every run.

#include <algorithm>
#include <cstddef>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_set.h>
#include <absl/container/inlined_vector.h>

#include "quorvel-core/names/identifiers.h"

namespace quorvel::sql {

// Whether a key names the same table as `key` (names::table_keys_match). Two non-empty keys
// with different last bytes never do, and a matching key must end with `key`'s bare name: both
// tests turn most keys of other tables away cheaply, and the bare name is found only once a key
// passes the first.
class MatchesTableKey {
 public:
  explicit MatchesTableKey(const names::TableKey& key) : key_(key) {}
  bool operator()(const names::TableKey& k) {
    const std::string_view text = key_.text();
    if (!k.text().empty() && !text.empty() && k.text().back() != text.back()) return false;
    if (!have_bare_) {
      bare_ = names::key_bare_name(text);
      have_bare_ = true;
    }
    return k.text().ends_with(bare_) && names::table_keys_match(k, key_);
  }

 private:
  const names::TableKey& key_;
  std::string_view bare_;
  bool have_bare_ = false;
};

// The keys of `keys` that name the same table as `key`, in order.
template <class Keys, class Visit>
void for_each_matching_key(const Keys& keys, const names::TableKey& key, Visit&& visit) {
  MatchesTableKey matches(key);
  for (const names::TableKey& k : keys) {
    if (matches(k)) visit(k);
  }
}
template <class Keys>
bool any_matching_key(const Keys& keys, const names::TableKey& key) {
  MatchesTableKey matches(key);
  for (const names::TableKey& k : keys) {
    if (matches(k)) return true;
  }
  return false;
}

class OrderedTableKeySet {
 public:
  OrderedTableKeySet() = default;

  // False when the key was there already (its place stays).
  bool insert(const names::TableKey& key) { return insert_key(key); }
  // The same, taking over a key made for it.
  bool insert(names::TableKey&& key) { return insert_key(std::move(key)); }
  // Every key of `other` in its order.
  void insert_all(const OrderedTableKeySet& other) {
    for (const names::TableKey& key : other.keys_) insert(key);
  }
  void clear() {
    keys_.clear();
    index_.clear();
  }

  bool contains(const names::TableKey& key) const {
    return keys_.size() <= kLinearLimit && index_.empty() ? contains_linear(key) : index_.contains(key);
  }
  // Whether some key of the set names the same table as `key` (names::table_keys_match): a
  // policy on payroll is present where the block reads main.payroll, and the reverse.
  bool contains_matching(const names::TableKey& key) const {
    return contains(key) || any_matching_key(keys_, key);
  }
  // Calls `visit(k)` for every key k of the set that names the same table as `key`, in order.
  template <class Visit>
  void for_each_matching(const names::TableKey& key, Visit&& visit) const {
    for_each_matching_key(keys_, key, visit);
  }
  size_t size() const noexcept { return keys_.size(); }
  bool empty() const noexcept { return keys_.empty(); }
  std::span<const names::TableKey> keys() const noexcept { return {keys_.data(), keys_.size()}; }
  auto begin() const noexcept { return keys_.begin(); }
  auto end() const noexcept { return keys_.end(); }

  // The same keys in the same order.
  bool operator==(const OrderedTableKeySet& other) const { return keys_ == other.keys_; }

 private:
  // A block names a handful of tables: up to this many keys a scan beats hashing, and the hash
  // index is built only when a set grows past it.
  static constexpr size_t kLinearLimit = 8;

  template <class Key>
  bool insert_key(Key&& key) {
    if (keys_.size() < kLinearLimit) {
      if (contains_linear(key)) return false;
      keys_.push_back(std::forward<Key>(key));
      return true;
    }
    if (index_.empty()) index_.insert(keys_.begin(), keys_.end());
    if (!index_.insert(key).second) return false;
    keys_.push_back(std::forward<Key>(key));
    return true;
  }

  bool contains_linear(const names::TableKey& key) const {
    for (const names::TableKey& k : keys_) {
      if (k == key) return true;
    }
    return false;
  }

  // A block's or statement's few keys sit in the set itself: most sets are made per block and
  // dropped with it, and a heap block each was an allocation and a free per set.
  absl::InlinedVector<names::TableKey, kLinearLimit> keys_;
  absl::flat_hash_set<names::TableKey> index_;  // empty while keys_ holds at most kLinearLimit
};

// The few keys one block or subquery names, kept inline: OrderedTableKeySet's insert, contains,
// contains_matching and for_each_matching, answering alike (the same keys in the same order),
// without the heap block that set takes on its first insert. For a set made per block or
// subquery and dropped at once; a statement-wide set belongs in OrderedTableKeySet.
class InlineTableKeySet {
 public:
  // False when the key was there already (its place stays).
  bool insert(const names::TableKey& key) {
    if (contains(key)) return false;
    keys_.push_back(key);
    return true;
  }
  // The same, taking over a key made for it (no reference taken and dropped on its text).
  bool insert(names::TableKey&& key) {
    if (contains(key)) return false;
    keys_.push_back(std::move(key));
    return true;
  }
  bool contains(const names::TableKey& key) const { return std::find(keys_.begin(), keys_.end(), key) != keys_.end(); }
  // Whether some key of the set names the same table as `key` (names::table_keys_match).
  bool contains_matching(const names::TableKey& key) const {
    return contains(key) || any_matching_key(keys_, key);
  }
  // Calls `visit(k)` for every key k of the set that names the same table as `key`, in order.
  template <class Visit>
  void for_each_matching(const names::TableKey& key, Visit&& visit) const {
    for_each_matching_key(keys_, key, visit);
  }
  size_t size() const noexcept { return keys_.size(); }
  bool empty() const noexcept { return keys_.empty(); }
  auto begin() const noexcept { return keys_.begin(); }
  auto end() const noexcept { return keys_.end(); }

 private:
  absl::InlinedVector<names::TableKey, 4> keys_;
};

}  // namespace quorvel::sql
