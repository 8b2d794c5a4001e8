// Places where running the printed text on a real DuckDB showed our reading or printing to
// differ from the database's own: each case pins the agreed behaviour.

#include <gtest/gtest.h>

#include <string>

#include "parser_test_support.h"
#include "sql-syntax/printer.h"

namespace sql_syntax::testing {
namespace {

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

// DuckDB reads == as a generic operator, tighter than = and <: `1 < 2 == true` is
// 1 < (2 == true), false there. Read as = at the comparison level it printed (1 < 2) = true.
TEST(DuckDbAgreement, DoubleEqualsBindsTighterThanComparisons) {
  EXPECT_EQ(reprint("SELECT 1 < 2 == true"), "SELECT 1 < (2 = true)");
  EXPECT_EQ(reprint("SELECT 3 == 3 < 4"), "SELECT (3 = 3) < 4");
  EXPECT_EQ(reprint("SELECT x == y || z"), "SELECT (x = y) || z");
  EXPECT_EQ(reprint("SELECT 'a' || 'b' == 'ab'"), "SELECT 'a' || 'b' = 'ab'");
  EXPECT_EQ(reprint("SELECT a == b + 1 AND c"), "SELECT a = b + 1 AND c");
  EXPECT_EQ(reprint("SELECT 1 < 2 == ANY (SELECT true)"), "SELECT 1 < (2 = ANY (SELECT true))");
  // PostgreSQL has no == (its raw parser reads it as an operator nobody defined).
  EXPECT_EQ(parse_error("SELECT 1 < 2 == true", Grammar::PostgreSql),
            "sql parser error: Expected: end of statement, found: == at Line: 1, Column: 14");
  // SQLite and ClickHouse take == as =.
  EXPECT_EQ(reprint("SELECT 1 < 2 == 1", Grammar::Sqlite), "SELECT (1 < 2) = 1");
}

// DuckDB's block comments nest. Ending the comment at the first "*/" read
// `SELECT 2 /* /* */ -1 -- */` as SELECT 2 - 1 where DuckDB reads SELECT 2.
TEST(DuckDbAgreement, BlockCommentsNest) {
  for (Grammar g : {Grammar::DuckDb, Grammar::PostgreSql}) {
    EXPECT_EQ(reprint("SELECT 2 /* /* */ -1 -- */", g), "SELECT 2");
    EXPECT_EQ(reprint("SELECT 2 /* a /* b */ c */ - 1", g), "SELECT 2 - 1");
    EXPECT_EQ(reprint("SELECT /**/ 1 /*/ x */", g), "SELECT 1");
    EXPECT_NE(parse_error("SELECT 1 /* /* */", g).find("Unterminated block comment"), std::string::npos);
  }
  // Grammars whose comments do not nest end at the first "*/".
  EXPECT_EQ(reprint("SELECT 2 /* /* */ -1 -- */", Grammar::Sqlite), "SELECT 2 - 1");
}

// DuckDB ends a line comment at a carriage return too: `SELECT a --c<CR> FROM payroll` reads
// payroll. Running the comment on to the next LF hid the table from us while the database
// read it.
TEST(DuckDbAgreement, LineCommentsEndAtCarriageReturn) {
  for (Grammar g : {Grammar::DuckDb, Grammar::PostgreSql, Grammar::Sqlite, Grammar::ClickHouse, Grammar::Generic}) {
    EXPECT_EQ(reprint("SELECT a --c\r FROM payroll", g), "SELECT a FROM payroll");
    EXPECT_EQ(reprint("SELECT a --c\r\n FROM payroll", g), "SELECT a FROM payroll");
  }
}

// DuckDB reads some Unicode spaces as white space: `payroll<NBSP>x` is the table payroll with
// the alias x there, so it must not be one name for us.
TEST(DuckDbAgreement, UnicodeSpacesSeparateNames) {
  for (const char* space : {"\xc2\xa0", "\xe2\x80\x80", "\xe2\x80\x8b", "\xe2\x80\xaf", "\xe2\x81\x9f",
                            "\xe2\x81\xa0", "\xe3\x80\x80", "\xef\xbb\xbf"}) {
    for (Grammar g : {Grammar::DuckDb, Grammar::PostgreSql, Grammar::Sqlite, Grammar::ClickHouse, Grammar::Generic}) {
      EXPECT_EQ(reprint(std::string("SELECT") + space + "a FROM payroll" + space + "x", g), "SELECT a FROM payroll AS x");
    }
  }
  // A built name holding such a space prints quoted, so it stays one name.
  EXPECT_EQ(to_sql(AstIdent::plain("payroll\xc2\xa0x")), "\"payroll\xc2\xa0x\"");
  // Other non-ASCII characters stay part of a name, as in DuckDB.
  EXPECT_EQ(reprint("SELECT a FROM orders\xe2\x80\xa8payroll"), "SELECT a FROM orders\xe2\x80\xa8payroll");
}

// DuckDB reads a chain of "->" left to right, `t.j -> 'a' -> 'b'` as the path
// (t.j -> 'a') -> 'b' (measured), and so do we. A "->>" inside the right side of a "->" groups
// in ways we do not reproduce, so such chains are refused unless parenthesised.
TEST(DuckDbAgreement, ArrowChainsNeedParentheses) {
  for (const char* sql : {"SELECT t.j -> 'a' ->> 'b' = 'x'", "SELECT t.j -> 'a' ->> 'b' IS NULL",
                          "SELECT t.j -> 'a' ->> 'b' IN ('x')"}) {
    EXPECT_NE(parse_error(sql).find("A chain of -> and ->> operators needs parentheses"), std::string::npos) << sql;
  }
  EXPECT_EQ(reprint("SELECT (t.j -> 'a') -> 'b'"), "SELECT (t.j -> 'a') -> 'b'");
  EXPECT_EQ(reprint("SELECT t.j -> 'a' -> 'b'"), "SELECT t.j -> 'a' -> 'b'");
  EXPECT_EQ(reprint("SELECT t.j -> k -> 'b'"), "SELECT t.j -> k -> 'b'");
  EXPECT_EQ(reprint("SELECT t.j -> 'a'::JSON -> 'b'"), "SELECT t.j -> 'a'::JSON -> 'b'");
  EXPECT_EQ(reprint("SELECT (t.j -> 'a') ->> 'b' = 'x'"), "SELECT (t.j -> 'a') ->> 'b' = 'x'");
  EXPECT_EQ(reprint("SELECT t.j -> ('a' = 'x')"), "SELECT t.j -> ('a' = 'x')");
  EXPECT_EQ(reprint("SELECT t.j ->> 'a' ->> 'b'"), "SELECT t.j ->> 'a' ->> 'b'");
  EXPECT_EQ(reprint("SELECT t.j -> 'a' || 'b'"), "SELECT t.j -> ('a' || 'b')");
  // DuckDB refuses a lambda whose parameter is a lambda, written either way.
  EXPECT_EQ(reprint("SELECT list_transform(l, x -> y -> x + y)"), "SELECT list_transform(l, (x -> y) -> x + y)");
  // PostgreSQL's -> is an ordinary left-associative operator.
  EXPECT_EQ(reprint("SELECT t.j -> 'a' -> 'b'", Grammar::PostgreSql), "SELECT t.j -> 'a' -> 'b'");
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
