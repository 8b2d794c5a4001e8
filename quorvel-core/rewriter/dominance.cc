#include "quorvel-core/rewriter/dominance.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>

#include "quorvel-core/policy/threshold.h"
#include "quorvel-core/policy_store/dominance_scope.h"
#include "quorvel-core/sql/dialect_context.h"

namespace quorvel::rewriter {
namespace {

using policy::PolicyIr;
using policy::ThresholdPredicate;
using policy_store::CompiledPolicy;
using policy_store::DominanceRecord;
using policy_store::DominanceScope;
using policy_store::TableKeyList;

// An entry that takes part. Its threshold is read only when a bound ties, so a large scope is
// pruned from the store's dense records without touching the entries themselves.
struct Candidate {
  double bound;
  const ThresholdPredicate* threshold;
  uint32_t position;
  policy::ThresholdDirection direction;
};

// Whether `a` makes `b` redundant, for two candidates of one scope (so one direction and one
// quantity): the bounds decide, and only equal bounds need the full thresholds.
bool dominates(const Candidate& a, const Candidate& b) {
  if (a.bound != b.bound) {
    switch (a.direction) {
      case policy::ThresholdDirection::Lower: return a.bound > b.bound;
      case policy::ThresholdDirection::Upper: return a.bound < b.bound;
      case policy::ThresholdDirection::Equal:
      case policy::ThresholdDirection::NotEqual: return false;
    }
    return false;
  }
  return policy::threshold_dominates(*a.threshold, *b.threshold);
}

// Entries a scope's bookkeeping holds without allocating.
constexpr size_t kInlineEntries = 16;

// The reference candidate of each scope number met so far. A scan finds a scope among a
// handful; past that many scopes an index by number answers instead.
class ReferenceTable {
 public:
  Candidate* find(uint32_t scope) {
    if (!index_.empty()) {
      auto it = index_.find(scope);
      return it == index_.end() ? nullptr : &references_[it->second].second;
    }
    for (auto& [number, candidate] : references_) {
      if (number == scope) return &candidate;
    }
    return nullptr;
  }
  // `scope` is not in the table yet.
  void add(uint32_t scope, const Candidate& candidate) {
    references_.emplace_back(scope, candidate);
    if (!index_.empty()) {
      index_.emplace(scope, references_.size() - 1);
    } else if (references_.size() > kInlineEntries) {
      for (size_t i = 0; i < references_.size(); ++i) index_.emplace(references_[i].first, i);
    }
  }

 private:
  absl::InlinedVector<std::pair<uint32_t, Candidate>, kInlineEntries> references_;
  absl::flat_hash_map<uint32_t, size_t> index_;  // empty while references_ is scanned
};

}  // namespace

DominancePruneResult prune_dominated_applicable_with_store(const policy_store::PolicyStore& store,
                                                          ApplicablePolicies applicable) {
  // Pruning compares two entries that apply: with fewer, nothing can be removed, and most scopes
  // have one such policy or none.
  if (std::count_if(applicable.begin(), applicable.end(), [](const ApplicablePolicy& entry) {
        return entry.verdict == ApplicabilityVerdict::Applies;
      }) < 2) {
    return DominancePruneResult{std::move(applicable), 0};
  }
  const policy_store::ActiveSet active = store.active_set();
  // A scope has a handful of applicable policies: the bookkeeping below stays off the heap
  // for them.
  absl::InlinedVector<bool, kInlineEntries> keep(applicable.size(), true);
  // Scope number -> the current reference of that scope. Each new candidate is compared with it
  // only.
  ReferenceTable references;
  auto take_part = [&](uint32_t scope, const Candidate& candidate) {
    Candidate* reference = references.find(scope);
    if (reference == nullptr) {
      references.add(scope, candidate);
      return;
    }
    if (dominates(*reference, candidate)) {
      keep[candidate.position] = false;
    } else if (dominates(candidate, *reference)) {
      keep[reference->position] = false;
      *reference = candidate;
    }
  };
  // Thresholds derived here (only for a Remove entry whose record is not the store's); a deque keeps their
  // addresses. Scopes the store has not numbered get numbers after the store's.
  std::optional<std::deque<ThresholdPredicate>> derived;
  absl::flat_hash_map<DominanceScope, uint32_t> unnumbered;

  for (size_t i = 0; i < applicable.size(); ++i) {
    const ApplicablePolicy& entry = applicable[i];
    if (entry.verdict != ApplicabilityVerdict::Applies) continue;
    const CompiledPolicy* compiled = store.entry(entry.id);

    // The store numbered the scope of its own record when the threshold was cached, so an entry
    // that carries that record needs nothing else.
    const DominanceRecord* record = store.dominance_record(entry.id);
    if (record != nullptr && record->scope != DominanceRecord::kNoScope && active.is_active(entry.id) &&
        entry.policy == &compiled->policy) {
      take_part(record->scope,
                Candidate{record->bound, &*compiled->threshold, static_cast<uint32_t>(i), record->direction});
      continue;
    }

    const PolicyIr::Zvk& policy = entry.policy->zvk();
    const bool is_remove = policy.on_fail.is_remove();
    if (!is_remove && !policy.on_fail.is_kill()) continue;
    const ThresholdPredicate* threshold = nullptr;
    if (compiled != nullptr && compiled->active && compiled->threshold) threshold = &*compiled->threshold;
    if (threshold == nullptr && is_remove) {
      if (compiled != nullptr && compiled->active && compiled->constraint &&
          policy.constraint == compiled->policy.zvk().constraint) {
        // Registration read this text's threshold exactly as below (a branch store's reading).
        if (compiled->branch_threshold) threshold = &*compiled->branch_threshold;
      } else if (auto from_text = policy::threshold_predicate_from_policy_constraint(
                     policy.constraint, sql::DialectContext::duckdb().aggregates())) {
        if (!derived) derived.emplace();
        threshold = &derived->emplace_back(std::move(*from_text));
      }
    }
    if (threshold == nullptr) continue;

    DominanceScope scope;
    if (compiled != nullptr) {
      scope = policy_store::make_dominance_scope(policy, *threshold, compiled->source_keys,
                                                 compiled->required_source_keys, compiled->sink_key);
    } else {
      // Keys of an entry the store does not hold, made from its texts.
      TableKeyList sources;
      TableKeyList required;
      std::optional<names::TableKey> sink;
      for (const std::string& s : policy.sources) sources.push_back(names::TableKey::from_source(s));
      for (const std::string& s : policy.required_sources) required.push_back(names::TableKey::from_source(s));
      if (policy.sink) sink = names::TableKey::from_source(*policy.sink);
      scope = policy_store::make_dominance_scope(policy, *threshold, sources, required, sink);
    }
    uint32_t number = 0;
    if (auto known = store.dominance_scope_number(scope)) {
      number = *known;
    } else {
      const auto next = static_cast<uint32_t>(store.dominance_scope_count() + unnumbered.size());
      number = unnumbered.try_emplace(std::move(scope), next).first->second;
    }
    take_part(number, Candidate{threshold->bound, threshold, static_cast<uint32_t>(i), threshold->direction});
  }

  DominancePruneResult result;
  size_t out = 0;
  for (size_t i = 0; i < applicable.size(); ++i) {
    if (!keep[i]) continue;
    if (out != i) applicable[out] = applicable[i];
    ++out;
  }
  result.removed = applicable.size() - out;
  applicable.resize(out);
  result.kept = std::move(applicable);
  return result;
}

}  // namespace quorvel::rewriter
