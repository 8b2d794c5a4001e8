#include "quorvel-core/rewriter/filter_builders.h"

#include <algorithm>

namespace quorvel::rewriter {

ApplicabilityVerdict compiled_policy_applicability(const policy_store::CompiledPolicy& policy,
                                                   const sql::OrderedTableKeySet& tables,
                                                   const names::TableKey* sink, bool partial) {
  const auto present = [&](const names::TableKey& key) { return tables.contains(key); };
  const auto& sources = policy.source_keys;
  const auto& required = policy.required_source_keys;
  if (!policy.sink_key) {
    if (std::all_of(sources.begin(), sources.end(), present)) return ApplicabilityVerdict::Applies;
    if (partial && required.empty() && sources.size() >= 2 && std::any_of(sources.begin(), sources.end(), present)) {
      return ApplicabilityVerdict::Applies;
    }
    return ApplicabilityVerdict::NotApplicable;
  }
  if (sink == nullptr || *policy.sink_key != *sink) return ApplicabilityVerdict::NotApplicable;
  const auto is_required = [&](const names::TableKey& key) {
    return std::find(required.begin(), required.end(), key) != required.end();
  };
  for (const names::TableKey& key : sources) {
    if (!is_required(key) && !present(key)) return ApplicabilityVerdict::NotApplicable;
  }
  if (!std::all_of(required.begin(), required.end(), present)) return ApplicabilityVerdict::RequiredSourceMissing;
  return ApplicabilityVerdict::Applies;
}

}  // namespace quorvel::rewriter
