/*
 * Decides whether the two branches of a set operation read different sources of one multi-source
 * policy, and builds each branch's policy list when they do. Each branch's source tables are
 * collected, and every candidate policy is tested with policy_requires_set_split. When a policy
 * needs splitting, its constraint is cut into conjuncts, and each conjunct goes to the left
 * branch, the right branch or both, according to the policy sources it references. Each side's
 * conjuncts become one derived record that names only that side's sources. The store-level builder
 * reparses those records into branch entries tagged with the candidate's id, and it puts every
 * other candidate whole on both sides.
 */
#include "quorvel-core/source_sets/rewrites.h"

#include <string>
#include <utility>

#include "quorvel-core/diagnostics/invariant.h"
#include "quorvel-core/policy/source_conjuncts.h"
#include "quorvel-core/sql/conjuncts.h"
#include "quorvel-core/sql/expr.h"
#include "quorvel-core/source_sets/split.h"

namespace quorvel::source_sets {

using names::TableKey;
using policy::PolicyIr;
using policy::TableKeySet;
using policy::collect_referenced_policy_sources;
using policy::derived_policy_record;
using sql::join_conjunct_chain;
using sql::parse_constraint_expr;
using sql::split_conjuncts;
using policy_store::BranchPolicyEntry;
using policy_store::PolicyId;
using policy_store::PolicyStore;
using sql::OrderedTableKeySet;
using sql_syntax::AstExpr;

namespace {

// Vacuously true for an empty key set: a conjunct that references no policy source therefore
// passes for both sides.
template <class Keys>
bool all_in(const Keys& keys, const OrderedTableKeySet& tables) {
  for (const TableKey& key : keys) {
    if (!tables.contains_matching(key)) return false;
  }
  return true;
}

// False for an empty span, so an entry without referenced keys never passes this test.
bool any_in(std::span<const TableKey> keys, const OrderedTableKeySet& tables) {
  for (const TableKey& key : keys) {
    if (tables.contains_matching(key)) return true;
  }
  return false;
}

// The policy's source names, as written and in its order, that the side reads.
std::vector<std::string> side_sources(const PolicyIr& policy, const OrderedTableKeySet& tables) {
  std::vector<std::string> out;
  for (const std::string& name : policy.zvk().sources) {
    if (tables.contains_matching(TableKey::from_source(name))) out.push_back(name);
  }
  return out;
}

// Gives a side at most one record, which carries all of that side's conjuncts and only the source
// names that side reads.
std::vector<PolicyIr> side_records(const PolicyIr& policy, const OrderedTableKeySet& tables,
                                   std::vector<AstExpr> conjuncts) {
  std::vector<PolicyIr> out;
  // A side that received no conjunct gets no record, so that branch enforces nothing of this
  // policy.
  if (conjuncts.empty()) return out;
  const std::vector<std::string> sources = side_sources(policy, tables);
  // A record is not made for conjuncts when none of the policy's sources is read on this side.
  if (sources.empty()) return out;
  out.push_back(derived_policy_record(policy, sources, std::move(conjuncts)));
  return out;
}

// The derived record's constraint text is parsed back, so the entry's expression matches what the
// record prints. The text was built from parsed conjuncts, so a failure here is treated as a
// broken invariant rather than as bad input.
BranchPolicyEntry reparsed_entry(PolicyIr record, PolicyId origin) {
  auto expr = parse_constraint_expr(record.zvk().constraint);
  if (!expr) diagnostics::invariant_failed("split set-operation policy constraint must parse: " + expr.error());
  return BranchPolicyEntry{std::move(record), std::move(expr).value(), origin};
}

}  // namespace

// Example with keys {a, b}. With left {a} and right {b}, both keys are read and neither side holds
// both, so the result is true. With left {a, b} and right {a, b}, each branch can enforce the
// policy whole, so the result is false.
bool policy_requires_set_split(const PolicyIr& policy, const OrderedTableKeySet& left,
                               const OrderedTableKeySet& right) {
  const TableKeySet keys = sql::policy_source_keys(policy.zvk().sources);
  // A single-source policy is always enforceable inside one branch.
  if (keys.size() < 2) return false;
  for (const TableKey& key : keys) {
    // A source that neither branch reads ends the check with false.
    if (!left.contains_matching(key) && !right.contains_matching(key)) return false;
  }
  return !all_in(keys, left) || !all_in(keys, right);
}

bool set_operation_requires_cross_source_policies_for_store(const PolicyStore& store,
                                                            const sql_syntax::AstQueryBody& left,
                                                            const sql_syntax::AstQueryBody& right) {
  const OrderedTableKeySet left_tables = sql::set_expr_source_tables(left);
  // A branch without tables makes the answer false before the other branch is even examined.
  if (left_tables.empty()) return false;
  const OrderedTableKeySet right_tables = sql::set_expr_source_tables(right);
  if (right_tables.empty()) return false;
  // Only active ids from the store's candidate source sets are examined; the first policy that
  // needs a split answers true.
  for (PolicyId id : collect_active_candidate_ids(store.candidate_source_sets().policy_ids(), store)) {
    if (policy_requires_set_split(store.entry(id)->policy, left_tables, right_tables)) return true;
  }
  return false;
}

// Keeps list order and repeats; ids that the store does not know are dropped along with inactive
// ones.
std::vector<PolicyId> collect_active_candidate_ids(std::span<const PolicyId> ids, const PolicyStore& store) {
  std::vector<PolicyId> out;
  out.reserve(ids.size());
  for (PolicyId id : ids) {
    const auto* entry = store.entry(id);
    if (entry != nullptr && entry->active) out.push_back(id);
  }
  return out;
}

std::optional<SetBranchSplit> split_policy_for_set_branches(const PolicyIr& policy, const AstExpr* expr,
                                                            const OrderedTableKeySet& left,
                                                            const OrderedTableKeySet& right) {
  if (!is_splittable_policy(policy)) return std::nullopt;
  const TableKeySet keys = sql::policy_source_keys(policy.zvk().sources);

  // The stored expression is copied because split_conjuncts consumes its argument.
  std::optional<AstExpr> constraint;
  if (expr != nullptr) {
    constraint = *expr;
  } else {
    auto parsed = parse_constraint_expr(policy.zvk().constraint);
    if (!parsed) return std::nullopt;
    constraint = std::move(parsed).value();
  }

  std::vector<AstExpr> left_conjuncts;
  std::vector<AstExpr> right_conjuncts;
  TableKeySet referenced;
  // Example with keys {a, b}, left {a} and right {b}. The conjunct a.x > 1 references {a} and goes
  // left. The conjunct 1 = 1 references nothing and goes to both sides. The conjunct a.x = b.y
  // fits neither side and makes the split fail.
  for (AstExpr& conjunct : split_conjuncts(std::move(*constraint))) {
    referenced.clear();
    collect_referenced_policy_sources(conjunct, keys, referenced);
    const bool to_left = all_in(referenced, left);
    const bool to_right = all_in(referenced, right);
    if (to_left && to_right) {
      // Copied first, because the same conjunct is moved into the right list on the next line.
      left_conjuncts.push_back(conjunct);
      right_conjuncts.push_back(std::move(conjunct));
    } else if (to_left) {
      left_conjuncts.push_back(std::move(conjunct));
    } else if (to_right) {
      right_conjuncts.push_back(std::move(conjunct));
    } else {
      return std::nullopt;
    }
  }
  SetBranchSplit split;
  // Each side ends up with zero or one record.
  split.left = side_records(policy, left, std::move(left_conjuncts));
  split.right = side_records(policy, right, std::move(right_conjuncts));
  return split;
}

std::optional<SetBranchEntries> split_set_operation_policies_for_store(const PolicyStore& store,
                                                                       const sql_syntax::AstQueryBody& left,
                                                                       const sql_syntax::AstQueryBody& right) {
  const OrderedTableKeySet left_tables = sql::set_expr_source_tables(left);
  const OrderedTableKeySet right_tables = sql::set_expr_source_tables(right);
  // The union of both branches' tables is the scope for the candidate lookup, so candidates of
  // either branch are seen.
  OrderedTableKeySet all = left_tables;
  all.insert_all(right_tables);

  SetBranchEntries out;
  for (auto& [id, policy] : store.candidate_entries_for_scope(all, nullptr)) {
    const auto* entry = store.entry(id);
    const auto& referenced = entry->referenced_source_keys;
    // Splitting needs both the set-split test and either no recorded referenced keys or referenced
    // keys on both sides. Example: an entry referencing only a, with left {a} and right {b}, fails
    // any_in on the right, so the policy goes whole to both branches.
    const bool split = policy_requires_set_split(policy, left_tables, right_tables) &&
                       (referenced.empty() || (any_in(referenced, left_tables) && any_in(referenced, right_tables)));
    if (split) {
      const AstExpr* expr = entry->constraint ? &entry->constraint->expr : nullptr;
      auto parts = split_policy_for_set_branches(policy, expr, left_tables, right_tables);
      // One policy that needs splitting but cannot be split discards the whole result.
      if (!parts) return std::nullopt;
      for (PolicyIr& record : parts->left) out.left.push_back(reparsed_entry(std::move(record), id));
      for (PolicyIr& record : parts->right) out.right.push_back(reparsed_entry(std::move(record), id));
    } else {
      // The whole entry is copied to the left branch and then moved to the right one.
      BranchPolicyEntry whole = policy_store::branch_entry(store, id, std::move(policy), std::nullopt);
      out.left.push_back(whole);
      out.right.push_back(std::move(whole));
    }
  }
  return out;
}

}  // namespace quorvel::source_sets
