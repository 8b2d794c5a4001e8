#pragma once

// Where each applicable policy of one SELECT scope is enforced: as close to the scanned table
// as the joins allow (filtered tables inside outer and anti joins, ON conditions, multi-source
// scan filters on the join that brings every source together), the rest as resolution actions.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <absl/container/inlined_vector.h>

#include "quorvel-core/diagnostics/rewrite_stats.h"
#include "quorvel-core/policy/catalog.h"
#include "quorvel-core/policy_store/policy_store.h"
#include "quorvel-core/rewriter/policy_ids.h"
#include "quorvel-core/rewriter/resolution_actions.h"
#include "quorvel-core/rewriter/result.h"
#include "quorvel-core/rewriter/rewrite_context.h"
#include "quorvel-core/rewriter/scope_policies.h"
#include "quorvel-core/sql/occurrence_counts.h"
#include "quorvel-core/sql/query_analysis.h"
#include "sql-syntax/ast.h"

namespace quorvel::rewriter {

// A predicate that filters one table of the FROM clause itself: the relation of FROM item
// from_index, or (with join_index) the relation of that item's join.
struct TableFactorFilterAction {
  size_t from_index = 0;
  std::optional<size_t> join_index;
  sql_syntax::AstExpr predicate;
};

// A predicate for the ON condition of join join_index of FROM item from_index.
struct JoinOnFilterAction {
  sql_syntax::AstExpr predicate;
  size_t from_index = 0;
  size_t join_index = 0;
};

// A table on the NULL-extended side of an outer join that gets the marker column
// `__quorvel_filter_matched` (true on every row it has), so that a check above the join can
// tell its own rows from the NULLs the join adds.
struct MatchedMarkerAction {
  size_t from_index = 0;
  std::optional<size_t> join_index;
};

struct SelectRewritePlan {
  ScopePlanDiagnostics diagnostics;
  std::vector<TableFactorFilterAction> table_factor_filters;
  std::vector<JoinOnFilterAction> join_on_filters;
  std::vector<sql_syntax::AstExpr> where_filters;
  // Multi-source predicates, each on the join chosen when planning (recorded, so that joins
  // appended later cannot move it).
  std::vector<JoinOnFilterAction> scan_filters;
  PolicyResolutionActions actions;
  PolicyIdSet fully_pushed;
  // Applied after the table filters, into the same derived tables.
  std::vector<MatchedMarkerAction> matched_markers;
};

// How many filters planning pushed per policy. A block pushes a handful of policies: they are
// counted in a short list, found by a scan.
class PushdownCounts {
 public:
  using Entry = std::pair<policy_store::PolicyId, uint64_t>;

  void add(policy_store::PolicyId id) {
    for (Entry& entry : counts_) {
      if (entry.first == id) {
        ++entry.second;
        return;
      }
    }
    counts_.emplace_back(id, 1);
  }
  // Each policy once, in the order first counted.
  auto begin() const noexcept { return counts_.begin(); }
  auto end() const noexcept { return counts_.end(); }

 private:
  absl::InlinedVector<Entry, 4> counts_;
};

// What the walk of a block that a limit-first wrapper wraps (RewriteContext::limited_findings)
// found for it, so that the wrapper does not build and look it all up again. Each part names the
// block it describes, and the wrapper takes it only for that very block, and only when the flagged
// walk recorded it once:
// - the block's scope as analysed: under the limit-first flag nothing after the analysis changes
//   the block's FROM list (no pushdown, no dimension join, no action is applied to it);
// - the policies resolved for it, kept only when they were resolved as the wrapper resolves them:
//   against the wrapper's store (not a split's), with nothing pushed and nothing left to IN/EXISTS
//   joins.
class LimitedBlockFindings {
 public:
  void keep_scope(const sql_syntax::AstSelectBlock& block, sql::TableScope scope) {
    if (scope_block_ != nullptr) repeated_ = true;
    scope_block_ = &block;
    scope_.emplace(std::move(scope));
  }
  void keep_applicable(const sql_syntax::AstSelectBlock& block, const policy_store::PolicyStore& store,
                       const ApplicablePolicies& applicable) {
    if (applicable_block_ != nullptr) repeated_ = true;
    applicable_block_ = &block;
    applicable_store_ = &store;
    applicable_ = applicable;
  }
  // The scope kept for `block`, or nullptr.
  const sql::TableScope* scope_of(const sql_syntax::AstSelectBlock& block) const {
    return !repeated_ && scope_block_ == &block && scope_ ? &*scope_ : nullptr;
  }
  // The applicable policies kept for `block` resolved against `store`, or nullptr.
  ApplicablePolicies* applicable_of(const sql_syntax::AstSelectBlock& block, const policy_store::PolicyStore& store) {
    return !repeated_ && applicable_block_ == &block && applicable_store_ == &store ? &applicable_ : nullptr;
  }

