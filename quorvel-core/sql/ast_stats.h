#pragma once

// Syntax-tree node counts for the rewrite statistics. They measure how much of a statement the
// analysis and the rewrite look at; they are figures, not an enumeration of the tree, so join
// conditions, GROUP BY, ORDER BY, LIMIT and SET values are not counted. Every count is at
// least 1.

#include <cstdint>

#include "sql-syntax/ast.h"
#include "sql-syntax/expr_walk.h"

namespace quorvel::sql {

// The expression kinds whose parts are counted: IS [NOT] NULL / TRUE / FALSE / UNKNOWN, unary
// and binary operators, parentheses, CAST, the timestamp of AT TIME ZONE, BETWEEN, IN lists,
// CASE, and calls (expression arguments and FILTER). A subquery counts its query instead.
inline constexpr sql_syntax::ExprWalk kNodeCountWalk{
    {sql_syntax::AstExprKind::IsNull, sql_syntax::AstExprKind::IsBool, sql_syntax::AstExprKind::UnaryOp,
     sql_syntax::AstExprKind::Nested, sql_syntax::AstExprKind::Cast, sql_syntax::AstExprKind::AtTimeZone,
     sql_syntax::AstExprKind::Between, sql_syntax::AstExprKind::InList, sql_syntax::AstExprKind::Case,
     sql_syntax::AstExprKind::FunctionCall, sql_syntax::AstExprKind::BinaryOp},
    {sql_syntax::ChildSlot::Part, sql_syntax::ChildSlot::InListItem, sql_syntax::ChildSlot::UnknownTestOperand,
     sql_syntax::ChildSlot::CallArgument, sql_syntax::ChildSlot::CallFilter}};

uint64_t count_statement(const sql_syntax::AstStatement& statement);
uint64_t count_query(const sql_syntax::AstQuery& query);
uint64_t count_set_expr(const sql_syntax::AstQueryBody& body);
uint64_t count_select(const sql_syntax::AstSelectBlock& select);
uint64_t count_expr(const sql_syntax::AstExpr& expr);

}  // namespace quorvel::sql
