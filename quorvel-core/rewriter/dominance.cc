#include "quorvel-core/rewriter/dominance.h"

#include <deque>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include <absl/container/flat_hash_map.h>
#include <absl/hash/hash.h>

#include "quorvel-core/policy/threshold.h"
#include "quorvel-core/sql/dialect_context.h"

namespace quorvel::rewriter {
namespace {

using policy::PolicyIr;
using policy::ThresholdPredicate;
using policy_store::CompiledPolicy;
using policy_store::TableKeyList;

// A map whose equality ignores insertion order gets a hash that ignores it too.
size_t unordered_text_map_hash(const policy::TextMap& map) {
  size_t sum = map.size();
  for (const auto& [key, value] : map) sum += absl::HashOf(key, value);
  return sum;
}

// What two entries must share to be compared at all. Holds references into the entries, which
// outlive the pruning call; the hash is computed once per entry.
struct ComparisonKey {
  size_t hash = 0;
  size_t resolution = 0;
  policy::ThresholdDirection direction = policy::ThresholdDirection::Lower;
  const std::string* quantity = nullptr;
  const TableKeyList* source_keys = nullptr;
  const TableKeyList* required_keys = nullptr;
  const std::optional<names::TableKey>* sink_key = nullptr;
  const PolicyIr::Zvk* policy = nullptr;

  bool operator==(const ComparisonKey& o) const {
    if (hash != o.hash || resolution != o.resolution || direction != o.direction || *quantity != *o.quantity) {
      return false;
    }
    if (!std::equal(source_keys->begin(), source_keys->end(), o.source_keys->begin(), o.source_keys->end()) ||
        !std::equal(required_keys->begin(), required_keys->end(), o.required_keys->begin(),
                    o.required_keys->end()) ||
        *sink_key != *o.sink_key) {
      return false;
    }
    const PolicyIr::Zvk& a = *policy;
    const PolicyIr::Zvk& b = *o.policy;
    return a.sink_alias == b.sink_alias && a.source_aliases == b.source_aliases &&
           a.dimension_tables == b.dimension_tables && a.dimension_aliases == b.dimension_aliases &&
           a.dimension_queries == b.dimension_queries;
  }
  template <typename H>
  friend H AbslHashValue(H h, const ComparisonKey& k) {
    return H::combine(std::move(h), k.hash);
  }
};

size_t key_hash(const ComparisonKey& k) {
  size_t h = absl::HashOf(k.resolution, k.direction, *k.quantity);
  for (const names::TableKey& key : *k.source_keys) h = absl::HashOf(h, key.text());
  h = absl::HashOf(h, k.required_keys->size());
  for (const names::TableKey& key : *k.required_keys) h = absl::HashOf(h, key.text());
  h = absl::HashOf(h, k.sink_key->has_value() ? (*k.sink_key)->text() : std::string_view("\x01"));
  const PolicyIr::Zvk& p = *k.policy;
  return absl::HashOf(h, p.sink_alias, unordered_text_map_hash(p.source_aliases), p.dimension_tables,
                      unordered_text_map_hash(p.dimension_aliases), unordered_text_map_hash(p.dimension_queries));
}

// Keys of an entry the store does not hold, made from its texts.
struct OwnedKeys {
  TableKeyList sources;
  TableKeyList required;
  std::optional<names::TableKey> sink;
};

struct Reference {
  size_t position;
  const ThresholdPredicate* threshold;
};

}  // namespace

DominancePruneResult prune_dominated_applicable_with_store(const policy_store::PolicyStore& store,
                                                          std::vector<ApplicablePolicy> applicable) {
  std::vector<bool> keep(applicable.size(), true);
  absl::flat_hash_map<ComparisonKey, Reference> references;
  references.reserve(applicable.size());
  // Thresholds derived here and keys of entries missing from the store; deques keep addresses.
  std::deque<ThresholdPredicate> derived;
  std::deque<OwnedKeys> owned;

  for (size_t i = 0; i < applicable.size(); ++i) {
    const ApplicablePolicy& entry = applicable[i];
    if (entry.verdict != ApplicabilityVerdict::Applies) continue;
    const PolicyIr::Zvk& policy = entry.policy->zvk();
    const bool is_remove = policy.on_fail.is_remove();
    if (!is_remove && !policy.on_fail.is_kill()) continue;

    const CompiledPolicy* compiled = store.entry(entry.id);
    const ThresholdPredicate* threshold = nullptr;
    if (compiled != nullptr && compiled->active && compiled->threshold) threshold = &*compiled->threshold;
    if (threshold == nullptr && is_remove) {
      if (auto from_text = policy::threshold_predicate_from_policy_constraint(
              policy.constraint, sql::DialectContext::duckdb().aggregates())) {
        threshold = &derived.emplace_back(std::move(*from_text));
      }
    }
    if (threshold == nullptr) continue;

    ComparisonKey key;
    key.resolution = policy.on_fail.value.index();
    key.direction = threshold->direction;
    key.quantity = &threshold->quantity;
    key.policy = &policy;
    if (compiled != nullptr) {
      key.source_keys = &compiled->source_keys;
      key.required_keys = &compiled->required_source_keys;
      key.sink_key = &compiled->sink_key;
    } else {
      OwnedKeys& keys = owned.emplace_back();
      for (const std::string& s : policy.sources) keys.sources.push_back(names::TableKey::from_source(s));
      for (const std::string& s : policy.required_sources) keys.required.push_back(names::TableKey::from_source(s));
      if (policy.sink) keys.sink = names::TableKey::from_source(*policy.sink);
      key.source_keys = &keys.sources;
      key.required_keys = &keys.required;
      key.sink_key = &keys.sink;
    }
    key.hash = key_hash(key);

    auto [slot, inserted] = references.try_emplace(key, Reference{i, threshold});
    if (inserted) continue;
    Reference& reference = slot->second;
    if (policy::threshold_dominates(*reference.threshold, *threshold)) {
      keep[i] = false;
    } else if (policy::threshold_dominates(*threshold, *reference.threshold)) {
      keep[reference.position] = false;
      reference = Reference{i, threshold};
    }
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
