#pragma once

// The subqueries of an expression: the queries a walk down the expression meets before it
// would enter one of them.

#include "absl/functional/function_ref.h"
#include "sql-syntax/ast.h"

namespace sql_syntax {

// Calls `visit` for every query below `expr` that no other query below `expr` holds, in
// pre-order: the queries for_each_descendant (visit.h) reaches from `expr` when its visit
// declines to enter each query it meets. Built on the same child enumeration, but without a
// type-erased call per node, for the rewrite that looks for the subqueries of every
// expression of every block. `visit` must not change the tree above the query it is given.
void for_each_subquery(AstExpr& expr, absl::FunctionRef<void(AstQuery&)> visit);

}  // namespace sql_syntax
