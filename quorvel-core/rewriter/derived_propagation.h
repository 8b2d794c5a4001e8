#pragma once

// Aggregate policies carried through derived tables. An aggregating block that reads a policy's
// table through a derived table, as in
//   SELECT d.region, SUM(d.amount) FROM (SELECT region, amount FROM orders) AS d GROUP BY d.region,
// enforces a Remove policy such as SUM(orders.amount) >= 100 per group of its own: the derived
// table projects the aggregate's argument as a hidden column and the block's HAVING receives the
// same comparison over that column, SUM(d.__quorvel_filter_policy_3_orders_amount) >= 100.
//
// A policy is propagated only where the parent's groups see exactly the rows the policy is
// about: the inner block neither aggregates nor is a plain SELECT DISTINCT (a hidden column
// would change which rows it keeps), and the policy's aggregate is one call the parent can
// repeat (DISTINCT kept; no FILTER, ORDER BY, WITHIN GROUP, OVER, parameters or second
// argument). Every policy passed over here stays with the derived table's own scope, which
// enforces it like any other.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/inlined_vector.h>

#include "quorvel-core/diagnostics/rewrite_stats.h"
#include "quorvel-core/names/identifiers.h"
#include "quorvel-core/policy_store/policy_store.h"
#include "quorvel-core/rewriter/policy_facts_cache.h"
#include "quorvel-core/rewriter/policy_ids.h"
#include "quorvel-core/rewriter/result.h"
#include "quorvel-core/rewriter/statement_candidates.h"
#include "quorvel-core/sql/aggregate_registry.h"
#include "quorvel-core/sql/table_key_set.h"
#include "sql-syntax/ast.h"

namespace quorvel::rewriter {

// Where a table source stands in its block: the FROM entry, and the join inside that entry
// (none: the entry's own source).
struct DerivedTablePosition {
  size_t from_index = 0;
  std::optional<size_t> join_index;
  bool operator==(const DerivedTablePosition&) const = default;
};

// The column one policy reads through one derived table.
struct DerivedHiddenColumn {
  policy_store::PolicyId policy_id = 0;
  // The aggregate's argument with its qualifiers in the inner block's terms (its aliases).
  sql_syntax::AstExpr expr;
  // The name the parent reads it under: an inner item's output name as the user wrote it, or
  // a generated __quorvel_filter_policy_<id>_<argument> name.
  sql_syntax::AstIdent name;
  // An inner item already outputs the argument under `name`: nothing is appended.
  bool projected = false;
  // An inner item spreads into columns the block does not name (a wildcard): the column is
  // put first, where no such column can come before it under the same name.
  bool first = false;
};

// A derived table carries a few policies: their ids and columns are held in place up to this
// many, so planning one table takes no heap list of its own.
inline constexpr size_t kDerivedCarriedInPlace = 4;
using DerivedPolicyIds = absl::InlinedVector<policy_store::PolicyId, kDerivedCarriedInPlace>;

// What planning chose for one derived table.
struct DerivedTablePropagation {
  DerivedTablePosition position;
  // The policies whose parent predicate names this derived table, ascending.
  DerivedPolicyIds policy_ids;
  // One per id, in the same order; applying appends exactly these.
  absl::InlinedVector<DerivedHiddenColumn, kDerivedCarriedInPlace> hidden_columns;
};

// The propagation planned for one SELECT block.
//
// Contract for the query walk. After planning, the walk applies the hidden columns at once
// (`apply_derived_hidden_projections`), then walks the block's nested scopes and plans the
// block itself; after the block's own rewrite it adds `parent_predicates` to its HAVING
// (`apply_derived_parent_having`). A policy is switched off only where a predicate covers it:
//   - the inner block of the derived table at `derived_tables[i].position` passes over exactly
//     `derived_tables[i].policy_ids` (ids_for), and nothing more;
//   - every other scope passes over none of them: the block's expression subqueries, CTEs, the
//     other derived tables of the block, and every scope nested inside a derived table (its own
//     derived tables and subqueries are planned in full).
// The same source read through two derived tables therefore gets one predicate per derived
// table, ANDed, as a source read twice gets one predicate per occurrence. The block itself
// plans its own policies as usual: a propagated policy's sources are not direct tables of it.
struct DerivedPolicyPrep {
  // ANDed into the block's HAVING, in order: per derived table in FROM order, by ascending id.
  std::vector<sql_syntax::AstExpr> parent_predicates;
  // The derived tables that received a predicate, in FROM order; their ids together are the
  // policies the block's planning passes over (insert_policy_ids).
  std::vector<DerivedTablePropagation> derived_tables;

