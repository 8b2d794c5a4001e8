#include "quorvel-core/policy_store/source_set_index.h"

#include <algorithm>
#include <utility>

#include "quorvel-core/diagnostics/invariant.h"

namespace quorvel::policy_store {

void SourceSetPolicyIndex::register_policy(std::span<const names::TableKey> keys, PolicyId id) {
  SourceSet sorted(keys.begin(), keys.end());
  // Bytewise text order (a prefix sorts first); stable, and repeats stay, so a set naming a
  // table twice is its own set.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const names::TableKey& a, const names::TableKey& b) { return a.text() < b.text(); });

  size_t set;
  if (auto found = set_ids_.find(sorted); found != set_ids_.end()) {
    set = found->second;
  } else {
    set = sets_.size();
    for (const names::TableKey& key : sorted) {
      by_table_[key].push_back(set);
      filed_keys_.add(key);
    }
    set_ids_.emplace(sorted, set);
    sets_.push_back(std::move(sorted));
    indexes_.emplace_back();
  }
  diagnostics::check_invariant(set < indexes_.size(), "source set number out of range");
  indexes_[set].push_id(id);
  policy_ids_.push_back(id);
}

void SourceSetPolicyIndex::SetTally::hit(size_t set) {
  if (position_.empty()) {
    for (auto& [number, count] : hits_) {
      if (number == set) {
        ++count;
        return;
      }
    }
    hits_.emplace_back(set, 1);
    if (hits_.size() > kLinearLimit) {
      for (size_t i = 0; i < hits_.size(); ++i) position_.emplace(hits_[i].first, i);
    }
    return;
  }
  auto [slot, inserted] = position_.try_emplace(set, hits_.size());
  if (inserted) {
    hits_.emplace_back(set, 1);
  } else {
    ++hits_[slot->second].second;
  }
}

bool SourceSetPolicyIndex::SetTally::first_visit(const names::TableKey& key) {
  if (visited_.size() < kLinearLimit) {
    if (std::find(visited_.begin(), visited_.end(), key) != visited_.end()) return false;
    visited_.push_back(key);
    return true;
  }
  if (visited_index_.empty()) visited_index_.insert(visited_.begin(), visited_.end());
  return visited_index_.insert(key).second;
}

void SourceSetPolicyIndex::tally_table(SetTally& tally, const names::TableKey& table) const {
  filed_keys_.for_each_hashed_match(table.text(), [&](const names::TableKey& key, size_t hash) {
    if (!tally.first_visit(key)) return;
    auto found = by_table_.find(key, hash);
    if (found == by_table_.end()) return;
    // A set naming the key twice is listed twice and so hit twice, matching its length.
    for (size_t set : found->second) tally.hit(set);
  });
}

SourceSetPolicyIndex::IndexList SourceSetPolicyIndex::finish(const SetTally& tally, bool any) const {
  IndexList out;
  for (const auto& [set, count] : tally.hits()) {
    diagnostics::check_invariant(set < sets_.size() && set < indexes_.size(), "source set number out of range");
    // Each key is tallied once however many tables name it, so a set is covered exactly when
    // every one of its key positions was hit.
    if (any || count == sets_[set].size()) out.push_back(&indexes_[set]);
  }
  return out;
}

}  // namespace quorvel::policy_store
