#pragma once

// Test support for the parser tests: a compact structural dump of trees (S-expressions), so
// table-driven tests can state the expected tree shape in one line without the printer. Parsing
// itself goes through the shared helpers of testing/sql_text.h.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "sql-syntax/ast.h"
#include "sql-syntax/parser.h"
#include "testing/sql_text.h"

namespace sql_syntax::testing {

std::string sexpr(const AstExpr& e);
std::string sexpr(const AstQuery& q);
std::string sexpr(const AstQueryBody& b);
std::string sexpr(const AstTableSource& s);
std::string sexpr(const AstFromEntry& e);
std::string sexpr(const AstStatement& s);

// Parses "SELECT <expr>" and returns the first projection item's expression dump, or
// "ERROR: <text>".
std::string expr_shape(std::string_view expr, Grammar grammar = Grammar::DuckDb);
// Parses one statement and returns its dump, or "ERROR: <text>".
std::string statement_shape(std::string_view sql, Grammar grammar = Grammar::DuckDb);

// Parsing, printing and expected errors, shared with the other test programs.
using tessaline::testing::parse_error;
using tessaline::testing::parse_failure;
using tessaline::testing::parse_one;
using tessaline::testing::reprint;
using tessaline::testing::round_trip;
using tessaline::testing::tokenizer_error;
using tessaline::testing::unexpected_token;
using tessaline::testing::unexpected_token_at;

inline constexpr Grammar kAllGrammars[] = {Grammar::Generic, Grammar::PostgreSql, Grammar::DuckDb,
                                           Grammar::Sqlite, Grammar::ClickHouse};

}  // namespace sql_syntax::testing
