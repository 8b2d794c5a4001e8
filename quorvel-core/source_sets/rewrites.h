#pragma once

// Set operations whose branches read different sources of one multi-source policy: such a
// policy cannot be enforced whole inside either branch. When each conjunct of its constraint
// stays on one side, each branch enforces the conjuncts of its own sources; these operations
// decide whether a set operation needs that and build each branch's policy list.

#include <optional>
#include <span>
#include <vector>

#include "quorvel-core/policy/policy_record.h"
#include "quorvel-core/policy_store/branch.h"
#include "quorvel-core/policy_store/compiled.h"
#include "quorvel-core/policy_store/policy_store.h"
#include "quorvel-core/sql/source_tables.h"
#include "sql-syntax/ast.h"

namespace quorvel::source_sets {

// Per side, zero or one derived record.
struct SetBranchSplit {
  std::vector<policy::PolicyIr> left;
  std::vector<policy::PolicyIr> right;
};

// The branch entries of the left and the right branch, in ascending candidate id order.
struct SetBranchEntries {
  std::vector<policy_store::BranchPolicyEntry> left;
  std::vector<policy_store::BranchPolicyEntry> right;
};

// Whether the policy has at least two source keys, all read by the set operation, and not all
// read by both branches.
bool policy_requires_set_split(const policy::PolicyIr& policy, const sql::OrderedTableKeySet& left,
                               const sql::OrderedTableKeySet& right);

// Whether some active multi-source policy needs splitting across these branches; false when a
// branch reads no table.
bool set_operation_requires_cross_source_policies_for_store(const policy_store::PolicyStore& store,
                                                            const sql_syntax::AstQueryBody& left,
                                                            const sql_syntax::AstQueryBody& right);

// The ids of the list that name an active entry of the store, in list order, repeats kept.
std::vector<policy_store::PolicyId> collect_active_candidate_ids(std::span<const policy_store::PolicyId> ids,
                                                                 const policy_store::PolicyStore& store);

// Splits one Remove or Kill policy (no sink, no required source, no dimension query) into a
// left and a right record; none when the policy is not eligible, its constraint does not
// parse, or a conjunct names sources of both sides or of neither. `expr` is the parsed
// constraint when at hand.
std::optional<SetBranchSplit> split_policy_for_set_branches(const policy::PolicyIr& policy,
                                                            const sql_syntax::AstExpr* expr,
                                                            const sql::OrderedTableKeySet& left,
                                                            const sql::OrderedTableKeySet& right);

// Both branches' entries: split policies by side, every other candidate whole on both sides;
// none as soon as one policy that needs splitting cannot be split.
std::optional<SetBranchEntries> split_set_operation_policies_for_store(const policy_store::PolicyStore& store,
                                                                       const sql_syntax::AstQueryBody& left,
                                                                       const sql_syntax::AstQueryBody& right);

}  // namespace quorvel::source_sets
