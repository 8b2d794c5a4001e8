#pragma once

// In a SELECT block with an outer join, a multi-source policy whose constraint is made of
// source-local conjuncts is enforced as one single-source policy per source, each with the
// conjuncts of its own table; every other candidate stays whole.

#include <optional>
#include <vector>

#include "quorvel-core/names/identifiers.h"
#include "quorvel-core/policy/policy_record.h"
#include "quorvel-core/policy_store/branch.h"
#include "quorvel-core/policy_store/compiled.h"
#include "quorvel-core/policy_store/policy_store.h"
#include "quorvel-core/policy/source_conjuncts.h"
#include "quorvel-core/sql/table_scope.h"
#include "sql-syntax/ast.h"

namespace quorvel::source_sets {

// Only a Remove or Kill policy without sink, required sources or dimension query may be
// divided into parts (dimension tables are allowed): the parts of any other policy would not
// act like the whole.
bool is_splittable_policy(const policy::PolicyIr& policy);

// The block's candidates (looked up over `tables`, the block's direct tables, and `sink`) with
// every splittable multi-source policy replaced by its per-source parts, in ascending id order;
// none when the block has no outer join, there is no candidate, or nothing was split.
std::optional<std::vector<policy_store::BranchPolicyEntry>> split_select_policies_for_nullable_joins_for_store(
    const policy_store::PolicyStore& store, const sql_syntax::AstSelectBlock& select,
    const sql::OrderedTableKeySet& tables, const names::TableKey* sink);

// The per-source parts of one policy, in the order of its source names; none when it cannot
// be split. `local_conjuncts` are the ones stored at registration (used when every source is
// among the tables), `expr` the parsed constraint when at hand, `compiled` the policy's store
// entry when `policy` is its record (its parts compiled at registration are then handed out).
std::optional<std::vector<policy_store::BranchPolicyEntry>> split_policy_by_source_local_conjuncts(
    const policy::PolicyIr& policy, const policy::SourceLocalConjuncts* local_conjuncts, const sql_syntax::AstExpr* expr,
    const sql::OrderedTableKeySet& tables, const policy_store::CompiledPolicy* compiled = nullptr);

}  // namespace quorvel::source_sets
