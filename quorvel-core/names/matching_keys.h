#pragma once

// Table keys found by every name that may name the same table: a reference to main.payroll
// must find what is filed under payroll, and one to payroll what is filed under hr.payroll.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/hash/hash.h>

#include "quorvel-core/names/identifiers.h"

namespace quorvel::names {

// The hash of a key's text that maps keyed by key text use (and the one MatchingKeyIndex keeps
// for each key it files), so a key found in the index can probe such a map without hashing
// its text again.
inline size_t key_text_hash(std::string_view text) noexcept { return absl::Hash<std::string_view>{}(text); }

// The distinct keys filed, grouped by their bare name (last segment). Two keys can only match
// when their bare names are equal, so a lookup is one hash probe and a check of the few keys
// that share the bare name.
class MatchingKeyIndex {
 public:
  // Files `key`; a key filed before is not filed again.
  void add(const TableKey& key);

  // Calls `visit(key)` for every filed key that matches the table whose key text is `table`
  // (table_key_texts_match), in filing order.
  template <class Visit>
  void for_each_match(std::string_view table, Visit&& visit) const {
    for_each_hashed_match(table, [&](const TableKey& key, size_t) { visit(key); });
  }
  template <class Visit>
  void for_each_match(const TableKey& table, Visit&& visit) const {
    for_each_match(table.text(), std::forward<Visit>(visit));
  }

  // The same, calling `visit(key, key_text_hash(key.text()))` with the hash kept at filing: a
  // lookup probes its maps keyed by key text with it instead of hashing each key again.
  template <class Visit>
  void for_each_hashed_match(std::string_view table, Visit&& visit) const {
    if (by_bare_name_.empty()) return;
    auto it = by_bare_name_.find(key_bare_name(table));
    if (it == by_bare_name_.end()) return;
    for (const HashedKey& filed : it->second) {
      if (table_key_texts_match(table, filed.key.text())) visit(filed.key, filed.text_hash);
    }
  }

  bool empty() const noexcept { return by_bare_name_.empty(); }
  bool operator==(const MatchingKeyIndex&) const = default;

 private:
  // Every lookup of a statement's table comes through here, and a bare name is a short word:
  // it is hashed inline a byte at a time (FNV-1a, the result then mixed so that both the high
  // and the low bits the table reads depend on every byte) rather than by the general string
  // hash.
  struct BareNameHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const noexcept {
      uint64_t hash = 0xcbf29ce484222325u;
      for (unsigned char c : text) hash = (hash ^ c) * 0x100000001b3u;
      hash ^= hash >> 33;
      hash *= 0xff51afd7ed558ccdu;
      hash ^= hash >> 33;
      return static_cast<size_t>(hash);
    }
  };

  struct HashedKey {
    TableKey key;
    size_t text_hash = 0;
    bool operator==(const HashedKey&) const = default;
  };

  absl::flat_hash_map<std::string, std::vector<HashedKey>, BareNameHash, TextEq> by_bare_name_;
};

}  // namespace quorvel::names
