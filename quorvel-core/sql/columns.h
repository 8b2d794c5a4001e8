#pragma once

// Column references inside expressions: stripping a table's qualifier and collecting the
// qualified references. The two walks enter different sets of expression kinds on purpose;
// each set is part of its operation's contract.

#include <string_view>
#include <vector>

#include "quorvel-core/names/identifiers.h"
#include "sql-syntax/ast.h"
#include "sql-syntax/expr_walk.h"

namespace quorvel::sql {

// What unqualify_table_refs enters: parentheses, calls (expression arguments and FILTER),
// CASE, IS [NOT] NULL, IS [NOT] TRUE / FALSE (not UNKNOWN), two- and one-operand operations.
inline constexpr sql_syntax::ExprWalk kUnqualifyWalk{
    {sql_syntax::AstExprKind::Nested, sql_syntax::AstExprKind::FunctionCall, sql_syntax::AstExprKind::Case,
     sql_syntax::AstExprKind::IsNull, sql_syntax::AstExprKind::IsBool, sql_syntax::AstExprKind::BinaryOp,
     sql_syntax::AstExprKind::UnaryOp},
    {sql_syntax::ChildSlot::Part, sql_syntax::ChildSlot::CallArgument, sql_syntax::ChildSlot::CallFilter}};

// What visit_expr enters: IS [NOT] NULL, the tested side of IN lists and IN subqueries,
// BETWEEN, two- and one-operand operations, CAST, parentheses, calls (expression arguments and
// FILTER), CASE, subscripts, struct, map and array literals.
inline constexpr sql_syntax::ExprWalk kQualifiedColumnWalk{
    {sql_syntax::AstExprKind::IsNull, sql_syntax::AstExprKind::InList, sql_syntax::AstExprKind::InSubquery,
     sql_syntax::AstExprKind::Between, sql_syntax::AstExprKind::BinaryOp, sql_syntax::AstExprKind::UnaryOp,
     sql_syntax::AstExprKind::Cast, sql_syntax::AstExprKind::Nested, sql_syntax::AstExprKind::FunctionCall,
     sql_syntax::AstExprKind::Case, sql_syntax::AstExprKind::Subscript, sql_syntax::AstExprKind::StructLiteral,
     sql_syntax::AstExprKind::MapLiteral, sql_syntax::AstExprKind::ArrayLiteral},
    {sql_syntax::ChildSlot::Part, sql_syntax::ChildSlot::CallArgument, sql_syntax::ChildSlot::CallFilter}};

// Rewrites every compound column reference whose first part equals `table` (ASCII
// case-insensitively, the text as passed) into a plain identifier of its last part, through
// the kinds of kUnqualifyWalk. Every other kind (IN, BETWEEN, LIKE, CAST, subqueries, ...) is
// kept as it is, qualifiers included.
sql_syntax::AstExpr unqualify_table_refs(sql_syntax::AstExpr expr, std::string_view table);

// Appends, in pre-order, every compound column reference (two or more parts) reachable through
// the kinds of kQualifiedColumnWalk. Plain identifiers are not recorded; `out` is never cleared.
void visit_expr(const sql_syntax::AstExpr& expr, std::vector<names::QualifiedColumn>& out);

// Whether some qualified column reference anywhere below `expr` (inside subqueries, lambdas,
// LIKE and every other kind too) has `qualifier` as its qualifier, compared by normalised key
// as the output-column replacement compares it. A tree for which this is false needs no such
// replacement; the answer may be true for references the replacement does not reach.
bool expr_names_qualifier(const sql_syntax::AstExpr& expr, std::string_view qualifier);

}  // namespace quorvel::sql
