#pragma once

// The one complete child enumeration: for_each_child reports every direct child node of a
// node, in source order, for every node kind, subqueries included. Structures that are not
// node families themselves (select items, joins, window specs, ORDER BY items, function
// arguments, CTEs, assignments, MERGE clauses ...) are looked through: the expressions,
// queries, bodies, blocks, table sources and FROM entries they hold are reported as children
// of the node that owns them. Code that must reach everything (finding every subquery and
// table, enforcing every scope) builds on this and never on a hand-written list of kinds.
// Walks that run on every query take the same enumeration as a template instead
// (visit_children.h): the scope walk (select_scopes.h) and the declared partial walks over
// expressions (expr_walk.h), whose sets of entered kinds are data.

#include <variant>

#include "absl/functional/function_ref.h"
#include "sql-syntax/ast.h"

namespace sql_syntax {

using AstNodeRef = std::variant<AstStatement*, AstQuery*, AstQueryBody*, AstSelectBlock*, AstFromEntry*,
                                AstTableSource*, AstExpr*>;
using AstConstNodeRef = std::variant<const AstStatement*, const AstQuery*, const AstQueryBody*,
                                     const AstSelectBlock*, const AstFromEntry*, const AstTableSource*,
                                     const AstExpr*>;

void for_each_child(AstNodeRef node, absl::FunctionRef<void(AstNodeRef)> visit);
void for_each_child(AstConstNodeRef node, absl::FunctionRef<void(AstConstNodeRef)> visit);

// Visits `node` and every node below it in pre-order (a node before its children, children in
// source order), keeping the pending nodes on an explicit stack, so trees of any depth (a
// chain of 100,000 ANDs, say) are walked on a small stack. Returning false from `visit` skips
// that node's children. The mutable form enumerates a node's children after `visit` returns,
// so `visit` may replace the node in place and the walk continues into the replacement.
void for_each_descendant(AstNodeRef node, absl::FunctionRef<bool(AstNodeRef)> visit);
void for_each_descendant(AstConstNodeRef node, absl::FunctionRef<bool(AstConstNodeRef)> visit);

}  // namespace sql_syntax
