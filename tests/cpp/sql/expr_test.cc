/*
 * Tests the two single-expression readers: parse_projection_expr, which reads with a given
 * dialect's grammar, and parse_policy_expr_duckdb, which always reads DuckDB. Both keep only the
 * first projection item, without alias or clauses. The tests also pin how their failures are
 * worded, coded and wrapped. They differ in that the policy reader takes the last statement and
 * reports parser failures as unsupported, while the projection reader rejects several statements
 * and wraps parser failures as parse errors.
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "quorvel-core/diagnostics/errors.h"
#include "quorvel-core/sql/expr.h"
#include "quorvel-core/sql/parse.h"
#include "quorvel-core/sql/render.h"

namespace quorvel::sql {
namespace {

using diagnostics::RewriteError;
using sql_syntax::AstExpr;

// Folds success and failure into one string, so one table can expect either.
std::string parsed_text(const sql_syntax::Expected<AstExpr, RewriteError>& result) {
  return result.ok() ? render_expr(result.value()) : "error: " + result.error().to_string();
}

TEST(ParseProjectionExpr, TakesTheFirstProjectionExpression) {
  // An alias, further projection items and FROM, WHERE or GROUP BY clauses are all dropped, and
  // both readers must agree on each case.
  const std::pair<const char*, const char*> cases[] = {
      {"count(DISTINCT t.user_id) >= 3", "count(DISTINCT t.user_id) >= 3"},
      {"a AS b", "a"},
      {"a, b", "a"},
      {"count(*) FROM t", "count(*)"},
      {"sum(t.x) FROM t WHERE t.y > 1 GROUP BY t.z", "sum(t.x)"},
      {"(a OR b)", "(a OR b)"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(parsed_text(parse_projection_expr(text, constraint_dialect())), expected) << text;
    EXPECT_EQ(parsed_text(parse_policy_expr_duckdb(text)), expected) << text;
  }
}

struct ErrorCase {
  const char* text;
  const char* display;
  // Machine-readable code from kind_code(), checked alongside the display text.
  const char* kind_code;
};

TEST(ParseProjectionExpr, Errors) {
  const ErrorCase cases[] = {
      {"*", "unsupported query form: constraint projection *", "unsupported_statement"},
      {"t.*", "unsupported query form: constraint projection t.*", "unsupported_statement"},
      {"1; SELECT 2", "expected exactly one SQL statement", "parse"},
      {"1 UNION SELECT 2", "unsupported query form: constraint expression", "unsupported_statement"},
  };
  for (const auto& c : cases) {
    auto result = parse_projection_expr(c.text, constraint_dialect());
    ASSERT_FALSE(result.ok()) << c.text;
    EXPECT_EQ(result.error().to_string(), c.display) << c.text;
    EXPECT_EQ(result.error().kind_code(), c.kind_code) << c.text;
  }
  // The multi-statement failure keeps the parser's own ParseError inside the RewriteError::Parse
  // alternative.
  auto two = parse_projection_expr("1; SELECT 2", constraint_dialect());
  ASSERT_FALSE(two.ok());
  const auto* parse_error = std::get_if<RewriteError::Parse>(&two.error().value);
  ASSERT_NE(parse_error, nullptr);
  EXPECT_EQ(parse_error->error, ParseError::expected_single_statement());

  auto wildcard = parse_projection_expr("*", constraint_dialect());
  ASSERT_FALSE(wildcard.ok());
  EXPECT_EQ(wildcard.error(), RewriteError::unsupported_statement("constraint projection *"));
}

TEST(ParseProjectionExpr, ParserFailureIsAParseError) {
  // "a +" ends mid-expression, so the parser itself fails rather than the shape checks.
  auto result = parse_projection_expr("a +", constraint_dialect());
  ASSERT_FALSE(result.ok());
  // rfind at position 0 is a prefix test: the text must start with the wrapper, and the parser's
  // own message follows.
  EXPECT_EQ(result.error().to_string().rfind("SQL parse error: sql parser error: ", 0), 0u)
      << result.error().to_string();
  EXPECT_EQ(result.error().kind_code(), "dialect_parse_failure");
  const auto* parse_error = std::get_if<RewriteError::Parse>(&result.error().value);
  ASSERT_NE(parse_error, nullptr);
  EXPECT_TRUE(std::holds_alternative<ParseError::Sql>(parse_error->error.value));
}

TEST(ParsePolicyExprDuckdb, UsesTheLastStatement) {
  // "1; SELECT 2" reads as 2, where parse_projection_expr rejects the same text.
  EXPECT_EQ(parsed_text(parse_policy_expr_duckdb("1; SELECT 2")), "2");
}

TEST(ParsePolicyExprDuckdb, Errors) {
  const ErrorCase cases[] = {
      {"*", "unsupported query form: policy projection *", "unsupported_statement"},
      {"t.*", "unsupported query form: policy projection t.*", "unsupported_statement"},
      {"1; DELETE FROM t", "unsupported query form: policy expression", "unsupported_statement"},
      {"1 UNION SELECT 2", "unsupported query form: policy expression", "unsupported_statement"},
  };
  for (const auto& c : cases) {
    auto result = parse_policy_expr_duckdb(c.text);
    ASSERT_FALSE(result.ok()) << c.text;
    EXPECT_EQ(result.error().to_string(), c.display) << c.text;
    EXPECT_EQ(result.error().kind_code(), c.kind_code) << c.text;
  }
}

TEST(ParsePolicyExprDuckdb, ParserFailureIsUnsupported) {
  auto result = parse_policy_expr_duckdb("a +");
  ASSERT_FALSE(result.ok());
  // The same parser failure that the projection reader reports as dialect_parse_failure is
  // reported here as unsupported_statement, inside RewriteError::Unsupported.
  EXPECT_EQ(result.error().to_string().rfind("unsupported query form: policy expression: sql parser error: ", 0), 0u)
      << result.error().to_string();
  EXPECT_EQ(result.error().kind_code(), "unsupported_statement");
  EXPECT_TRUE(std::holds_alternative<RewriteError::Unsupported>(result.error().value));
}

TEST(ParseProjectionExpr, ReadsWithTheGivenDialectsGrammar) {
  // A struct literal is DuckDB syntax; the PostgreSQL grammar refuses it, and constraints are
  // always read in DuckDB's.
  EXPECT_TRUE(parse_projection_expr("{'a': 1}", DialectContext::of(SqlDialect::DuckDb)).ok());
  EXPECT_FALSE(parse_projection_expr("{'a': 1}", DialectContext::of(SqlDialect::Postgres)).ok());
  // Compares addresses: constraint_dialect is the shared DuckDB context itself.
  EXPECT_EQ(&constraint_dialect(), &DialectContext::duckdb());
}

}  // namespace
}  // namespace quorvel::sql
