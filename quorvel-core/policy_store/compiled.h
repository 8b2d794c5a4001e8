#pragma once

// The compiled form of a registered policy: everything a rewrite needs from a policy, worked
// out once at registration so that no rewrite parses or analyses a policy text again.

#include <absl/container/inlined_vector.h>

#include <concepts>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "quorvel-core/names/identifiers.h"
#include "quorvel-core/names/intern.h"
#include "quorvel-core/policy/dimension_plan.h"
#include "quorvel-core/policy/semiring.h"
#include "quorvel-core/policy/policy_record.h"
#include "quorvel-core/policy/threshold.h"
#include "quorvel-core/policy_store/policy_index.h"
#include "quorvel-core/policy/source_conjuncts.h"
#include "sql-syntax/ast.h"

namespace quorvel::policy_store {

// Per-entry key lists: policies name a handful of tables, so four stay inline.
using TableKeyList = absl::InlinedVector<names::TableKey, 4>;
// (table, column) pairs of the qualified columns a constraint names.
using ReferencedColumnKeys = absl::InlinedVector<std::pair<names::TableKey, names::ColumnKey>, 4>;

// An optional part of a compiled entry that never changes once made. Copies of the entry (a
// branch store's entry for the same policy, a deactivated or completed copy) share the part
// instead of copying the trees inside it; reading it is reading an optional.
template <class T>
class SharedPart {
 public:
  SharedPart() = default;
  SharedPart(std::nullopt_t) {}  // NOLINT: absent, as an optional
  SharedPart(T value) : value_(std::make_shared<const T>(std::move(value))) {}  // NOLINT: as an optional
  SharedPart(std::optional<T> value) {  // NOLINT: as an optional
    if (value) value_ = std::make_shared<const T>(std::move(*value));
  }

  bool has_value() const noexcept { return value_ != nullptr; }
  explicit operator bool() const noexcept { return has_value(); }
  const T& operator*() const noexcept { return *value_; }
  const T* operator->() const noexcept { return value_.get(); }
  // Whether both hold the very same part (or both none).
  bool same_part(const SharedPart& other) const noexcept { return value_ == other.value_; }

  friend bool operator==(const SharedPart& a, const SharedPart& b)
    requires std::equality_comparable<T>
  {
    if (a.value_ == b.value_) return true;
    return a.value_ != nullptr && b.value_ != nullptr && *a.value_ == *b.value_;
  }

 private:
  std::shared_ptr<const T> value_;
};

// A constraint that compiled: its text, shared with every other policy holding the same text,
// and the parsed expression.
struct CompiledExpr {
  names::SharedString text;
  sql_syntax::AstExpr expr;
};

// One registered policy. Immutable once published in a store: a change (deactivation, a new
// scan-ready expression) publishes a changed copy, so a holder of the old entry keeps seeing
// it unchanged.
struct CompiledPolicy {
  // The policy as registered, its constraint replaced by the preprocessed text.
  policy::PolicyIr policy;
  // Absent when the constraint did not compile.
  SharedPart<CompiledExpr> constraint;
  policy::SemiringAnalysis semiring;
  // One key per source, in the policy's order (repeats kept).
  TableKeyList source_keys;
  TableKeyList required_source_keys;
  std::optional<names::TableKey> sink_key;
  std::optional<policy::ThresholdPredicate> threshold;
  // Set after registration by the enforcement rewrites' scan preparation.
  std::optional<sql_syntax::AstExpr> scan_ready_expr;
  // Per source, the conjunction of the conjuncts that name only that source; only for
  // policies that may be enforced source by source.
  SharedPart<policy::SourceLocalConjuncts> source_local_conjuncts;
  // The source keys the constraint names, sorted by text.
  policy::ReferencedSourceKeys referenced_source_keys;
  // First occurrences, sorted by table text, then column text.
  ReferencedColumnKeys referenced_column_keys;
  SharedPart<policy::DimensionJoinPlan> dimension_plan;
  // The semiring analysis and threshold a branch store gives this policy registered unchanged:
  // branch stores judge aggregates by DuckDB's builtins whatever the rewriter's dialect, and take
  // the threshold from the constraint text. Worked out here once, so that building a branch store
  // for a statement parses nothing.
  policy::SemiringAnalysis branch_semiring;
  std::optional<policy::ThresholdPredicate> branch_threshold;
  // Per source name (the policy's order), the branch-store entry of its source-local part as an
  // outer join's split makes it (null when that source has no part, or when the part's text
  // would change on registering); compiled at registration so that splitting copies them.
  std::vector<std::shared_ptr<const CompiledPolicy>> branch_parts;
  PolicyId id = 0;
  bool active = true;
  // Remove, no sink, exactly one source and no required sources: the policy's filter can be
  // pushed into a join below its single table.
  bool join_pushdown = false;

  // Facts the filter builders ask of every rewrite, worked out with the tree they describe.
  // Whether the compiled constraint, and the scan-ready form, name the `_OUTPUT_` qualifier
  // anywhere (every child searched). True until known otherwise: a tree that does not name it
  // skips the output-column replacement, and an unknown tree must never skip it.
  bool constraint_names_output = true;
  bool scan_ready_names_output = true;
  // Whether the compiled constraint holds a function call anywhere. Without one it holds no
  // aggregate under any aggregate registry, so the aggregate search of every rewrite is skipped.
  // True until known otherwise: an unknown tree is always searched.
  bool constraint_calls_functions = true;
};

// One policy for a branch store, paired with the parsed constraint to register it with. The
// expression is registered as given; the branch store never parses the text again.
struct BranchPolicyEntry {
  policy::PolicyIr policy;
  sql_syntax::AstExpr expr;
  // The statement store's id this entry stands for (the policy itself, or the policy a part was
  // split from). A branch store numbers its entries from 0, so ids the statement rewrite
  // carries into a branch (policies already enforced elsewhere) are translated through this.
  std::optional<PolicyId> origin_id;
  // The statement store's entry when `policy` and `expr` repeat it unchanged; the branch store
  // then copies its compiled parts instead of working them out again.
  std::shared_ptr<const CompiledPolicy> unchanged = nullptr;
  // Set with `unchanged`: `policy` and `expr` are left empty and the entry's record and
  // expression are `unchanged`'s own. Most such lists find their branch store already built,
  // which then needs neither, so no copy is made up front.
  bool by_reference = false;

  // The record and expression the entry registers.
  const policy::PolicyIr& record() const { return by_reference ? unchanged->policy : policy; }
  const sql_syntax::AstExpr& constraint_expr() const { return by_reference ? unchanged->constraint->expr : expr; }
};

}  // namespace quorvel::policy_store
