#pragma once

// Why SQL text did not become one statement. An error value carries it, so it sits with the
// other error payloads; the parser entry points are in sql/parse.h.

#include <string>
#include <utility>
#include <variant>

#include "sql-syntax/parser.h"

namespace quorvel::diagnostics {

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

}  // namespace quorvel::diagnostics
