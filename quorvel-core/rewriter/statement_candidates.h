#pragma once

// The candidate lookup a request makes over every table its statement reads, kept for the walk:
// a block that reads just those tables (a statement of one block, the usual case) would look the
// same candidates up again. A lookup is a function of the store, the tables as a set, the sink
// and the `any` flag alone, so a block whose lookup has the same inputs takes the kept ids.

#include <optional>

#include <absl/container/inlined_vector.h>

#include "quorvel-core/names/identifiers.h"
#include "quorvel-core/policy_store/policy_index.h"
#include "quorvel-core/policy_store/policy_store.h"
#include "quorvel-core/policy_store/scope_candidates.h"
#include "quorvel-core/sql/table_key_set.h"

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

  // For a block that reads only some of the statement's tables (a subquery, a derived table's
  // body): its candidates, store.candidate_scope_lookup(block_tables, block_sink, any) in that
  // lookup's order, appended to `out`, when they can be told from the kept ids: the same store,
  // no `any`, each of the block's keys among the statement's and its sink the statement's or
  // none. That lookup then yields a subset of the kept ids (is_scope_candidate), in the same
  // ascending order; false, and `out` untouched, otherwise.
  // `block_tables` is any range of keys read as a set (no key twice).
  template <class Tables>
  bool narrow_into(const policy_store::PolicyStore& in, const Tables& block_tables,
                   const names::TableKey* block_sink, bool any, Ids& out) const {
    if (!can_narrow(in, block_tables, block_sink, any)) return false;
    for (policy_store::PolicyId id : ids) {
      const policy_store::CompiledPolicy* entry = in.entry(id);
      if (entry != nullptr && policy_store::is_scope_candidate(*entry, block_tables, block_sink)) {
        out.push_back(id);
      }
    }
    return true;
  }

  // Whether narrow_into answers for such a block: the candidates of the block are then exactly
  // the kept ids whose entries pass is_scope_candidate(entry, block_tables, block_sink).
  template <class Tables>
  bool can_narrow(const policy_store::PolicyStore& in, const Tables& block_tables, const names::TableKey* block_sink,
                  bool any) const {
    if (any || store != &in || tables == nullptr) return false;
    if (block_sink != nullptr && !(sink.has_value() && *sink == *block_sink)) return false;
    for (const names::TableKey& key : block_tables) {
      if (!tables->contains(key)) return false;
    }
    return true;
  }
};

}  // namespace quorvel::rewriter
