// The parser decides after each operand, from the next token or two, whether an operator,
// a call, a further name part or a postfix operator follows; it looks a few tokens past the
// end of the text without bounds checks (the token list carries End tokens there); and it
// builds nodes in the slots that keep them, so a failure midway must leave a tree that is
// still safely destroyed. These tests hold those edges.

#include <gtest/gtest.h>

#include "parser_test_support.h"

namespace sql_syntax::testing {
namespace {

struct ShapeCase {
  const char* expr;
  Grammar grammar;
  const char* shape;
};

TEST(OperandContinuation, NameFollowedByEachKindOfToken) {
  const ShapeCase cases[] = {
      {"a.b", Grammar::DuckDb, "a.b"},
      {"a.b, 1", Grammar::DuckDb, "a.b"},
      {"a.b(1)", Grammar::DuckDb, "(Call a.b [1])"},
      {"a.b.c", Grammar::DuckDb, "a.b.c"},
      {"a.b::INT", Grammar::DuckDb, "(ColonCast a.b INT)"},
      {"a.b[1]", Grammar::DuckDb, "(Index a.b 1)"},
      {"a.b + 1 * 2", Grammar::DuckDb, "(+ a.b (* 1 2))"},
      {"a.b AND c OR d", Grammar::DuckDb, "(Or (And a.b c) d)"},
      {"a.b IS NOT NULL", Grammar::DuckDb, "(IsNotNull a.b)"},
      {"a.b NOT IN (1, 2)", Grammar::DuckDb, "(NotIn a.b [1 2])"},
      {"a.b NOT LIKE 'x%'", Grammar::DuckDb, "(NotLike a.b 'x%')"},
      {"a.b NOT BETWEEN 1 AND 2", Grammar::DuckDb, "(NotBetween a.b 1 2)"},
      {"a.b AT TIME ZONE 'UTC'", Grammar::DuckDb, "(AtTimeZone a.b 'UTC')"},
      {"a.b COLLATE nocase", Grammar::DuckDb, "(Collate a.b nocase)"},
      {"a.b = ANY (SELECT 1)", Grammar::PostgreSql, "(Any = a.b (Subquery (Select 1)))"},
      {"a.b == ALL (SELECT 1)", Grammar::DuckDb, "(All = a.b (Subquery (Select 1)))"},
      {"a.b == 1 = c", Grammar::DuckDb, "(= (= a.b 1) c)"},
      {"a.b -> 'k'", Grammar::DuckDb, "(-> a.b 'k')"},
      {"a.b -> 'k'", Grammar::PostgreSql, "(-> a.b 'k')"},
      {"a.b ->> 'k' = 'v'", Grammar::PostgreSql, "(= (->> a.b 'k') 'v')"},
      {"a.b ~ 'x'", Grammar::PostgreSql, "(~ a.b 'x')"},
      {"a.b // 2", Grammar::DuckDb, "(// a.b 2)"},
      {"a.b ** 2", Grammar::DuckDb, "(^ a.b 2)"},
      {"1 + 2 * 3 - 4", Grammar::Generic, "(- (+ 1 (* 2 3)) 4)"},
      {"'x' || 'y' = 'xy'", Grammar::Generic, "(= (|| 'x' 'y') 'xy')"},
      {"NOT a.b = 1", Grammar::Generic, "(Not (= a.b 1))"},
      {"-a.b[1]::INT", Grammar::DuckDb, "(Neg (ColonCast (Index a.b 1) INT))"},
      {"f(x) FILTER (WHERE x > 1) + 1", Grammar::DuckDb, "(+ (Call f [x] filter=(> x 1)) 1)"},
      {"f(x ORDER BY y) OVER w", Grammar::DuckDb, "(Call f [x (OrderBy y)] over=w)"},
      {"user", Grammar::PostgreSql, "(Call user noargs)"},
      {"user.id", Grammar::PostgreSql, "user.id"},
  };
  for (const ShapeCase& c : cases) EXPECT_EQ(expr_shape(c.expr, c.grammar), c.shape) << c.expr;
}

TEST(OperandContinuation, WordsThatStartNoOperatorEndTheOperand) {
  // NOT and AT start an operator only together with the words after them.
  const ShapeCase cases[] = {
      {"a NOT", Grammar::DuckDb, "ERROR: sql parser error: Expected: end of statement, found: NOT at Line: 1, Column: 10"},
      {"a AT", Grammar::DuckDb, "ERROR: sql parser error: Expected: end of statement, found: AT at Line: 1, Column: 10"},
      {"a AT TIME", Grammar::DuckDb, "ERROR: sql parser error: Expected: end of statement, found: AT at Line: 1, Column: 10"},
      {"a x", Grammar::DuckDb, "a"},
  };
  for (const ShapeCase& c : cases) EXPECT_EQ(expr_shape(c.expr, c.grammar), c.shape) << c.expr;
}

TEST(Lookahead, TextEndingWhereTheParserLooksAhead) {
  struct Case {
    const char* sql;
    const char* error;
  };
  const Case cases[] = {
      {"SELECT a.", "sql parser error: Expected: end of statement, found: . at Line: 1, Column: 9"},
      {"SELECT a.b.", "sql parser error: Expected: end of statement, found: . at Line: 1, Column: 11"},
      {"SELECT f(", "sql parser error: Expected: an expression, found: EOF at Line: 1, Column: 10"},
      {"SELECT a NOT", "sql parser error: Expected: end of statement, found: NOT at Line: 1, Column: 10"},
      {"SELECT a AT TIME", "sql parser error: Expected: end of statement, found: AT at Line: 1, Column: 10"},
      {"SELECT a = ANY", "OK"},
      {"SELECT CAST", "OK"},
      {"SELECT x IS", "sql parser error: Expected: NULL, TRUE, FALSE, UNKNOWN or DISTINCT FROM, found: EOF at Line: 1, Column: 12"},
      {"SELECT * FROM t NATURAL", "sql parser error: Expected: end of statement, found: NATURAL at Line: 1, Column: 17"},
      {"SELECT * FROM t LEFT OUTER", "sql parser error: Expected: end of statement, found: LEFT at Line: 1, Column: 17"},
      {"SELECT * FROM t ASOF LEFT", "sql parser error: Expected: end of statement, found: ASOF at Line: 1, Column: 17"},
      {"CREATE OR", "OK"},
      {"CREATE OR REPLACE TEMP", "OK"},
      {"SELECT a.b.c.d.e.f.g.h.i.j.k", "OK"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_error(c.sql), c.error) << c.sql;
}

TEST(InPlaceBuilding, FailuresWhileFillingASlotAreReported) {
  // Each fails while a node is half built in the place that keeps it.
  struct Case {
    const char* sql;
    const char* error;
  };
  const Case cases[] = {
      {"SELECT a, b +", "sql parser error: Expected: an expression, found: EOF at Line: 1, Column: 14"},
      {"SELECT a AS", "sql parser error: Expected: an alias, found: EOF at Line: 1, Column: 12"},
      {"SELECT * FROM t WHERE a IN (1, 2 +", "sql parser error: Expected: an expression, found: EOF at Line: 1, Column: 35"},
      {"WITH c AS (SELECT", "sql parser error: Expected: an expression, found: EOF at Line: 1, Column: 18"},
      {"SELECT * FROM t JOIN u ON", "sql parser error: Expected: an expression, found: EOF at Line: 1, Column: 26"},
      {"SELECT * FROM t AS", "sql parser error: Expected: an alias, found: EOF at Line: 1, Column: 19"},
      {"SELECT * FROM (SELECT 1) AS d JOIN", "sql parser error: Expected: a table name, found: EOF at Line: 1, Column: 35"},
      {"SELECT rank() OVER (ORDER BY", "sql parser error: Expected: an expression, found: EOF at Line: 1, Column: 29"},
      {"SELECT f(x ORDER BY", "sql parser error: Expected: an expression, found: EOF at Line: 1, Column: 20"},
      {"SELECT f(a => ", "sql parser error: Expected: an expression, found: EOF at Line: 1, Column: 15"},
      {"SELECT 1 ORDER BY a NULLS", "sql parser error: Expected: LAST, found: EOF at Line: 1, Column: 26"},
      {"SELECT CASE WHEN a THEN", "sql parser error: Expected: an expression, found: EOF at Line: 1, Column: 24"},
      {"SELECT (SELECT 1) + EXISTS (SELECT", "sql parser error: Expected: an expression, found: EOF at Line: 1, Column: 35"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_error(c.sql), c.error) << c.sql;
}

}  // namespace
}  // namespace sql_syntax::testing