  // The ids the inner block at `position` passes over; null for a source without any.
  const DerivedPolicyIds* ids_for(const DerivedTablePosition& position) const;
  // Adds every derived table's ids to `ids`: the walk merges them into the set it already
  // carries rather than into a set of their own first.
  void insert_policy_ids(PolicyIdSet& ids) const;
};

// What propagation reads of a policy's constraint whatever the block: how the constraint is
// shaped and, for one that can be carried, its compared call. The rewriter keeps it per policy
// (policy_facts_cache.h).
struct DerivedPolicyFacts {
  enum class Shape : uint8_t {
    // No aggregate call at all: the inner scope filters the rows.
    RowLevel,
    // An aggregate outside the one shape propagation takes: planning fails with `error`.
    Refused,
    // An aggregate that is not distributive, or a call the parent cannot repeat: the policy
    // stays with the inner scope.
    PassedOver,
    // `call` compares one aggregate the parent repeats.
    Carried,
  };
  Shape shape = Shape::RowLevel;
  std::optional<diagnostics::RewriteError> error;
  // With Carried: the compared call, inside the constraint the facts were read from.
  const sql_syntax::AstFunctionCall* call = nullptr;
  // The policy the facts were read for, and with Carried and a first argument the hidden
  // column name generated for it from that argument as printed (before any suffix that keeps
  // it apart from the inner block's names).
  policy_store::PolicyId id = 0;
  std::optional<std::string> hidden_name;
  // With a first argument t.c of plain parts: the key of its qualifier t, which the inner
  // block's aliases are looked up by.
  std::optional<std::string> argument_qualifier_key;
};

// The facts of `constraint`, policy `id`'s, under `registry`; they point into `constraint`.
DerivedPolicyFacts derived_policy_facts(const sql_syntax::AstExpr& constraint, const sql::AggregateRegistry& registry,
                                        policy_store::PolicyId id);

// Plans the block's propagations; nothing when the block does not aggregate or no derived table
// receives a predicate. A block with no eligible derived table (aliased, not in_subquery or
// exists_subquery, a SELECT body that neither aggregates nor is plain DISTINCT) looks up no
// candidate policy. The block is not changed. `stats` counts constraint parses when given;
// `facts` keeps what is read of each compiled constraint across calls when given (the rewriter
// passes its own, made with the same store's entries and `registry`). `statement`, the
// request's kept lookup, gives a derived table's candidates where they can be told from it
// (StatementCandidates::narrow_into); the plan is the same either way.
Result<std::optional<DerivedPolicyPrep>> plan_derived_policy_propagations(
    const policy_store::PolicyStore& store, const sql_syntax::AstSelectBlock& select,
    const sql::AggregateRegistry& registry, diagnostics::RewriteStatsCell* stats = nullptr,
    PolicyFactsCache<DerivedPolicyFacts>* facts = nullptr, const StatementCandidates* statement = nullptr);

// Adds to `prep` what one table source of the parent contributes: for an eligible derived
// table, every candidate Remove policy (active; no sink, required sources or dimensions; every
// source read exactly once by the inner block and not by the parent; distributive aggregates
// only; one aggregate call the parent can repeat) gets its hidden column and parent predicate.
// A policy whose constraint holds no aggregate call is left to the inner scope.
// `parent_direct` are the parent block's direct tables.
Status collect_derived_propagations_from_factor(const policy_store::PolicyStore& store,
                                                const sql::AggregateRegistry& registry,
                                                const sql_syntax::AstTableSource& source,
                                                DerivedTablePosition position,
                                                const sql::OrderedTableKeySet& parent_direct, DerivedPolicyPrep& prep,
                                                diagnostics::RewriteStatsCell* stats = nullptr,
                                                PolicyFactsCache<DerivedPolicyFacts>* facts = nullptr,
                                                const StatementCandidates* statement = nullptr);

// The hidden column of policy `id` for a derived table whose inner block is `inner`:
// `constraint` must compare an aggregate call (left operand) with something, the call having a
// plain first argument. The argument's qualifiers are mapped with the inner block's aliases;
// an inner item whose expression prints like the mapped argument gives its output name (the
// derived table's column alias when `alias` lists one for it), otherwise the name is generated
// from the argument's printed text.
Result<DerivedHiddenColumn> build_hidden_projection(const sql::AggregateRegistry& registry,
                                                    policy_store::PolicyId id,
                                                    const sql_syntax::AstExpr& constraint,
                                                    const sql_syntax::AstSelectBlock& inner,
                                                    const names::AliasByBase& inner_aliases,
                                                    const sql_syntax::AstTableAlias& alias);

// The parent predicate <aggregate>([DISTINCT] alias.hidden) <op> <right side> of a constraint
// that compares an aggregate call (>, <, >=, <=, =, <> and != only), the call's name kept as
// written and none of its other modifiers repeated (planning passes over calls that have any).
Result<sql_syntax::AstExpr> build_parent_having_predicate(const sql_syntax::AstIdent& derived_alias,
                                                          const sql_syntax::AstIdent& hidden_name,
                                                          const sql_syntax::AstExpr& constraint);

// Whether an aggregating inner block may be aggregated again by the parent: every aggregate of
// the constraint distributive, and its top-level call classified distributive or decomposable
// inline by the builtin DuckDB list. No longer consulted by planning, which leaves every policy
// of an aggregating inner block to that block's own scope.
Result<bool> inner_derived_reaggregation_allowed(const sql_syntax::AstExpr& constraint,
                                                 const sql::AggregateRegistry& registry);

// Appends the planned hidden columns to the block's derived tables. A position that no longer
// holds an eligible derived table is a broken invariant. Each appended column's expression and
// name move out of `prep` into the block (the walk reads only the positions, ids and parent
// predicates afterwards); a column already projected or present keeps them.
Status apply_derived_hidden_projections(sql_syntax::AstSelectBlock& select, DerivedPolicyPrep& prep);

// Adds one derived table's planned hidden columns, in policy-id order, each as `expr AS name`
// after the last item (before the first, and first in the column alias list, for a column
// planned first); a column already projected, or already added, is skipped. The added columns'
// expressions and names move out of `planned`.
Status inject_hidden_projections_in_factor(sql_syntax::AstTableSource& source, DerivedTablePropagation& planned);

// ANDs the predicates into the block's HAVING, in order: (h AND p1) AND p2. The walk hands the
// preparation's predicates over (std::move) once the block's own rewrite is done.
void apply_derived_parent_having(sql_syntax::AstSelectBlock& select,
                                 std::vector<sql_syntax::AstExpr> parent_predicates);

}  // namespace quorvel::rewriter
