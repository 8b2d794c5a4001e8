#include "quorvel-core/policy_store/branch.h"

#include <string>
#include <utility>

#include "quorvel-core/diagnostics/invariant.h"
#include "quorvel-core/sql/expr.h"

namespace quorvel::policy_store {

BranchPolicyEntry branch_entry(const PolicyStore& store, std::optional<PolicyId> reuse_id, policy::PolicyIr policy,
                               std::optional<sql_syntax::AstExpr> expr) {
  if (expr) return BranchPolicyEntry{std::move(policy), std::move(*expr), reuse_id};
  if (reuse_id) {
    const CompiledPolicy* entry = store.entry(*reuse_id);
    if (entry != nullptr && entry->active && entry->constraint) {
      const bool same_record = policy == entry->policy;
      BranchPolicyEntry out{std::move(policy), entry->constraint->expr, reuse_id};
      if (same_record) out.unchanged = store.entries()[*reuse_id];
      return out;
    }
  }
  auto parsed = sql::parse_constraint_expr(policy.zvk().constraint);
  if (!parsed.ok()) diagnostics::invariant_failed("branch policy constraint must parse: " + parsed.error());
  return BranchPolicyEntry{std::move(policy), std::move(parsed).value(), reuse_id};
}

BranchPolicyEntry reference_entry(std::shared_ptr<const CompiledPolicy> compiled, std::optional<PolicyId> origin_id) {
  if (compiled == nullptr || !compiled->constraint) {
    diagnostics::invariant_failed("a branch entry by reference needs a compiled constraint");
  }
  BranchPolicyEntry out;
  out.origin_id = origin_id;
  out.unchanged = std::move(compiled);
  out.by_reference = true;
  return out;
}

BranchPolicyEntry whole_branch_entry(const PolicyStore& store, PolicyId id) {
  const CompiledPolicy* entry = store.entry(id);
  // branch_entry marks exactly these entries unchanged, with a copy of the record and expression.
  if (entry != nullptr && entry->active && entry->constraint) return reference_entry(store.entries()[id], id);
  return branch_entry(store, id, entry->policy, std::nullopt);
}

PolicyStore PolicyStoreView::build(const PolicyStore& base, std::vector<BranchPolicyEntry> entries) {
  PolicyStore store;
  // Copies of the maps share the interned strings: a name the base knows interns to the very
  // same shared text here, while names first met here never reach the base.
  store.table_keys_ = base.table_keys_;
  store.column_keys_ = base.column_keys_;
  store.constraint_texts_ = base.constraint_texts_;
  // One entry, flag, record and id per policy: sized once rather than grown policy by policy,
  // since a statement may build several of these stores.
  store.entries_.reserve(entries.size());
  store.active_flags_.reserve(entries.size());
  store.dominance_records_.reserve(entries.size());
  store.ids_.reserve(entries.size());
  for (BranchPolicyEntry& entry : entries) store.register_branch_entry(std::move(entry));
  return store;
}

}  // namespace quorvel::policy_store
