#pragma once

// A request's candidate lookup kept across rewrites. The lookup over every table a statement
// reads (the ids of its candidates and their merged semiring) is a function of the store, the
// tables and the sink alone; statements of one shape read the same tables on every rewrite,
// and the lookup probes the store's maps for each table, merges their indexes and merges the
// semirings again each time.
//
// The key holds the tables and the sink as texts, every one of them, and the address of the
// store looked in. A store changes only through its rewriter, which drops everything kept here
// before it changes its policies, catalog or aggregates (with its other caches), so a kept
// lookup never answers for another or a changed store.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <absl/container/flat_hash_map.h>

#include "quorvel-core/names/identifiers.h"
#include "quorvel-core/names/intern.h"
#include "quorvel-core/policy/semiring.h"
#include "quorvel-core/policy_store/policy_store.h"
#include "quorvel-core/rewriter/statement_candidates.h"
#include "quorvel-core/sql/table_key_set.h"

namespace quorvel::rewriter {

// Safe to use from several threads at once.
class StatementCandidateCache {
 public:
  // What one lookup found: store.candidate_scope_lookup(tables, sink, false) in its order, and
  // merge_semiring of those ids.
  struct Found {
    StatementCandidates::Ids ids;
    policy::SemiringAnalysis semiring;
  };

  StatementCandidateCache() = default;
  StatementCandidateCache(const StatementCandidateCache&) = delete;
  StatementCandidateCache& operator=(const StatementCandidateCache&) = delete;

  // The lookup of `tables` (in their order) and `sink` in `store`: the kept one, or one made
  // now and kept.
  std::shared_ptr<const Found> lookup(const policy_store::PolicyStore& store, const sql::OrderedTableKeySet& tables,
                                      const names::TableKey* sink);

  void clear();
  size_t size() const;

 private:
  // Lookups kept at most; past that everything is dropped at once.
  static constexpr size_t kKeptLookups = 1024;

  mutable std::mutex mutex_;
  // Counts the clears, so that a lookup made across one is not kept.
  uint64_t generation_ = 0;
  absl::flat_hash_map<std::string, std::shared_ptr<const Found>, names::TextHash, names::TextEq> kept_;
};

// The lookup itself, as the cache makes it.
StatementCandidateCache::Found look_up_statement_candidates(const policy_store::PolicyStore& store,
                                                            const sql::OrderedTableKeySet& tables,
                                                            const names::TableKey* sink);

}  // namespace quorvel::rewriter
