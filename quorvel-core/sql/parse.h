#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "quorvel-core/sql/dialect.h"
#include "sql-syntax/ast.h"
#include "sql-syntax/expected.h"
#include "sql-syntax/parser.h"

namespace quorvel::sql {

using sql_syntax::Expected;

// Why SQL text did not become exactly one statement (variants in this order).
struct ParseError {
  struct Sql {
    sql_syntax::SyntaxError error;
    bool operator==(const Sql&) const = default;
  };
  struct ExpectedSingleStatement {
    bool operator==(const ExpectedSingleStatement&) const = default;
  };
  struct Unsupported {
    std::string text;
    bool operator==(const Unsupported&) const = default;
  };
  std::variant<Sql, ExpectedSingleStatement, Unsupported> value;

  static ParseError sql(sql_syntax::SyntaxError e) { return ParseError{Sql{std::move(e)}}; }
  static ParseError expected_single_statement() { return ParseError{ExpectedSingleStatement{}}; }
  static ParseError unsupported(std::string text) { return ParseError{Unsupported{std::move(text)}}; }

  // "SQL parse error: {}", "expected exactly one SQL statement", "unsupported query form: {}"
  std::string to_string() const;
  // Sql(...), ExpectedSingleStatement, Unsupported("...")
  std::string debug() const;
  bool operator==(const ParseError&) const = default;
};

// Exactly one statement of any kind, parsed with the dialect's grammar.
Expected<sql_syntax::AstStatement, ParseError> parse_query_with_dialect(std::string_view sql, SqlDialect dialect);
// The same with the DuckDB grammar.
Expected<sql_syntax::AstStatement, ParseError> parse_query(std::string_view sql);

// The debug form of a text: a double-quoted string with backslash escapes.
std::string debug_quoted(std::string_view text);

}  // namespace quorvel::sql
