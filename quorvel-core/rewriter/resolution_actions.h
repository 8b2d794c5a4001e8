#pragma once

// One enforcement step per applicable policy of a SELECT scope, chosen by its on-fail
// resolution, and their application to the block: filters and review calls into WHERE or
// HAVING, at most one tuple wrapper around the block, relation wrappers left to the query.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quorvel-core/diagnostics/rewrite_stats.h"
#include "quorvel-core/policy/catalog.h"
#include "quorvel-core/policy/policy_record.h"
#include "quorvel-core/policy_store/policy_store.h"
#include "quorvel-core/sql/table_scope.h"
#include "quorvel-core/rewriter/dominance.h"
#include "quorvel-core/rewriter/policy_ids.h"
#include "quorvel-core/rewriter/result.h"
#include "quorvel-core/rewriter/rewrite_context.h"
#include "quorvel-core/rewriter/scope_policies.h"
#include "quorvel-core/rewriter/ui_resolution.h"
#include "quorvel-core/sql/table_key_set.h"
#include "sql-syntax/ast.h"

namespace quorvel::rewriter {

// Every variant carries the policy's pass predicate over the scope: true for the rows (or
// groups) that satisfy it.
struct PolicyResolutionAction {
  struct Filter {  // Remove
    sql_syntax::AstExpr predicate;
  };
  struct TupleResolution {  // Kill (quorvel_kill) and Udf
    sql_syntax::AstExpr predicate;
    std::string udf_name;
  };
  struct RelationResolution {  // RelationUdf, applied to the whole query
    sql_syntax::AstExpr predicate;
    std::string udf_name;
  };
  // A review is rare and carries the whole policy and its texts: those are held on the heap, so
  // that an action of any kind stays the size of a predicate and a name, and a scope's list of
  // actions a small block.
  struct UiResolution {
    struct Review {
      policy::PolicyIr policy;
      UiResolutionSpec spec;
    };
    sql_syntax::AstExpr predicate;
    std::unique_ptr<Review> review;
  };
  std::variant<Filter, TupleResolution, RelationResolution, UiResolution> value;
};

using PolicyResolutionActions = std::vector<PolicyResolutionAction>;

// One action per applicable policy, in list order, minus those enforced by derived-table
// propagation. In an aggregating scope the predicates are HAVING-valid; a Ui policy there is
// refused. The block may gain dimension joins. `select_scope`, when given, is the block's
// TableScope as it stands (a caller that analysed the block has it); it serves until a
// dimension is joined. `kept_fallback` serves as the kept predicates when the context keeps
// none (build_zvk_filter_expr). With `kept_out`, it gets one entry per action: where the
// predicate is a kept one, that kept tree, the action's predicate then standing for nothing
// until the caller puts a copy there; else null.
using KeptPredicates = std::vector<std::shared_ptr<const sql_syntax::AstExpr>>;
Result<PolicyResolutionActions> build_policy_resolution_actions(
    const policy_store::PolicyStore& store, const policy::TableCatalog& catalog, diagnostics::RewriteStatsCell* stats,
    sql_syntax::AstSelectBlock& select, const RewriteContext& context, bool is_aggregate,
    ApplicablePolicies applicable, ScopePlanDiagnostics& diagnostics,
    const sql::TableScope* select_scope = nullptr, PolicyPredicateCache* kept_fallback = nullptr,
    KeptPredicates* kept_out = nullptr);

struct PlannedPolicyActions {
  PolicyResolutionActions actions;
  ScopePlanDiagnostics diagnostics;
};

// The scope's applicable policies, looked up and built into actions, for callers
// without a scope plan of their own.
Result<PlannedPolicyActions> plan_policy_filter_actions(
    const policy_store::PolicyStore& store, const policy::TableCatalog& catalog, diagnostics::RewriteStatsCell* stats,
    sql_syntax::AstSelectBlock& select, const sql::OrderedTableKeySet& tables, std::optional<std::string_view> sink,
    const RewriteContext& context, bool is_aggregate, const PolicyIdSet& pushed, const PolicyIdSet& exists_handled);

// Applies the actions to the block. Every check runs before the block is touched: at most one
// review policy; KILL actions merge into one wrapper whose predicate is all of theirs; at most
// one tuple wrapper; no relation action beside a tuple wrapper; the review sink checks. Then
// filters and review calls go into WHERE (HAVING with `into_having`) in list order, so they
// land inside the wrapper, which comes last. Relation actions are left for the query.
Status apply_policy_resolution_actions(sql_syntax::AstSelectBlock& select, PolicyResolutionActions actions,
                                       bool into_having, const RewriteContext& context,
                                       const policy_store::PolicyStore& store, const policy::TableCatalog& catalog);

}  // namespace quorvel::rewriter
