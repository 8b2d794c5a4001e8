#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <absl/container/inlined_vector.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "quorvel-core/names/identifiers.h"
#include "quorvel-core/names/matching_keys.h"
#include "quorvel-core/policy_store/key_text_hash.h"
#include "quorvel-core/policy_store/policy_index.h"

namespace quorvel::policy_store {

// Policies with two or more sources, filed under the set of their source keys. Such a policy
// applies to a scope only when the scope reads its sources together, so it cannot sit under a
// single table: policies with the same source set share one PolicyIndex, and a lookup returns
// the indexes of the sets a scope's tables cover (or, on request, merely touch).
class SourceSetPolicyIndex {
 public:
  // Source keys sorted bytewise by text, repeats kept: [b, a] and [a, b] are one set,
  // [a, a, b] and [a, b] two.
  using SourceSet = absl::InlinedVector<names::TableKey, 4>;
  // The indexes a lookup found; the common lookup touches a few sets and needs no heap.
  using IndexList = absl::InlinedVector<const PolicyIndex*, 8>;

  SourceSetPolicyIndex() = default;

  // Files policy `id` under the set of `keys` (its source keys in policy order, two or more),
  // creating the set on first use. Set numbers count from 0 in order of first registration.
  void register_policy(std::span<const names::TableKey> keys, PolicyId id);

  // The indexes of every source set each of whose keys names one of `tables` (any = false), or
  // one of whose keys does (any = true); a key names a table when table_keys_match says so.
  // `tables` is any range of distinct TableKey values. Sets come in the order their numbers are
  // first met while walking the tables; callers only merge them, so the order does not matter.
  template <class Tables>
  IndexList index_lists_for(const Tables& tables, bool any) const {
    if (sets_.empty()) return {};
    SetTally tally;
    for (const names::TableKey& table : tables) tally_table(tally, table);
    return finish(tally, any);
  }

  // Table key -> the numbers of the sets that contain it, ascending; a number appears once per
  // occurrence of the key in its set. Hashed like the filed keys, so a lookup probes it with the
  // hash it found the key with.
  using SetsByTable = absl::flat_hash_map<names::TableKey, absl::InlinedVector<size_t, 4>, KeyTextHash, KeyTextEq>;

  // Indexed by set number.
  const std::vector<SourceSet>& sets() const { return sets_; }
  const absl::flat_hash_map<SourceSet, size_t>& set_ids() const { return set_ids_; }
  const std::vector<PolicyIndex>& indexes() const { return indexes_; }
  const SetsByTable& by_table() const { return by_table_; }
  // Every registered id, in registration order (a repeated registration repeats it).
  const std::vector<PolicyId>& policy_ids() const { return policy_ids_; }

 private:
  // Hit counts per set number for one lookup: a short inline list while few sets are touched,
  // a hash map once many are (so a table shared by many sets costs no quadratic scan).
  class SetTally {
   public:
    void hit(size_t set);
    // Set numbers in order of first hit, with their hit counts.
    const absl::InlinedVector<std::pair<size_t, size_t>, 8>& hits() const { return hits_; }
    // False when `key` was tallied before: two tables naming the same source key (payroll and
    // main.payroll) cover its positions once.
    bool first_visit(const names::TableKey& key);

   private:
    static constexpr size_t kLinearLimit = 16;
    absl::InlinedVector<std::pair<size_t, size_t>, 8> hits_;
    absl::flat_hash_map<size_t, size_t> position_;  // set number -> slot in hits_, when large
    absl::InlinedVector<names::TableKey, 8> visited_;
    absl::flat_hash_set<names::TableKey> visited_index_;  // once visited_ outgrows a scan
  };

  void tally_table(SetTally& tally, const names::TableKey& table) const;
  IndexList finish(const SetTally& tally, bool any) const;

  std::vector<SourceSet> sets_;
  absl::flat_hash_map<SourceSet, size_t> set_ids_;
  std::vector<PolicyIndex> indexes_;
  SetsByTable by_table_;
  // The keys of by_table_, found by every table that they name.
  names::MatchingKeyIndex filed_keys_;
  std::vector<PolicyId> policy_ids_;
};

}  // namespace quorvel::policy_store
