#pragma once

// Syntax-tree node counts for the rewrite statistics. They measure how much of a statement the
// analysis and the rewrite look at; they are figures, not an enumeration of the tree, so join
// conditions, GROUP BY, ORDER BY, LIMIT and SET values are not counted. Every count is at
// least 1.

#include <cstdint>

#include "sql-syntax/ast.h"

namespace quorvel::sql {

uint64_t count_statement(const sql_syntax::AstStatement& statement);
uint64_t count_query(const sql_syntax::AstQuery& query);
uint64_t count_set_expr(const sql_syntax::AstQueryBody& body);
uint64_t count_select(const sql_syntax::AstSelectBlock& select);
uint64_t count_expr(const sql_syntax::AstExpr& expr);

}  // namespace quorvel::sql
