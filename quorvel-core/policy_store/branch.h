#pragma once

// Branch stores: a plain PolicyStore holding only the policies that one branch of a set
// operation, or one SELECT block with outer joins, must enforce. The statement rewriter builds
// one from branch entries, rewrites that part with it and drops it.

#include <optional>
#include <vector>

#include "quorvel-core/policy/policy_record.h"
#include "quorvel-core/policy_store/compiled.h"
#include "quorvel-core/policy_store/policy_index.h"
#include "quorvel-core/policy_store/policy_store.h"
#include "sql-syntax/ast.h"

namespace quorvel::policy_store {

// Pairs `policy` with a parsed constraint, reusing what is at hand: `expr` when given; else
// the compiled expression of `reuse_id` in `store` when that entry is active and compiled;
// else the policy's constraint text parsed unchanged. A text that does not parse there is a
// broken invariant (every policy that reaches a store compiles): throws InvariantViolation
// "branch policy constraint must parse: {error}".
BranchPolicyEntry branch_entry(const PolicyStore& store, std::optional<PolicyId> reuse_id, policy::PolicyIr policy,
                               std::optional<sql_syntax::AstExpr> expr);

// The entry of `compiled`, a compiled entry (its constraint present), by reference: the record
// and expression stay `compiled`'s own.
BranchPolicyEntry reference_entry(std::shared_ptr<const CompiledPolicy> compiled, std::optional<PolicyId> origin_id);

// The entry of the store's policy `id` whole and unchanged: by reference when it is active and
// compiled, otherwise as branch_entry makes it from a copy of its record.
BranchPolicyEntry whole_branch_entry(const PolicyStore& store, PolicyId id);

struct PolicyStoreView {
  // A new store that starts from copies of `base`'s interners (sharing their strings, so names
  // intern to the same shared text; names first met here stay here) and holds exactly
  // `entries`, registered in order under ids 0, 1, 2, ... `base` is only read.
  static PolicyStore build(const PolicyStore& base, std::vector<BranchPolicyEntry> entries);
};

}  // namespace quorvel::policy_store
