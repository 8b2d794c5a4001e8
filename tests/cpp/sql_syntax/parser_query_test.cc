// Query shapes: WITH, set operations, SELECT clauses, FROM and joins, ORDER BY / LIMIT / FETCH.

#include <gtest/gtest.h>

#include "parser_test_support.h"

namespace sql_syntax::testing {
namespace {

// Each file is its own translation unit, so this ShapeCase in the unnamed namespace does not clash
// with the three-field ShapeCase of the same name in the lookahead tests.
struct ShapeCase {
  const char* input;
  // Statement-level parts print after the body in a fixed order, so "SELECT 1 OFFSET 2 LIMIT 3"
  // yields "(Select 1) (Limit 3) (Offset 2)" whatever order the clauses were written in.
  const char* shape;
};

// A parameterized fixture with no setup of its own; each INSTANTIATE_TEST_SUITE_P below adds a
// named group of cases that all run the one test body.
class QueryShapeTest : public ::testing::TestWithParam<ShapeCase> {};

// statement_shape is called without a grammar here, yet the cases use DuckDB syntax such as UNION
// BY NAME and GROUP BY ALL, so the default grammar has to accept them.
TEST_P(QueryShapeTest, DuckDbGrammar) {
  // Streaming the input names the failing case, because gtest otherwise labels parameterized
  // instances only by their index.
  EXPECT_EQ(statement_shape(GetParam().input), GetParam().shape) << GetParam().input;
}

// INTERSECT binds tighter than UNION and EXCEPT, and operators of equal rank group to the left.
// For example, "1 UNION 2 INTERSECT 3" nests Intersect under Union, while "1 INTERSECT 2 EXCEPT 3"
// puts Intersect on Except's left. An ORDER BY after parenthesized operands belongs to the whole
// query, not to its last operand.
INSTANTIATE_TEST_SUITE_P(
    SetOperations, QueryShapeTest,
    ::testing::Values(
        ShapeCase{"SELECT 1 UNION SELECT 2 UNION SELECT 3", "(Union (Union (Select 1) (Select 2)) (Select 3))"},
        ShapeCase{"SELECT 1 UNION SELECT 2 INTERSECT SELECT 3",
                  "(Union (Select 1) (Intersect (Select 2) (Select 3)))"},
        ShapeCase{"SELECT 1 INTERSECT SELECT 2 EXCEPT SELECT 3",
                  "(Except (Intersect (Select 1) (Select 2)) (Select 3))"},
        ShapeCase{"SELECT 1 UNION ALL SELECT 2", "(Union ALL (Select 1) (Select 2))"},
        ShapeCase{"SELECT 1 EXCEPT DISTINCT SELECT 2", "(Except DISTINCT (Select 1) (Select 2))"},
        ShapeCase{"SELECT a FROM t UNION BY NAME SELECT b FROM u",
                  "(Union BY_NAME (Select a (From {t})) (Select b (From {u})))"},
        ShapeCase{"SELECT a FROM t UNION ALL BY NAME SELECT b FROM u",
                  "(Union ALL_BY_NAME (Select a (From {t})) (Select b (From {u})))"},
        ShapeCase{"(SELECT 1) UNION (SELECT 2) ORDER BY 1",
                  "(Union (Paren (Select 1)) (Paren (Select 2))) (OrderBy 1)"},
        ShapeCase{"((SELECT * FROM t))", "(Paren (Paren (Select * (From {t}))))"},
        ShapeCase{"(SELECT 1 ORDER BY 1 LIMIT 1) UNION SELECT 2",
                  "(Union (Paren (Select 1) (OrderBy 1) (Limit 1)) (Select 2))"},
        ShapeCase{"VALUES (1, 2), (3, 4)", "(Values [1 2] [3 4])"},
        ShapeCase{"TABLE t", "(Table t)"},
        ShapeCase{"SELECT 1 UNION VALUES (2)", "(Union (Select 1) (Values [2]))"}));

// A FETCH with no row count prints "-" in the count's place, and ROW versus ROWS is kept as
// written rather than normalized.
INSTANTIATE_TEST_SUITE_P(
    WithAndTail, QueryShapeTest,
    ::testing::Values(
        ShapeCase{"WITH a AS (SELECT 1), b AS (SELECT 2) SELECT * FROM a, b",
                  "(With a=(Select 1) b=(Select 2)) (Select * (From {a} {b}))"},
        ShapeCase{"WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r) SELECT n FROM r",
                  "(With RECURSIVE r=(Union ALL (Select 1) (Select (+ n 1) (From {r})))) (Select n (From {r}))"},
        ShapeCase{"WITH a AS MATERIALIZED (SELECT 1) SELECT 1", "(With a MATERIALIZED=(Select 1)) (Select 1)"},
        ShapeCase{"WITH a AS NOT MATERIALIZED (SELECT 1) SELECT 1",
                  "(With a NOT_MATERIALIZED=(Select 1)) (Select 1)"},
        ShapeCase{"SELECT a FROM t ORDER BY a DESC, b LIMIT 10 OFFSET 5",
                  "(Select a (From {t})) (OrderBy a:desc b) (Limit 10) (Offset 5)"},
        ShapeCase{"SELECT 1 OFFSET 5 ROWS", "(Select 1) (Offset 5 ROWS)"},
        ShapeCase{"SELECT 1 LIMIT 1 OFFSET 1 ROW", "(Select 1) (Limit 1) (Offset 1 ROW)"},
        ShapeCase{"SELECT 1 OFFSET 2 LIMIT 3", "(Select 1) (Limit 3) (Offset 2)"},
        ShapeCase{"SELECT 1 FETCH FIRST 5 ROWS ONLY", "(Select 1) (Fetch FIRST 5 ROWS ONLY)"},
        ShapeCase{"SELECT 1 FETCH NEXT 10 PERCENT ROW ONLY", "(Select 1) (Fetch NEXT 10 PERCENT ROW ONLY)"},
        ShapeCase{"SELECT 1 FETCH FIRST ROW ONLY", "(Select 1) (Fetch FIRST - ROW ONLY)"}));

// A trailing comma before FROM is accepted and dropped, a bare alias such as "c d" prints as "c AS
// d", and ROLLUP prints as an ordinary call, while GROUPING SETS has its own node.
INSTANTIATE_TEST_SUITE_P(
    SelectClauses, QueryShapeTest,
    ::testing::Values(
        ShapeCase{"SELECT DISTINCT a FROM t", "(Select DISTINCT a (From {t}))"},
        ShapeCase{"SELECT DISTINCT ON (a) a, b FROM t", "(Select DISTINCT ON[a] a, b (From {t}))"},
        ShapeCase{"SELECT ALL a FROM t", "(Select ALL a (From {t}))"},
        ShapeCase{"SELECT a, sum(b) FROM t GROUP BY ALL", "(Select a, (Call sum [b]) (From {t}) (GroupBy ALL))"},
        ShapeCase{"SELECT a FROM t GROUP BY a, b HAVING count(*) > 1",
                  "(Select a (From {t}) (GroupBy a b) (Having (> (Call count [*]) 1)))"},
        ShapeCase{"SELECT a FROM t HAVING a > 1", "(Select a (From {t}) (Having (> a 1)))"},
        ShapeCase{"SELECT a FROM t GROUP BY ROLLUP (a, b)", "(Select a (From {t}) (GroupBy (Call ROLLUP [a b])))"},
        ShapeCase{"SELECT a FROM t GROUP BY GROUPING SETS ((a), ())",
                  "(Select a (From {t}) (GroupBy (GroupingSets (a) ())))"},
        ShapeCase{"SELECT a FROM t WINDOW w AS (ORDER BY a) QUALIFY row_number() OVER w = 1",
                  "(Select a (From {t}) (NamedWindow w (Window (OrderBy a))) (Qualify (= (Call row_number [] "
                  "over=w) 1)))"},
        ShapeCase{"SELECT * EXCLUDE (a, b) REPLACE (a + 1 AS c) FROM t",
                  "(Select * exclude(a,b) replace((+ a 1) AS c) (From {t}))"},
        ShapeCase{"SELECT t.* EXCLUDE a FROM t", "(Select t.* exclude(a) (From {t}))"},
        ShapeCase{"SELECT s.t.*, x FROM s.t", "(Select s.t.*, x (From {s.t}))"},
        ShapeCase{"SELECT a, b, FROM t", "(Select a, b (From {t}))"},
        ShapeCase{"SELECT a AS b, c d, e FROM t", "(Select a AS b, c AS d, e (From {t}))"}));

// Each brace pair is one FROM item with its joins chained inside it. OUTER leaves no trace, and
// NATURAL prints where ON or USING would. Parentheses around a join give NestedJoin, while
// parentheses around a query give Derived, which keeps any inner Paren.
INSTANTIATE_TEST_SUITE_P(
    FromAndJoins, QueryShapeTest,
    ::testing::Values(
        ShapeCase{"SELECT * FROM a, a AS x", "(Select * (From {a} {a AS x}))"},
        ShapeCase{"SELECT * FROM orders o1 JOIN orders o2 ON o1.id = o2.id",
                  "(Select * (From {orders AS o1 (Inner orders AS o2 ON (= o1.id o2.id))}))"},
        ShapeCase{"SELECT * FROM a INNER JOIN b ON c", "(Select * (From {a (Inner b ON c)}))"},
        ShapeCase{"SELECT * FROM a LEFT JOIN b ON c RIGHT JOIN d ON e",
                  "(Select * (From {a (Left b ON c) (Right d ON e)}))"},
        ShapeCase{"SELECT * FROM a LEFT OUTER JOIN b ON c", "(Select * (From {a (Left b ON c)}))"},
        ShapeCase{"SELECT * FROM a FULL JOIN b ON c", "(Select * (From {a (Full b ON c)}))"},
        ShapeCase{"SELECT * FROM a FULL OUTER JOIN b ON c", "(Select * (From {a (Full b ON c)}))"},
        ShapeCase{"SELECT * FROM a CROSS JOIN b", "(Select * (From {a (Cross b)}))"},
        ShapeCase{"SELECT * FROM a JOIN b USING (k)", "(Select * (From {a (Inner b USING(k))}))"},
        ShapeCase{"SELECT * FROM a JOIN b USING (\"A\", b)", "(Select * (From {a (Inner b USING(\"A\",b))}))"},
        ShapeCase{"SELECT * FROM a NATURAL JOIN b", "(Select * (From {a (Inner b NATURAL)}))"},
        ShapeCase{"SELECT * FROM a NATURAL LEFT JOIN b", "(Select * (From {a (Left b NATURAL)}))"},
        ShapeCase{"SELECT * FROM a SEMI JOIN b ON c", "(Select * (From {a (Semi b ON c)}))"},
        ShapeCase{"SELECT * FROM a ANTI JOIN b USING (x)", "(Select * (From {a (Anti b USING(x))}))"},
        ShapeCase{"SELECT * FROM a LEFT ANTI JOIN b ON c", "(Select * (From {a (LeftAnti b ON c)}))"},
        ShapeCase{"SELECT * FROM a ASOF JOIN b ON a.t >= b.t", "(Select * (From {a (AsOf b ON (>= a.t b.t))}))"},
        ShapeCase{"SELECT * FROM a ASOF LEFT JOIN b ON c", "(Select * (From {a (AsOfLeft b ON c)}))"},
        ShapeCase{"SELECT * FROM a POSITIONAL JOIN b", "(Select * (From {a (Positional b)}))"},
        ShapeCase{"SELECT * FROM (SELECT 1) AS s", "(Select * (From {(Derived (Select 1)) AS s}))"},
        ShapeCase{"SELECT * FROM (SELECT 1) s(x)", "(Select * (From {(Derived (Select 1)) AS s(x)}))"},
        ShapeCase{"SELECT * FROM ((SELECT 1)) AS s", "(Select * (From {(Derived (Paren (Select 1))) AS s}))"},
        ShapeCase{"SELECT * FROM ((SELECT 1) UNION (SELECT 2)) s",
                  "(Select * (From {(Derived (Union (Paren (Select 1)) (Paren (Select 2)))) AS s}))"},
        ShapeCase{"SELECT * FROM a LEFT JOIN (b JOIN c ON x) ON y",
                  "(Select * (From {a (Left (NestedJoin b (Inner c ON x)) ON y)}))"},
        ShapeCase{"SELECT * FROM (a JOIN b ON x)", "(Select * (From {(NestedJoin a (Inner b ON x))}))"},
        ShapeCase{"SELECT * FROM ((SELECT 1) AS x JOIN b ON true)",
                  "(Select * (From {(NestedJoin (Derived (Select 1)) AS x (Inner b ON true))}))"},
        ShapeCase{"SELECT * FROM LATERAL (SELECT 1) x", "(Select * (From {(Lateral (Select 1)) AS x}))"},
        ShapeCase{"SELECT * FROM read_csv('x', delim = '\\t', header = false)",
                  "(Select * (From {read_csv('x' delim='\\t' header=false)}))"},
        // DuckDB reads == there as the named parameter too.
        ShapeCase{"SELECT * FROM read_csv('x', delim == ';')", "(Select * (From {read_csv('x' delim=';')}))"},
        ShapeCase{"SELECT * FROM f(1, 2) AS r", "(Select * (From {f(1 2) AS r}))"},
        ShapeCase{"SELECT * FROM range(10) t(i)", "(Select * (From {range(10) AS t(i)}))"},
        ShapeCase{"SELECT * FROM t1 JOIN UNNEST([1, 2]) AS u(x) ON true",
                  "(Select * (From {t1 (Inner (Unnest ([1 2])) AS u(x) ON true)}))"},
        ShapeCase{"SELECT * FROM UNNEST(a) WITH ORDINALITY", "(Select * (From {(Unnest a ordinality)}))"},
        ShapeCase{"SELECT * FROM TABLE(f(1)) x", "(Select * (From {(TableFn (Call f [1])) AS x}))"},
        ShapeCase{"SELECT * FROM sales.orders", "(Select * (From {sales.orders}))"}));

// Only PostgreSql accepts an operator after ORDER BY ... USING. Every other grammar ends the
// statement before USING and reports it at column 28, because "SELECT a FROM t ORDER BY a " is 27
// characters long.
TEST(QueryParse, OrderByUsingIsPostgreSqlOnly) {
  const char* sql = "SELECT a FROM t ORDER BY a USING <";
  EXPECT_EQ(statement_shape(sql, Grammar::PostgreSql), "(Select a (From {t})) (OrderBy a:using<)");
  for (Grammar g : {Grammar::Generic, Grammar::DuckDb, Grammar::Sqlite, Grammar::ClickHouse}) {
    // The full message text is compared, so the wording and the line and column format are held by
    // this test as well.
    EXPECT_EQ(parse_error(sql, g), "sql parser error: Expected: end of statement, found: USING at Line: 1, Column: 28");
  }
}

// parse_error returns "OK" on success, so EXPECT_NE only checks that the text is refused, not
// which message is given.
TEST(QueryParse, DuckDbOnlyClausesAreRefusedElsewhere) {
  EXPECT_NE(parse_error("SELECT a FROM t GROUP BY ALL", Grammar::Generic), "OK");
  EXPECT_NE(parse_error("SELECT a FROM t QUALIFY a > 1", Grammar::PostgreSql), "OK");
  EXPECT_NE(parse_error("SELECT * FROM a SEMI JOIN b ON c", Grammar::PostgreSql), "OK");
  EXPECT_NE(parse_error("SELECT * EXCLUDE (a) FROM t", Grammar::Sqlite), "OK");
  // DISTINCT ON is checked the other way round: PostgreSql accepts it, so it must not be gated as
  // DuckDB-only.
  EXPECT_EQ(parse_error("SELECT DISTINCT ON (a) a FROM t", Grammar::PostgreSql), "OK");
}

// The corpus mixes queries, window functions, subqueries and the DML and DDL statements that no
// grammar may refuse.
TEST(QueryParse, EveryGrammarParsesTheCommonCore) {
  const char* corpus[] = {
      "SELECT a, b AS c FROM t WHERE a > 1 AND b IS NOT NULL GROUP BY a, b HAVING count(*) > 1 ORDER BY a DESC LIMIT 5",
      "WITH x AS (SELECT 1 AS a) SELECT * FROM x JOIN y ON x.a = y.a LEFT JOIN z USING (a)",
      "SELECT CASE WHEN a IN (1, 2) THEN 'x' ELSE NULL END FROM t UNION ALL SELECT 'y'",
      "SELECT (SELECT max(b) FROM u WHERE u.a = t.a) FROM t WHERE EXISTS (SELECT 1 FROM v)",
      "SELECT sum(x) OVER (PARTITION BY y ORDER BY z) FROM t",
      "INSERT INTO t (a, b) SELECT x, y FROM s",
      "UPDATE t SET a = 1 WHERE b = 2",
      "DELETE FROM t WHERE a = 1",
      "CREATE TABLE t (a INT)",
  };
  for (Grammar g : kAllGrammars) {
    // The grammar is streamed as its integer value, which is enough to tell which kAllGrammars
    // entry failed.
    for (const char* sql : corpus) EXPECT_EQ(parse_error(sql, g), "OK") << sql << " grammar " << int(g);
  }
}

}  // namespace
}  // namespace sql_syntax::testing

