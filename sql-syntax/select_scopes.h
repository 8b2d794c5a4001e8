#pragma once

// The SELECT scopes of a statement, in the one order that numbers them. Every SELECT block is a
// scope, wherever it stands: in FROM, in any clause, inside any expression, in the values and
// conditions of data-changing statements. Statement analysis numbers scopes with this walk, so
// whatever else needs "scope n" (enforcement, its checks) reads the same numbering. It is
// built on the complete child enumeration (visit.h) and knows nothing but the tree.
//
// Order: an UPDATE's own scope (its target and FROM list) comes first; a MERGE's source
// subquery comes before the rest of the statement; then every scope of the statement in written
// order. Within a query: its CTEs (each fully), its body, then subqueries of its ORDER BY, LIMIT,
// OFFSET and FETCH; a set operation's left side, then its right side; a SELECT block itself,
// then the scopes of its FROM sources (derived tables, also inside parenthesised joins, and
// subqueries in source arguments) in FROM order, then subqueries of WHERE, HAVING and the
// projection, then of JOIN conditions in FROM order, GROUP BY, QUALIFY and the block's remaining
// clauses (named windows among them). Within one clause subqueries are numbered in pre-order
// wherever they stand in its expressions.

#include <cstdint>

#include "absl/functional/function_ref.h"
#include "sql-syntax/ast.h"
#include "sql-syntax/parser.h"

namespace sql_syntax {

// One scope: a SELECT block, or the scope an UPDATE statement opens over its target and FROM
// list (then `select` is null and `update` is set). `id` is its number in the order above.
struct SelectScope {
  const AstSelectBlock* select = nullptr;
  const AstUpdate* update = nullptr;
  uint32_t id = 0;
};
struct MutableSelectScope {
  AstSelectBlock* select = nullptr;
  AstUpdate* update = nullptr;
  uint32_t id = 0;
};

// Calls `visit` for every scope of the statement, numbered from 0. The mutable form visits a
// block before it looks into it, so a visit may change the block; the walk then reads what the
// visit left (scopes it adds are numbered too).
void for_each_select_scope(const AstStatement& statement, absl::FunctionRef<void(const SelectScope&)> visit);
void for_each_select_scope(AstStatement& statement, absl::FunctionRef<void(const MutableSelectScope&)> visit);

// The same for a part of a statement, numbered from `first_id`; each returns the next free id.
// The same walk, also reporting every `TABLE name` query body where it stands (in CTEs, set
// operations, derived tables, subqueries, INSERT and MERGE sources). Such a body reads a table
// with no SELECT block around it, so no scope covers what it reads.
void for_each_select_scope(const AstStatement& statement, absl::FunctionRef<void(const SelectScope&)> visit,
                           absl::FunctionRef<void(const AstTableRef&)> table_body);
uint32_t for_each_select_scope(const AstQuery& query, uint32_t first_id,
                               absl::FunctionRef<void(const SelectScope&)> visit);
uint32_t for_each_select_scope(const AstQueryBody& body, uint32_t first_id,
                               absl::FunctionRef<void(const SelectScope&)> visit);
uint32_t for_each_select_scope(const AstExpr& expr, uint32_t first_id,
                               absl::FunctionRef<void(const SelectScope&)> visit);

// Every SELECT block of a statement and every `TABLE name` query body, each once, found from
// the outline its parse left (parser.h) without walking a single expression: for a caller that
// only asks which tables the blocks name, at the cost of a look at each query's body. The order
// is not the scope order. False when the outline does not account for every query of the tree;
// what was visited is then incomplete and the caller walks the tree instead. The outline must
// be that of this very tree, unchanged since the parse.
bool for_each_select_block_outlined(const AstStatement& statement, const StatementOutline& outline,
                                    absl::FunctionRef<void(const AstSelectBlock&)> block,
                                    absl::FunctionRef<void(const AstTableRef&)> table_body);

// Calls `visit` for every table source an entry reads directly, in written order: the entry's
// own source and those of its joins, and where one is a join in parentheses, that join's
// sources in its place, however deep (parenthesised joins are the only sources looked into).
// Pending entries are kept on a stack of the walk's own, so no nesting exhausts the call stack.
void for_each_direct_source(const AstFromEntry& entry, absl::FunctionRef<void(const AstTableSource&)> visit);

}  // namespace sql_syntax
