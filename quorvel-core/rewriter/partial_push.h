#pragma once

// The partial-push strategy. The caller's query is kept whole as "base_query"; the block's
// policies are evaluated in "policy_eval", a copy of the block grouped by the same keys whose
// HAVING enforces them; the two are joined on those keys (IS NOT DISTINCT FROM, so a NULL
// group is kept), or CROSS JOINed when there are none:
//
//   WITH base_query AS (SELECT t.region, sum(t.amount) AS total FROM t GROUP BY t.region),
//        policy_eval AS (SELECT t.region AS region FROM t GROUP BY t.region
//                        HAVING median(t.amount) > 5)
//   SELECT base_query.* FROM base_query
//   JOIN policy_eval ON base_query.region IS NOT DISTINCT FROM policy_eval.region
//
// It serves what full push cannot enforce (non-distributive policy aggregates) and callers
// that ask for it. Only the body block's own policies and those of its top-level IN/EXISTS
// conjuncts can be evaluated this way; a policy of any other block of the statement would be
// copied unenforced into base_query, so such a statement is refused, never passed through.

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "quorvel-core/rewriter/in_exists_joins.h"
#include "quorvel-core/rewriter/partial_push_projection.h"
#include "quorvel-core/rewriter/result.h"
#include "quorvel-core/rewriter/rewrite_context.h"
#include "quorvel-core/sql/query_analysis.h"
#include "sql-syntax/ast.h"

namespace quorvel::rewriter {

class QuorvelRewriter;

inline constexpr std::string_view kNestedBlocksMessage =
    "partial-push rewrite cannot enforce policies of nested query blocks";
inline constexpr std::string_view kNoKeysNeedsAggregateMessage =
    "partial-push rewrite requires aggregate policy predicates when the query has no GROUP BY keys";
inline constexpr std::string_view kOrderByOutputMessage =
    "partial-push rewrite requires ORDER BY items that name output columns";

struct PolicyEvalQuery {
  sql_syntax::AstQuery query;
  // The join key names, in key order, as the query wrote them: a quoted output name stays
  // quoted where the join reads it.
  std::vector<sql_syntax::AstIdent> key_names;
  // One per IN conjunct the block's copy turned into a join, in conjunct order.
  std::vector<ExtraVktFilter> semijoin_filters;
  // Every conjunct either conversion replaced, its position among the top-level AND conjuncts
  // of the input block's WHERE (as written, before either conversion).
  std::vector<SemijoinReplacement> replacements;
  // Resolution actions applied to the copy (filters, KILL).
  size_t applied_actions = 0;
};

// Whether a policy must be enforced for the block: its own tables, or those of its top-level
// non-negated IN/EXISTS subqueries over a SELECT block.
bool has_applicable_enforcement_policies(const QuorvelRewriter& rewriter, const sql_syntax::AstSelectBlock& select);

// The join keys of the aggregating `input` block as `base` (its aliased copy) exposes them:
// the GROUP BY keys, or for GROUP BY ALL every projection item without an aggregate call. Each
// key name must be the output name of exactly one item of `base`, and `base` must have no
// wildcard item; otherwise "partial-push requires GROUP BY expressions to be projected in
// SELECT with stable output names".
Result<std::vector<GroupByJoinSpec>> partial_push_join_keys(const QuorvelRewriter& rewriter,
                                                            const sql_syntax::AstSelectBlock& input,
                                                            const sql_syntax::AstSelectBlock& base);

// The policy-evaluation query of `select`, the body block of `input` (whose WITH it carries):
// a copy without HAVING whose EXISTS and IN conjuncts over policy tables become joins, whose
// projection is the keys (or 1 AS __quorvel_partial_push_key), the metric when asked for and
// max(<metric>) per IN filter, and whose remaining policies land in HAVING. With
// `having_in_filters` each IN filter's comparison is ANDed into HAVING as well.
Result<PolicyEvalQuery> build_policy_eval_query(const QuorvelRewriter& rewriter, const sql_syntax::AstQuery& input,
                                                const sql_syntax::AstSelectBlock& select,
                                                std::span<const GroupByJoinSpec> join_specs, bool with_metric,
                                                std::optional<std::pair<sql_syntax::AstExpr, std::string>> metric,
                                                bool having_in_filters = false);

// Refuses a keyless policy_eval that may return more than one row (the CROSS JOIN would repeat
// the caller's rows): the block (under a KILL wrapper, the wrapped block) needs a HAVING or an
// aggregate call outside subqueries in its projection.
Status check_single_row_policy_eval(const QuorvelRewriter& rewriter, const sql_syntax::AstSelectBlock& block);

// The variants. Nothing when the policy-evaluation query would enforce nothing.
Result<std::optional<std::string>> partial_push_scan(const QuorvelRewriter& rewriter,
                                                     const sql_syntax::AstStatement& statement);
Result<std::optional<std::string>> partial_push_aggregation(const QuorvelRewriter& rewriter,
                                                            const sql_syntax::AstStatement& statement);
// For an aggregating block whose query has LIMIT, OFFSET or FETCH: the groups the caller's limit
// keeps, joined with their policy evaluation under the caller's ordering, filtered on the
// metric of the block's first applicable Remove policy.
Result<std::string> partial_push_limit_aggregation(const QuorvelRewriter& rewriter,
                                                   const sql_syntax::AstStatement& statement);

// Fails when a SELECT block of the statement other than its body block has a policy to
// enforce. With `exempt_semijoins` the subquery blocks of the body's top-level IN/EXISTS
// conjuncts are left to the conversion check. `analysis` supplies the blocks' tables when it
// covers the statement.
Status check_nested_blocks(const QuorvelRewriter& rewriter, const sql_syntax::AstStatement& statement,
                           const sql::StatementAnalysis* analysis, bool exempt_semijoins);

}  // namespace quorvel::rewriter
