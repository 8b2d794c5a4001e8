// The lookups that read the store's entries or collect ids; the merged-view lookups are
// templates in policy_store.h.

#include <algorithm>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quorvel-core/names/identifiers.h"
#include "quorvel-core/policy_store/policy_store.h"

namespace quorvel::policy_store {

std::vector<PolicyId> PolicyStore::join_pushdown_candidates(const names::TableKey& table) const {
  MergedPolicyIndexView view(active_set());
  add_matching(view, join_pushdown_by_source_, table);
  if (view.empty()) return {};
  return view.iter().collect();
}

std::vector<CandidateEntry> collect_active_candidate_entries(std::span<const PolicyId> ids, const PolicyStore& store) {
  std::vector<CandidateEntry> out;
  out.reserve(ids.size());
  for (PolicyId id : ids) {
    const CompiledPolicy* entry = store.entry(id);
    if (entry == nullptr || !entry->active) continue;
    out.emplace_back(id, entry->policy);
  }
  return out;
}

std::vector<PolicyId> PolicyStore::candidate_ids_for_delete_lookup(std::optional<std::span<const std::string>> sources,
                                                                   const names::TableKey* sink) const {
  const ActiveSet active = active_set();
  if (!sources && sink == nullptr) {
    std::vector<PolicyId> out;
    for (PolicyId id = 0; id < entries_.size(); ++id) {
      if (active.is_active(id)) out.push_back(id);
    }
    return out;
  }

  std::vector<PolicyId> by_sources;
  if (sources) {
    // Only single-source policies are filed under a plain name; a request naming sources
    // never reaches a multi-source policy.
    for (const std::string& source : *sources) {
      const names::ColumnKey key = names::ColumnKey::create(source);
      auto it = candidate_by_source_.find(key.text());
      if (it == candidate_by_source_.end()) continue;
      const std::vector<PolicyId> found = it->second.collect_active_sorted(active);
      by_sources.insert(by_sources.end(), found.begin(), found.end());
    }
    // Distinct names have distinct slots, but the request may repeat a name.
    std::sort(by_sources.begin(), by_sources.end());
    by_sources.erase(std::unique(by_sources.begin(), by_sources.end()), by_sources.end());
  }

  std::vector<PolicyId> by_sink_ids;
  if (sink != nullptr) {
    if (auto it = by_sink_.find(*sink); it != by_sink_.end()) by_sink_ids = it->second.collect_active_sorted(active);
  }

  if (!sources) return by_sink_ids;
  if (sink == nullptr) return by_sources;
  std::vector<PolicyId> both;
  std::set_intersection(by_sources.begin(), by_sources.end(), by_sink_ids.begin(), by_sink_ids.end(),
                        std::back_inserter(both));
  return both;
}

}  // namespace quorvel::policy_store
