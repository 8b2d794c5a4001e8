#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "quorvel-core/diagnostics/parse_error.h"
#include "quorvel-core/sql/dialect.h"
#include "sql-syntax/ast.h"
#include "sql-syntax/expected.h"
#include "sql-syntax/parser.h"

namespace quorvel::sql {

using sql_syntax::Expected;

using diagnostics::ParseError;

// Exactly one statement of any kind, parsed with the dialect's grammar.
Expected<sql_syntax::AstStatement, ParseError> parse_query_with_dialect(std::string_view sql, SqlDialect dialect);
// The same, also filling `outline` with the outline of the statement's parse
// (sql_syntax::StatementOutline), which stays right while the statement is moved but not
// changed.
Expected<sql_syntax::AstStatement, ParseError> parse_query_with_dialect(std::string_view sql, SqlDialect dialect,
                                                                         sql_syntax::StatementOutline& outline);
// The same with the DuckDB grammar.
Expected<sql_syntax::AstStatement, ParseError> parse_query(std::string_view sql);

// The debug form of a text: a double-quoted string with backslash escapes.
std::string debug_quoted(std::string_view text);

}  // namespace quorvel::sql
