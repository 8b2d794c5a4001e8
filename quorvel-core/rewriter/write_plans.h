#pragma once

// Enforcement of the two write statements that read rows without a SELECT block of their own.
// An UPDATE is enforced on the rows it changes: each applicable policy becomes a predicate over
// the target (sink and `_OUTPUT_` columns read as the values being assigned), which the UPDATE
// resolution then puts into the UPDATE's WHERE. A MERGE is enforced on the rows of its source:
// the plan gives the filters that the source must pass before anything is merged.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel-core/diagnostics/rewrite_stats.h"
#include "quorvel-core/names/identifiers.h"
#include "quorvel-core/policy/catalog.h"
#include "quorvel-core/policy/policy_record.h"
#include "quorvel-core/policy_store/policy_store.h"
#include "quorvel-core/rewriter/result.h"
#include "quorvel-core/rewriter/rewrite_context.h"
#include "quorvel-core/rewriter/filter_builders.h"
#include "quorvel-core/rewriter/rewriter.h"
#include "quorvel-core/rewriter/scope_policies.h"
#include "quorvel-core/sql/table_key_set.h"
#include "quorvel-core/sql/table_scope.h"
#include "sql-syntax/ast.h"

namespace quorvel::rewriter {

// One applicable policy of an UPDATE: what to do with a row that fails, and the predicate the
// row must satisfy, already in the UPDATE's terms.
struct UpdatePolicyAction {
  policy::Resolution resolution;
  sql_syntax::AstExpr predicate;
  std::optional<std::string> description;
  policy_store::PolicyId policy_id = 0;
};

struct UpdateScopePlan {
  ScopePlanDiagnostics diagnostics;
  // Ascending policy id.
  std::vector<UpdatePolicyAction> actions;
};

struct MergeSourcePlan {
  // Only candidate and applicable counts are set: the source plan prunes nothing.
  ScopePlanDiagnostics diagnostics;
  // Ascending policy id; the caller ANDs them into a filter of the source.
  std::vector<sql_syntax::AstExpr> filters;
};

// The tables an UPDATE reads, in this order: the target, the target's joins, then each FROM
// entry with its joins; every source direct.
sql::TableScope update_table_scope(const sql_syntax::AstUpdate& update);

// The applicable policies of the UPDATE's scope (`scope.tables`, writing into `sink`) with one
// predicate each: the literal false when a required source of a sink policy is not read; else
// the constraint (scan-ready form first) with source aliases replaced, sink columns (or, without
// a sink, `_OUTPUT_` columns) read from the context's output mapping, base qualifiers turned into
// the scope's aliases, and aggregates in their row-level form.
Result<UpdateScopePlan> plan_update_scope(const policy_store::PolicyStore& store,
                                          diagnostics::RewriteStatsCell* stats, const sql::TableScope& scope,
                                          std::optional<std::string_view> sink, const RewriteContext& context);

// Applies each action through the UPDATE resolution, in plan order; an action whose policy has
// since gone (missing or inactive entry) is skipped. The first error ends the call.
Status apply_update_scope_plan(const UpdateScopePlan& plan, std::span<const sql_syntax::AstAssignment> assignments,
                               sql_syntax::Box<sql_syntax::AstExpr>& where, const RewriteContext& context,
                               const policy_store::PolicyStore& store, const sql::TableScope& scope,
                               const policy::TableCatalog& catalog, std::string_view target,
                               UiFollowupCell& followup);

// The filters a MERGE source reading `source_tables` must pass. A policy applies when every one
// of its sources is read by the source and it has no sink, or when its sink is the MERGE target
// (`target`, null when the target is no named table), as for an INSERT: a required source the
// MERGE source does not read then makes the filter false. On a plain-table source every applicable policy is enforced there: Remove filters the
// rows, Kill (and a Udf named kill or quorvel_kill) aborts the MERGE on a failing row, and
// resolutions a MERGE cannot carry (another Udf, RelationUdf, Ui) are refused rather than
// silently skipped; qualifiers follow the source's alias. A derived source is enforced by
// walking it as a query; here it gets only the Remove filters.
Result<MergeSourcePlan> plan_merge_source_filters(const policy_store::PolicyStore& store,
                                                  diagnostics::RewriteStatsCell* stats,
                                                  const sql::OrderedTableKeySet& source_tables,
                                                  const sql_syntax::AstTableSource& source,
                                                  const names::TableKey* target);

// The condition each MERGE clause that acts on target rows (WHEN MATCHED, WHEN NOT MATCHED BY
// SOURCE) must carry, or nothing when no policy reads the target. Those clauses read the target's
// rows as an UPDATE does, so a row a policy hides is neither changed nor deleted: without it a
// MERGE could rewrite a hidden row into a passing one. Remove and Kill are carried; any other
// resolution is refused as on the MERGE source.
Result<std::optional<sql_syntax::AstExpr>> plan_merge_target_condition(const policy_store::PolicyStore& store,
                                                                       diagnostics::RewriteStatsCell* stats,
                                                                       const sql_syntax::AstTableSource& target);

}  // namespace quorvel::rewriter
