#pragma once

// Parse, print and round-trip helpers shared by the test programs: one place that turns SQL
// text into trees and trees back into text, so each test states only its cases. Results are
// texts (or "ERROR: ..." texts) so EXPECT_EQ shows the difference when a case fails.

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "sql-syntax/ast.h"
#include "sql-syntax/expected.h"
#include "sql-syntax/grammar.h"
#include "sql-syntax/parser.h"

namespace tessaline::testing {

using sql_syntax::Grammar;

// Exactly one statement, or the error text: the parser's ("sql parser error: ...") or
// "statement count N".
sql_syntax::Expected<sql_syntax::AstStatement, std::string> parse_one(std::string_view sql,
                                                                       Grammar grammar = Grammar::DuckDb);

// The expression of "SELECT <expr>" (its first select item), or an error text.
sql_syntax::Expected<sql_syntax::AstExpr, std::string> parse_expr(std::string_view expr,
                                                                  Grammar grammar = Grammar::DuckDb);

// The same for a test that needs the tree: a parse failure fails the test (and gives an empty
// tree), so the test goes on to report its other cases.
sql_syntax::AstStatement statement_or_fail(std::string_view sql, Grammar grammar = Grammar::DuckDb);
sql_syntax::AstExpr expr_or_fail(std::string_view expr, Grammar grammar = Grammar::DuckDb);

// Every statement of the text printed, joined by `separator`, or "ERROR: <error text>".
std::string reprint(std::string_view sql, Grammar grammar = Grammar::DuckDb, std::string_view separator = "; ");
// The expression of "SELECT <expr>" printed, or "ERROR: <error text>".
std::string reprint_expr(std::string_view expr, Grammar grammar = Grammar::DuckDb);
// reprint, checked to be stable: the printed text when reading and printing it again gives the
// same text, else "UNSTABLE: <first print> => <second print>" (or "ERROR: ..."). One EXPECT_EQ
// on it holds both the canonical text and its round trip.
std::string round_trip(std::string_view sql, Grammar grammar = Grammar::DuckDb);

// The error of a failing parse, or nothing when the text parses.
std::optional<sql_syntax::SyntaxError> parse_failure(std::string_view sql, Grammar grammar = Grammar::DuckDb);

// The display text of the error of a failing parse, or "OK".
std::string parse_error(std::string_view sql, Grammar grammar = Grammar::DuckDb);

// Expected errors, as the parser reports them. `offset` is the byte offset of the position
// that line and column name.
sql_syntax::SyntaxError unexpected_token(uint32_t offset, uint32_t line, uint32_t column, std::string expected,
                                         std::string found);
sql_syntax::SyntaxError tokenizer_error(uint32_t offset, uint32_t line, uint32_t column, std::string description);
// The same on the first line of ASCII text, where the offset is the column less one.
sql_syntax::SyntaxError unexpected_token_at(uint32_t column, std::string expected, std::string found);

}  // namespace tessaline::testing

namespace sql_syntax {

// How GoogleTest shows an error in a failed comparison: every field.
void PrintTo(const SyntaxError& error, std::ostream* os);

}  // namespace sql_syntax
