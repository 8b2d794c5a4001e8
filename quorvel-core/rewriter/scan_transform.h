#pragma once

// The single-row form of a constraint: every aggregate replaced by what it yields over one
// row, so that a constraint can filter rows where no aggregate may stand (a table scan, the
// WHERE of a block that does not aggregate). Over one row a count is 1 when its arguments are
// not NULL and 0 otherwise, an aggregate with FILTER yields its empty-input value when the
// filter fails, and the distributive aggregates (sum, min, max, ...) are their argument.
// Calls without an exact single-row form stay as they are; callers test for what is left.

#include "quorvel-core/sql/aggregate_registry.h"
#include "quorvel-core/policy_store/policy_store.h"
#include "quorvel-core/rewriter/result.h"
#include "sql-syntax/ast.h"

namespace quorvel::rewriter {

// The single-row form of a whole constraint. At the top only, count(DISTINCT x) = 1 (no
// FILTER) becomes x IS NOT NULL. The result type admits an error; none is produced.
Result<sql_syntax::AstExpr> transform_scan_aggregates(sql_syntax::AstExpr expr,
                                                      const sql::AggregateRegistry& registry);

// Replaces every aggregate call reached through operators, parentheses, CASE, the IS tests,
// BETWEEN, IN lists, LIKE, CAST, AT TIME ZONE, COLLATE, EXTRACT, subscripts and array, struct
// and tuple literals by its single-row form. Subqueries and EXISTS are not entered, nor the
// arguments of ordinary scalar functions; a sum over count quotient is kept whole.
sql_syntax::AstExpr transform_scan_aggregates_recursive(sql_syntax::AstExpr expr,
                                                        const sql::AggregateRegistry& registry);

// The single-row form of one call; the call itself when it has none.
sql_syntax::AstExpr transform_scan_aggregate_function(sql_syntax::AstFunctionCall call,
                                                      const sql::AggregateRegistry& registry);

// Whether left / right is the quotient an average splits into: sum(a) (or sum(a) * 1.0) over
// count(a), the first arguments printing alike.
bool is_sum_count_quotient(const sql_syntax::AstExpr& left, const sql_syntax::AstExpr& right);

// Stores the scan-ready form of a registered policy once, with the registering rewriter's
// registry: only for an active, compiled, all-distributive policy with at least one aggregate
// that is no cardinality-one check and whose single-row form holds no aggregate.
void finalize_policy_scan_ready(policy_store::PolicyStore& store, policy_store::PolicyId id,
                                const sql::AggregateRegistry& registry);

}  // namespace quorvel::rewriter
