#pragma once

// The candidate lookup a request makes over every table its statement reads, kept for the walk:
// a block that reads just those tables (a statement of one block, the usual case) would look the
// same candidates up again. A lookup is a function of the store, the tables as a set, the sink
// and the `any` flag alone, so a block whose lookup has the same inputs takes the kept ids.

#include <optional>

#include <absl/container/inlined_vector.h>

#include "quorvel-core/names/identifiers.h"
#include "quorvel-core/policy_store/policy_index.h"
#include "quorvel-core/sql/table_key_set.h"

namespace quorvel::policy_store {
class PolicyStore;
}

namespace quorvel::rewriter {

struct StatementCandidates {
  // The store looked in; a branch of the walk that holds a store of its own never matches.
  const policy_store::PolicyStore* store = nullptr;
  // The statement's reads; they outlive the rewrite.
  const sql::OrderedTableKeySet* tables = nullptr;
  std::optional<names::TableKey> sink;
  // candidate_scope_lookup(*tables, sink, false) of `store`, ascending; a statement meets a few,
  // kept without a heap block.
  using Ids = absl::InlinedVector<policy_store::PolicyId, 16>;
  Ids ids;

  // The kept ids when store.candidate_scope_lookup(block_tables, block_sink, any) is the lookup
  // that found them; null otherwise.
  const Ids* ids_for(const policy_store::PolicyStore& in,
                                                     const sql::OrderedTableKeySet& block_tables,
                                                     const names::TableKey* block_sink, bool any) const {
    if (any || store != &in || tables == nullptr) return nullptr;
    if (sink.has_value() != (block_sink != nullptr) || (block_sink != nullptr && !(*sink == *block_sink))) {
      return nullptr;
    }
    // Both are sets: of the same size, one holds the other exactly when they are equal.
    if (block_tables.size() != tables->size()) return nullptr;
    for (const names::TableKey& key : block_tables) {
      if (!tables->contains(key)) return nullptr;
    }
    return &ids;
  }
};

}  // namespace quorvel::rewriter
