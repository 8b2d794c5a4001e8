#pragma once

// Column references inside expressions: stripping a table's qualifier and collecting the
// qualified references. The two walks enter different sets of expression kinds on purpose;
// each set is part of its operation's contract.

#include <string_view>
#include <vector>

#include "quorvel-core/names/identifiers.h"
#include "sql-syntax/ast.h"

namespace quorvel::sql {

// Rewrites every compound column reference whose first part equals `table` (ASCII
// case-insensitively, the text as passed) into a plain identifier of its last part. Entered:
// parentheses, function calls (expression arguments and FILTER), CASE, IS [NOT] NULL,
// IS [NOT] TRUE, IS [NOT] FALSE, two-operand and one-operand operations. Every other kind
// (IN, BETWEEN, LIKE, CAST, subqueries, ...) is kept as it is, qualifiers included.
sql_syntax::AstExpr unqualify_table_refs(sql_syntax::AstExpr expr, std::string_view table);

// Appends, in pre-order, every compound column reference (two or more parts) reachable through
// the kinds this walk enters: IS [NOT] NULL, the tested side of IN lists and IN subqueries,
// BETWEEN, two-operand and one-operand operations, CAST, parentheses, function calls
// (expression arguments, then FILTER), CASE, subscripts, struct, map and array literals.
// Plain identifiers are not recorded; `out` is never cleared.
void visit_expr(const sql_syntax::AstExpr& expr, std::vector<names::QualifiedColumn>& out);

}  // namespace quorvel::sql
