#pragma once

// What the partial-push strategy reads off the caller's SELECT block to build its separate
// policy-evaluation query and join it back: whether the block aggregates, the output names of
// its GROUP BY keys (the join columns of the two queries), and the block's policies enforced in
// its HAVING clause.

#include <vector>

#include "quorvel-core/rewriter/policy_ids.h"
#include "quorvel-core/rewriter/result.h"
#include "quorvel-core/rewriter/rewriter.h"
#include "quorvel-core/sql/aggregate_registry.h"
#include "quorvel-core/sql/query_analysis.h"
#include "sql-syntax/ast.h"

namespace quorvel::rewriter {

// One GROUP BY key as both queries expose it.
struct GroupByJoinSpec {
  // The column name, as the identifier the user wrote (quote style kept), or the plain alias
  // ensure_projection_aliases gives an unnamed computed item.
  sql_syntax::AstIdent name;
  // The projected expression that produces the key.
  sql_syntax::AstExpr expr;
};

// Whether the block aggregates (the shared test of block aggregation).
inline bool select_is_aggregation(const sql_syntax::AstSelectBlock& block, const sql::AggregateRegistry& registry) {
  return sql::select_is_aggregate(block, registry);
}

// One spec per GROUP BY expression, in GROUP BY order; none for GROUP BY ALL or no GROUP BY. A
// key is matched to the first item that prints exactly like it (named by its output name, or by
// the alias an unnamed computed item gets), else, for a plain column key only, to the first
// item whose output name or (last) column part equals it ignoring ASCII case (named as the key
// is written). An unmatched key, or two keys whose names are equal ignoring ASCII case (the
// join would compare one column twice and miss the other), fails with "partial-push requires
// GROUP BY expressions to be projected in SELECT with stable output names".
Result<std::vector<GroupByJoinSpec>> group_by_join_specs(const sql_syntax::AstSelectBlock& block);

// Plans the block's own policies as for an aggregating scope (default context, no sink, no
// statistics or diagnostics recorded, `handled` skipped as enforced by the IN/EXISTS joins) and
// ANDs their filters into its HAVING. A relation-UDF policy would wrap the whole query, which
// the split query cannot carry: it fails with "relation UDF resolution is not supported with
// partial-push rewrites yet". On an error the block may hold part of the changes.
Status apply_policy_having(const QuorvelRewriter& rewriter, sql_syntax::AstSelectBlock& block,
                           const PolicyIdSet& handled);

}  // namespace quorvel::rewriter
