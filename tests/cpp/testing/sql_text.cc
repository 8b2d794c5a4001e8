/*
 * Turns SQL text into trees and trees back into text for tests, giving failures as text so one
 * EXPECT_EQ shows them. parse_one checks the statement count, and parse_expr builds on it by
 * wrapping the text in "SELECT " and taking the first item. statement_or_fail, expr_or_fail and
 * reprint_expr sit on those two, while round_trip reprints reprint's own output to check
 * stability. The last helpers build expected SyntaxError values and let GoogleTest print them.
 */
#include "testing/sql_text.h"

#include <utility>

#include <gtest/gtest.h>

#include "sql-syntax/printer.h"

namespace tessaline::testing {

using sql_syntax::AstExpr;
using sql_syntax::AstStatement;
using sql_syntax::Expected;
using sql_syntax::SyntaxError;

Expected<AstStatement, std::string> parse_one(std::string_view sql, Grammar grammar) {
  using Result = Expected<AstStatement, std::string>;
  auto parsed = sql_syntax::parse_statements(sql, grammar);
  if (!parsed) return Result::failure(parsed.error().text());
  // For example, "SELECT 1; SELECT 2" fails with "statement count 2".
  if (parsed->size() != 1) return Result::failure("statement count " + std::to_string(parsed->size()));
  return Result(std::move(parsed->front()));
}

Expected<AstExpr, std::string> parse_expr(std::string_view expr, Grammar grammar) {
  using Result = Expected<AstExpr, std::string>;
  auto parsed = parse_one("SELECT " + std::string(expr), grammar);
  if (!parsed) return Result::failure(std::move(parsed).error());
  auto* query = parsed->as<sql_syntax::AstQuery>();
  if (!query) return Result::failure("not a query");
  auto* block = query->body->as<sql_syntax::AstSelectBlock>();
  if (!block) return Result::failure("not a select block");
  if (block->projection.empty()) return Result::failure("no select item");
  sql_syntax::AstSelectListItem& item = block->projection.front();
  // A wildcard item, such as *, carries no expression to return, so any kind other than these two
  // fails.
  if (item.kind != sql_syntax::AstSelectItemKind::UnnamedExpr &&
      item.kind != sql_syntax::AstSelectItemKind::ExprWithAlias) {
    return Result::failure("wildcard");
  }
  return Result(std::move(item.expr));
}

std::string reprint(std::string_view sql, Grammar grammar, std::string_view separator) {
  auto parsed = sql_syntax::parse_statements(sql, grammar);
  if (!parsed) return "ERROR: " + parsed.error().text();
  std::string out;
  for (size_t i = 0; i < parsed->size(); ++i) {
    // The separator goes only between statements, never before the first or after the last.
    if (i > 0) out += separator;
    sql_syntax::print((*parsed)[i], out);
  }
  return out;
}

AstStatement statement_or_fail(std::string_view sql, Grammar grammar) {
  auto parsed = parse_one(sql, grammar);
  if (!parsed) {
    // ADD_FAILURE is non-fatal, so the caller keeps running with an empty tree.
    ADD_FAILURE() << "does not parse: " << sql << ": " << parsed.error();
    return AstStatement();
  }
  return std::move(parsed).value();
}

AstExpr expr_or_fail(std::string_view expr, Grammar grammar) {
  auto parsed = parse_expr(expr, grammar);
  if (!parsed) {
    ADD_FAILURE() << "does not parse: " << expr << ": " << parsed.error();
    return AstExpr();
  }
  return std::move(parsed).value();
}

std::string reprint_expr(std::string_view expr, Grammar grammar) {
  auto parsed = parse_expr(expr, grammar);
  if (!parsed) return "ERROR: " + parsed.error();
  return sql_syntax::to_sql(*parsed);
}

std::string round_trip(std::string_view sql, Grammar grammar) {
  std::string first = reprint(sql, grammar);
  // rfind at position 0 is a prefix test. An error text is returned as it is and never parsed
  // again.
  if (first.rfind("ERROR: ", 0) == 0) return first;
  std::string second = reprint(first, grammar);
  // If printing the printed text changes it, both forms are returned so the difference shows in
  // the failure.
  if (second != first) return "UNSTABLE: " + first + " => " + second;
  return first;
}

std::optional<SyntaxError> parse_failure(std::string_view sql, Grammar grammar) {
  auto parsed = sql_syntax::parse_statements(sql, grammar);
  if (parsed) return std::nullopt;
  return std::move(parsed).error();
}

std::string parse_error(std::string_view sql, Grammar grammar) {
  const auto error = parse_failure(sql, grammar);
  return error ? error->text() : "OK";
}

SyntaxError unexpected_token(uint32_t offset, uint32_t line, uint32_t column, std::string expected,
                             std::string found) {
  // Only the Parser kind is set at construction; the description is left at its default.
  SyntaxError e{SyntaxError::Kind::Parser};
  e.offset = offset;
  e.line = line;
  e.column = column;
  e.expected = std::move(expected);
  e.found = std::move(found);
  return e;
}

SyntaxError tokenizer_error(uint32_t offset, uint32_t line, uint32_t column, std::string description) {
  SyntaxError e{SyntaxError::Kind::Tokenizer, std::move(description)};
  e.offset = offset;
  e.line = line;
  e.column = column;
  return e;
}

SyntaxError unexpected_token_at(uint32_t column, std::string expected, std::string found) {
  return unexpected_token(column - 1, 1, column, std::move(expected), std::move(found));
}

}  // namespace tessaline::testing

namespace sql_syntax {

void PrintTo(const SyntaxError& error, std::ostream* os) {
  // Any kind other than Tokenizer or Parser is shown as RecursionLimit.
  const char* kind = error.kind == SyntaxError::Kind::Tokenizer ? "Tokenizer"
                     : error.kind == SyntaxError::Kind::Parser  ? "Parser"
                                                                : "RecursionLimit";
  *os << "{" << kind << ", description \"" << error.description << "\", offset " << error.offset << ", line "
      << error.line << ", column " << error.column << ", expected \"" << error.expected << "\", found \""
      << error.found << "\"}";
}

}  // namespace sql_syntax
