#pragma once

// Policies whose failing rows go through a function the database provides: the tuple wrapper
// (a per-row function, or quorvel_kill to abort the statement) around one SELECT block, and
// the relation wrapper (one function deciding about the whole result) around one query.

#include <string_view>
#include <vector>

#include "quorvel-core/rewriter/result.h"
#include "quorvel-core/sql/aggregate_registry.h"
#include "sql-syntax/ast.h"

namespace quorvel::rewriter {

// The fixed names the wrappers write into the SQL.
inline constexpr std::string_view kPolicyPassColumn = "__quorvel_policy_pass";
inline constexpr std::string_view kResolvedRowColumn = "__quorvel_resolved_row";
inline constexpr std::string_view kTupleResolutionAlias = "__quorvel_tuple_resolution";
inline constexpr std::string_view kKillAlias = "__quorvel_kill";
inline constexpr std::string_view kKillFunction = "quorvel_kill";
inline constexpr std::string_view kRelationInputCte = "__quorvel_relation_input";
inline constexpr std::string_view kRelationViolationColumn = "__quorvel_relation_violation";
inline constexpr std::string_view kRelationAggCte = "__quorvel_relation_agg";
inline constexpr std::string_view kBatchViolationColumn = "__quorvel_batch_violation";

// Replaces `block` by SELECT * FROM (WITH t1 AS (block + predicate AS __quorvel_policy_pass)
// ...) AS alias: passing rows come back unchanged, failing rows go through `function` (NULL
// drops the row). The name quorvel_kill, byte for byte, builds the KILL form instead, where a
// failing row or one whose predicate is NULL aborts the statement. The block's columns are
// carried by name, so a block with a wildcard item or two columns under one name (ASCII
// case-insensitively, or the pass column's name) is refused; plain DISTINCT moves to the
// wrapper's result so the pass column does not split its rows.
Result<sql_syntax::AstSelectBlock> wrap_select_with_tuple_resolution(sql_syntax::AstSelectBlock block,
                                                                      sql_syntax::AstExpr predicate,
                                                                      std::string_view function);
// The same, replacing `block` where it stands, so that neither the block nor its wrapper is
// moved through a parameter and a result. On a refusal the block may have gained output aliases.
Status wrap_select_with_tuple_resolution_in_place(sql_syntax::AstSelectBlock& block, sql_syntax::AstExpr&& predicate,
                                                 std::string_view function);

// Replaces `query` by one that keeps its whole result only when `function`, given whether any
// row violates (bool_or of `violation`), returns true. The query's own WITH list, ORDER BY,
// LIMIT, OFFSET and FETCH are kept around the wrapped body; an ORDER BY item that is not an
// output column is computed in the wrapped block as a hidden __quorvel_sort_<i> column.
Result<sql_syntax::AstQuery> wrap_query_with_relation_resolution(sql_syntax::AstQuery query,
                                                                  sql_syntax::AstExpr violation,
                                                                  std::string_view function,
                                                                  const sql::AggregateRegistry& registry);

// NOT coalesce(p1 OR (p2) OR ..., false): true for a row that fails one of the pass
// predicates, or whose predicates cannot be evaluated. An empty list gives false.
sql_syntax::AstExpr combine_violation_exprs(std::vector<sql_syntax::AstExpr> predicates);

// A query whose body is a tuple wrapper can no longer order by the wrapped block's tables:
// each ORDER BY item becomes a reference to the output column it means (a literal position and
// an expression over output names stay). An item that needs the block's own rows is refused.
// Any other query is left as it is.
Status remap_order_by_for_tuple_resolution(sql_syntax::AstQuery& query, const sql::AggregateRegistry& registry);

}  // namespace quorvel::rewriter
