#pragma once

// What two threshold policies must share before one can make the other redundant: the same
// resolution kind, direction and compared quantity, over the same sources in the same roles. The
// store numbers the scopes of its policies once, at registration, so pruning a scope compares
// small numbers instead of rehashing and comparing these fields per policy and per query.

#include <absl/hash/hash.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "quorvel-core/names/identifiers.h"
#include "quorvel-core/policy/policy_record.h"
#include "quorvel-core/policy/threshold.h"
#include "quorvel-core/policy_store/compiled.h"

namespace quorvel::policy_store {

struct DominanceScope {
  size_t resolution = 0;
  policy::ThresholdDirection direction = policy::ThresholdDirection::Lower;
  std::string quantity;
  TableKeyList source_keys;
  TableKeyList required_keys;
  std::optional<names::TableKey> sink_key;
  std::optional<std::string> sink_alias;
  policy::TextMap source_aliases;
  std::vector<std::string> dimension_tables;
  policy::TextMap dimension_aliases;
  policy::TextMap dimension_queries;

  bool operator==(const DominanceScope&) const = default;

  template <typename H>
  friend H AbslHashValue(H h, const DominanceScope& s) {
    h = H::combine(std::move(h), s.resolution, s.direction, s.quantity, s.source_keys.size());
    for (const names::TableKey& key : s.source_keys) h = H::combine(std::move(h), key.text());
    h = H::combine(std::move(h), s.required_keys.size());
    for (const names::TableKey& key : s.required_keys) h = H::combine(std::move(h), key.text());
    h = H::combine(std::move(h), s.sink_key.has_value());
    if (s.sink_key) h = H::combine(std::move(h), s.sink_key->text());
    return H::combine(std::move(h), s.sink_alias, unordered_hash(s.source_aliases), s.dimension_tables,
                      unordered_hash(s.dimension_aliases), unordered_hash(s.dimension_queries));
  }

 private:
  // These maps are equal whatever their insertion order, so their hash ignores it too.
  static size_t unordered_hash(const policy::TextMap& map) {
    size_t sum = map.size();
    for (const auto& [key, value] : map) sum += absl::HashOf(key, value);
    return sum;
  }
};

inline DominanceScope make_dominance_scope(const policy::PolicyIr::Zvk& policy,
                                           const policy::ThresholdPredicate& threshold,
                                           const TableKeyList& source_keys, const TableKeyList& required_keys,
                                           const std::optional<names::TableKey>& sink_key) {
  return DominanceScope{policy.on_fail.value.index(), threshold.direction, threshold.quantity,
                        source_keys,                  required_keys,       sink_key,
                        policy.sink_alias,            policy.source_aliases, policy.dimension_tables,
                        policy.dimension_aliases,     policy.dimension_queries};
}

// Per policy id, what pruning needs without reading the entry: the number of its scope and its
// cached threshold's bound. `scope` is kNoScope for a policy that takes no part through the store
// (not Remove or Kill, or no cached threshold).
struct DominanceRecord {
  static constexpr uint32_t kNoScope = std::numeric_limits<uint32_t>::max();
  uint32_t scope = kNoScope;
  policy::ThresholdDirection direction = policy::ThresholdDirection::Lower;
  double bound = 0.0;
};

}  // namespace quorvel::policy_store
