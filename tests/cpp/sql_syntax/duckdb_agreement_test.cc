// Places where running the printed text on a real DuckDB showed our reading or printing to
// differ from the database's own: each case pins the agreed behaviour.

#include <gtest/gtest.h>

#include <string>

#include "parser_test_support.h"
#include "sql-syntax/printer.h"

namespace sql_syntax::testing {
namespace {

std::string reprint(std::string_view sql, Grammar grammar = Grammar::DuckDb) {
  auto parsed = parse_statements(sql, grammar);
  if (!parsed) return "ERROR: " + parsed.error().text();
  std::string out;
  for (const AstStatement& s : *parsed) print(s, out);
  return out;
}

// DuckDB (like PostgreSQL) reads a run of operator characters as one operator. `a ~~ b` is its
// LIKE operator; reading it as `a ~ (~b)` printed the different query `a ~ ~b`. Runs we do not
// know as one operator are refused.
TEST(DuckDbAgreement, OperatorRunsAreReadWhole) {
  const char* refused[][2] = {
      {"SELECT 'abc' ~~ 'a%'", "'~~'"},   {"SELECT 'abc' !~~ 'a%'", "'!~~'"}, {"SELECT 'abc' ~~~ 'a*'", "'~~~'"},
      {"SELECT 'abc' ~~* 'A%'", "'~~*'"}, {"SELECT ~~1", "'~~'"},             {"SELECT 5%-2", "'%-'"},
      {"SELECT 2^-1", "'^-'"},            {"SELECT 1!=-1", "'!=-'"},          {"SELECT 'a'||-1", "'||-'"},
      {"SELECT 1=~1", "'=~'"},            {"SELECT -~1", "'-~'"},
  };
  for (Grammar g : {Grammar::DuckDb, Grammar::PostgreSql}) {
    for (const auto& c : refused) {
      const std::string error = parse_error(c[0], g);
      EXPECT_NE(error.find(std::string("Unexpected operator ") + c[1]), std::string::npos) << c[0] << ": " << error;
    }
  }
  // A trailing + or - is cut off a run without ~ ! @ # ^ & | %, and a comment ends a run.
  EXPECT_EQ(expr_shape("a=-1"), "(= a (Neg 1))");
  EXPECT_EQ(expr_shape("a<>-1"), "(<> a (Neg 1))");
  EXPECT_EQ(expr_shape("a<=-1"), "(<= a (Neg 1))");
  EXPECT_EQ(expr_shape("a*-b"), "(* a (Neg b))");
  EXPECT_EQ(expr_shape("a**-1"), "(^ a (Neg 1))");
  EXPECT_EQ(expr_shape("a<<-1"), "(<< a (Neg 1))");
  EXPECT_EQ(expr_shape("a+-+1"), "(+ a (Neg (Pos 1)))");
  EXPECT_EQ(expr_shape("a ~ ~b"), "(~ a (BitNot b))");
  EXPECT_EQ(reprint("SELECT a=-- note\n1"), "SELECT a = 1");
  EXPECT_EQ(reprint("SELECT a=/* note */1"), "SELECT a = 1");
  // Other grammars keep their own reading.
  EXPECT_EQ(parse_error("SELECT 5%-2", Grammar::Sqlite), "OK");
}

// `lambda x: body` is printed as written: DuckDB names the result column after the written
// form and can be configured to refuse the arrow form.
TEST(DuckDbAgreement, LambdaKeepsItsWrittenForm) {
  EXPECT_EQ(reprint("SELECT list_transform(l, lambda x: x + 1)"), "SELECT list_transform(l, lambda x: x + 1)");
  EXPECT_EQ(reprint("SELECT list_reduce(l, LAMBDA a, b: a + b)"), "SELECT list_reduce(l, lambda a, b: a + b)");
  EXPECT_EQ(reprint("SELECT list_transform(l, x -> x + 1)"), "SELECT list_transform(l, x -> x + 1)");
  EXPECT_EQ(reprint("SELECT list_reduce(l, (a, b) -> a + b)"), "SELECT list_reduce(l, (a, b) -> a + b)");
  EXPECT_EQ(reprint("SELECT lambda x: lambda y: x + y"), "SELECT lambda x: lambda y: x + y");
  EXPECT_EQ(reprint("SELECT (lambda x: x) IS NULL"), "SELECT (lambda x: x) IS NULL");
}

}  // namespace
}  // namespace sql_syntax::testing
