#pragma once

// Splitting composed aggregates into distributive parts: an average becomes a sum divided by a
// count, which partial aggregates can combine exactly. The split must keep the value: the
// call's DISTINCT marker and FILTER condition go onto both new calls, and the sum is widened
// first so that no dialect's "/" truncates the quotient.

#include "quorvel-core/sql/dialect.h"
#include "sql-syntax/ast.h"
#include "sql-syntax/expr_walk.h"

namespace quorvel::policy {

// Whether the call's printed name is exactly avg or mean (ASCII case-insensitive); a quoted or
// schema-qualified name is not.
bool is_average_call(const sql_syntax::AstFunctionCall& call);

// Whether an average call can be rewritten as sum over count without changing its value: a
// plain argument list of at most one argument, with no window clause, no ORDER BY or WITHIN
// GROUP inside, no parametric form and no null treatment. DISTINCT and FILTER are carried over.
bool average_splits_exactly(const sql_syntax::AstFunctionCall& call);

// sum(a) / count(a) for an average call, a being its first argument (NULL when it has none or
// it is a wildcard), with the call's DISTINCT / ALL marker and FILTER condition on both new
// calls: sum(a) * 1.0 / count(a) in every dialect (the dialect a policy is compiled under is not
// the one it is always enforced under). A call that does not split exactly comes back unchanged.
sql_syntax::AstExpr avg_as_sum_over_count(sql_syntax::AstFunctionCall call, sql::SqlDialect dialect);

// What decompose_composed_aggregates_recursive enters: binary and unary operators,
// parentheses, CASE parts and the expression arguments of calls other than averages.
inline constexpr sql_syntax::ExprWalk kAverageSplitWalk{
    {sql_syntax::AstExprKind::BinaryOp, sql_syntax::AstExprKind::UnaryOp, sql_syntax::AstExprKind::Nested,
     sql_syntax::AstExprKind::Case, sql_syntax::AstExprKind::FunctionCall}};

// Replaces every average call (see is_average_call) reached through the kinds of
// kAverageSplitWalk by its sum over count.
// The argument of a replaced call is not rewritten further; FILTER and window clauses of other
// calls are not entered. Never fails; long operator chains are walked without recursion.
sql_syntax::AstExpr decompose_composed_aggregates_recursive(sql_syntax::AstExpr expr, sql::SqlDialect dialect);

}  // namespace quorvel::policy
