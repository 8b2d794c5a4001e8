#pragma once

// Facts a rewrite reads of a policy's compiled constraint on every statement, kept across
// rewrites. What the IN rewrite and derived-table propagation ask of a chosen policy (the
// shape of its comparison, whether its aggregates are distributive, printed operands) is a
// function of the compiled entry and the aggregate registry alone, yet working it out walks the
// constraint and asks the registry each time a statement reaches that policy.
//
// The key holds what the facts are made from, as the predicate cache's does (see
// predicate_cache.h): the compiled entry (immutable once published) and a copy of the registry
// (whose shared table then keeps its address while it is unchanged). Facts therefore never
// answer for another or a changed policy or registry. The rewriter also drops every kept fact
// whenever its policies, catalog or aggregates change, with its other caches. Facts may point
// into the entry's compiled constraint: the kept entry keeps that tree alive.

#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>

#include <absl/container/flat_hash_map.h>
#include <absl/functional/function_ref.h>
#include <absl/hash/hash.h>

#include "quorvel-core/policy_store/compiled.h"
#include "quorvel-core/sql/aggregate_registry.h"

namespace quorvel::rewriter {

// Safe to use from several threads at once. `Facts` is what one rewrite keeps per policy.
template <class Facts>
class PolicyFactsCache {
 public:
  PolicyFactsCache() = default;
  PolicyFactsCache(const PolicyFactsCache&) = delete;
  PolicyFactsCache& operator=(const PolicyFactsCache&) = delete;

  // The facts kept for the entry under the registry, made with `make` (outside the lock) when
  // none are kept yet.
  std::shared_ptr<const Facts> get(const std::shared_ptr<const policy_store::CompiledPolicy>& entry,
                                   const sql::AggregateRegistry& registry, absl::FunctionRef<Facts()> make) {
    const Key key{entry.get(), &registry.entries(), registry.dialect(), registry.combinator_suffixes()};
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (auto it = kept_.find(key); it != kept_.end()) return it->second.facts;
    }
    auto facts = std::make_shared<const Facts>(make());
    std::lock_guard<std::mutex> lock(mutex_);
    if (kept_.size() >= kKeptPolicies) kept_.clear();
    return kept_.try_emplace(key, Kept{entry, registry, std::move(facts)}).first->second.facts;
  }

  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    kept_.clear();
  }

  size_t size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return kept_.size();
  }

 private:
  // Policies kept at most; past that everything is dropped at once (the policies statements
  // reach are soon kept again), which bounds what entries of one-statement branch stores leave.
  static constexpr size_t kKeptPolicies = 1024;

  // The addresses of what the kept value holds alive.
  struct Key {
    const policy_store::CompiledPolicy* entry;
    const void* registry_table;
    sql::SqlDialect dialect;
    bool combinator_suffixes;
    bool operator==(const Key&) const = default;
    template <class H>
    friend H AbslHashValue(H h, const Key& k) {
      return H::combine(std::move(h), k.entry, k.registry_table, k.dialect, k.combinator_suffixes);
    }
  };
  struct Kept {
    std::shared_ptr<const policy_store::CompiledPolicy> entry;
    sql::AggregateRegistry registry;
    std::shared_ptr<const Facts> facts;
  };

  mutable std::mutex mutex_;
  absl::flat_hash_map<Key, Kept> kept_;  // guarded by mutex_
};

}  // namespace quorvel::rewriter