 private:
  const sql_syntax::AstSelectBlock* scope_block_ = nullptr;
  std::optional<sql::TableScope> scope_;
  const sql_syntax::AstSelectBlock* applicable_block_ = nullptr;
  const policy_store::PolicyStore* applicable_store_ = nullptr;
  ApplicablePolicies applicable_;
  bool repeated_ = false;
};

// The candidate policies of a block whose direct tables are `tables` under `context` (its sink,
// its cross-source flag, the request's kept lookup), ascending, appended to an empty `out`: the
// lookup plan_select_rewrite makes for the block.
void block_candidate_policies(const policy_store::PolicyStore& store, const sql::OrderedTableKeySet& tables,
                              const names::TableKey* sink, const RewriteContext& context, BlockPolicyIds& out);

// Whether planning a block is sure to leave it as it is, with a plan of no filter and no action
// and diagnostics of zeros, and so may be passed over: nothing reaches it from outside (no sink,
// not a cross-source branch, not the limit-first wrapper's inner block, no IN filters to apply,
// no output mapping to work out), its FROM entries join only by INNER or CROSS joins (no outer,
// semi or anti join, so no null-supplying split and no table pushdown), and `candidates`, its
// block_candidate_policies without a sink, are none. `in_filters`: the IN rewrite left filters
// for the block.
bool planning_leaves_block_unchanged(const policy_store::PolicyStore& store, const sql_syntax::AstSelectBlock& select,
                                     const RewriteContext& context, bool in_filters,
                                     std::span<const policy_store::PolicyId> candidates);
// The part of that test that needs no candidate lookup: when false the lookup is not made.
bool planning_may_leave_block_unchanged(const policy_store::PolicyStore& store,
                                        const sql_syntax::AstSelectBlock& select, const RewriteContext& context,
                                        bool in_filters);

// Plans the scope of `select`, which is analysed by `analysis`. `exists_handled`: policies its
// IN/EXISTS joins already enforce. `candidates`, when given, is block_candidate_policies of the
// analysis' direct tables, the context's sink and the context, looked up already.
Result<SelectRewritePlan> plan_select_rewrite(const policy_store::PolicyStore& store,
                                              const policy::TableCatalog& catalog,
                                              diagnostics::RewriteStatsCell* stats, sql_syntax::AstSelectBlock& select,
                                              const sql::SelectAnalysis& analysis, const RewriteContext& context,
                                              const PolicyIdSet& exists_handled,
                                              const BlockPolicyIds* candidates = nullptr);
// The same plan made in `plan`, which must be empty (a default one), for a caller that applies
// it where it stands: handed back through a result, a plan is moved twice and its emptied
// copies torn down, for every block of every statement. On an error `plan` is left half made.
Status plan_select_rewrite_into(const policy_store::PolicyStore& store, const policy::TableCatalog& catalog,
                                diagnostics::RewriteStatsCell* stats, sql_syntax::AstSelectBlock& select,
                                const sql::SelectAnalysis& analysis, const RewriteContext& context,
                                const PolicyIdSet& exists_handled, const BlockPolicyIds* candidates,
                                SelectRewritePlan& plan);

// Adds to `fully_pushed` each policy pushed at least as many times as its first source occurs
// in the scope (`scope`: the block's own occurrences, TableScope::occurrences_matching).
void record_fully_pushed(const policy_store::PolicyStore& store, const sql::TableScope& scope,
                         const PushdownCounts& counts, PolicyIdSet& fully_pushed);

// Puts the plan into the block: table filters, ON filters, scan filters, WHERE, then the
// actions (into HAVING with `into_having`). A planned filter whose target is gone is an
// internal fault, never dropped.
Status apply_select_rewrite_plan(sql_syntax::AstSelectBlock& select, SelectRewritePlan&& plan, bool into_having,
                                 const RewriteContext& context, const policy_store::PolicyStore& store,
                                 const policy::TableCatalog& catalog);

}  // namespace quorvel::rewriter
