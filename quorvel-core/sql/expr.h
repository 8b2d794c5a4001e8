#pragma once

// Expression fragments (policy constraints, projection items) arrive as text holding one SQL
// expression. They are read as the projection of "SELECT " + text with a dialect's grammar and
// the first projection item's expression is kept; its alias and everything after it (further
// items, FROM, WHERE, ...) are ignored. Policy constraints are written in the policy notation,
// whose expressions are DuckDB SQL whatever database runs the rewritten statement, so that one
// policy text means one tree everywhere: they are read with constraint_dialect().

#include <string>
#include <string_view>

#include "quorvel-core/diagnostics/errors.h"
#include "quorvel-core/sql/dialect_context.h"
#include "sql-syntax/ast.h"
#include "sql-syntax/expected.h"

namespace quorvel::sql {

// The parse of every constraint or fragment. Fails with a Parse error when the text does not
// parse into exactly one statement, and with Unsupported ("constraint expression", "empty
// constraint expression", "constraint projection {item}") for a statement that is no plain
// SELECT, has no projection item, or starts with a wildcard.
sql_syntax::Expected<sql_syntax::AstExpr, diagnostics::RewriteError> parse_projection_expr(
    std::string_view text, const DialectContext& dialect);

// The dialect policy constraints are read in (DuckDB's, see above).
inline const DialectContext& constraint_dialect() { return DialectContext::duckdb(); }

// The parse used when a policy expression is validated or analysed. Unlike
// parse_projection_expr it takes the last of several statements without complaint, and a
// parser failure is Unsupported ("policy expression: {parser text}"); the other messages read
// "policy expression", "empty policy expression" and "policy projection {item}".
sql_syntax::Expected<sql_syntax::AstExpr, diagnostics::RewriteError> parse_policy_expr_duckdb(std::string_view text);

// Parses a constraint text unchanged as one expression; the error is the display text of the
// parse error.
sql_syntax::Expected<sql_syntax::AstExpr, std::string> parse_constraint_expr(std::string_view text);

}  // namespace quorvel::sql