namespace sql_syntax::testing {
namespace {

// "SELECT a FROM t " is 16 characters, so FINAL is reported at column 17. Had it been taken as a
// table alias, the statement would parse and FINAL's effect would be lost.
TEST(QueryParse, ModifiersWithoutTreeFormAreRefusedNotReadAsAliases) {
  // Reading these words as aliases would silently drop what they mean.
  EXPECT_EQ(parse_error("SELECT a FROM t FINAL", Grammar::ClickHouse),
            "sql parser error: Expected: end of statement, found: FINAL at Line: 1, Column: 17");
  // Only refusal is checked for SAMPLE and PREWHERE; the exact message is not pinned.
  EXPECT_NE(parse_error("SELECT a FROM t SAMPLE 0.1", Grammar::ClickHouse), "OK");
  EXPECT_NE(parse_error("SELECT a FROM t PREWHERE a > 1", Grammar::ClickHouse), "OK");
  // TABLESAMPLE is refused in both its percent and its method-and-argument forms, in grammars
  // other than ClickHouse.
  EXPECT_NE(parse_error("SELECT * FROM t TABLESAMPLE 10%", Grammar::Generic), "OK");
  EXPECT_NE(parse_error("SELECT * FROM t TABLESAMPLE SYSTEM (10)", Grammar::Sqlite), "OK");
  // "SELECT * FROM " is 14 characters, so ONLY is reported at column 15 as the table name
  // position.
  EXPECT_EQ(parse_error("SELECT * FROM ONLY t", Grammar::PostgreSql),
            "sql parser error: Expected: a table name, found: ONLY at Line: 1, Column: 15");
  // The words still name columns and tables where no modifier can stand.
  EXPECT_EQ(statement_shape("SELECT final, sample AS format FROM settings"),
            "(Select final, sample AS format (From {settings}))");
}

}  // namespace
}  // namespace sql_syntax::testing
