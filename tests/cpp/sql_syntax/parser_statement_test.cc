// Statement kinds: INSERT, UPDATE, DELETE, MERGE, statements kept as text, several statements.

#include <gtest/gtest.h>

#include "parser_test_support.h"

namespace sql_syntax::testing {
namespace {

// One table row: the SQL text and the exact shape string that statement_shape is expected to
// return for it.
struct ShapeCase {
  const char* input;
  const char* shape;
};

// Each INSTANTIATE_TEST_SUITE_P below adds a named group of rows that all run through the one test
// body.
class StatementShapeTest : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(StatementShapeTest, DuckDbGrammar) {
  // The input is streamed into the failure message so that a failing row shows its SQL and not
  // just its index within the group.
  EXPECT_EQ(statement_shape(GetParam().input), GetParam().shape) << GetParam().input;
}

// INSERT shapes. A column list prints as (a,b) with no spaces, and a parenthesised query becomes
// Paren. A WITH prefix prints as its own group before the body. OR REPLACE prints as OR_REPLACE,
// DEFAULT VALUES prints as DEFAULT_VALUES, and quoted name parts keep their quotes.
INSTANTIATE_TEST_SUITE_P(
    Insert, StatementShapeTest,
    ::testing::Values(
        ShapeCase{"INSERT INTO t VALUES (1)", "(Insert t (Values [1]))"},
        ShapeCase{"INSERT INTO t (a, b) SELECT x, y FROM s", "(Insert t (a,b) (Select x, y (From {s})))"},
        ShapeCase{"INSERT INTO t (a, b, c) SELECT *, z FROM s", "(Insert t (a,b,c) (Select *, z (From {s})))"},
        ShapeCase{"INSERT INTO t SELECT x FROM s UNION SELECT y FROM r",
                  "(Insert t (Union (Select x (From {s})) (Select y (From {r}))))"},
        ShapeCase{"INSERT INTO t (SELECT 1)", "(Insert t (Paren (Select 1)))"},
        ShapeCase{"INSERT INTO t WITH c AS (SELECT 1) SELECT * FROM c",
                  "(Insert t (With c=(Select 1)) (Select * (From {c})))"},
        ShapeCase{"INSERT INTO s.\"T\" DEFAULT VALUES", "(Insert s.\"T\" DEFAULT_VALUES)"},
        ShapeCase{"INSERT OR REPLACE INTO t VALUES (1)", "(Insert OR_REPLACE t (Values [1]))"},
        ShapeCase{"INSERT INTO t VALUES (1) RETURNING a, b AS c", "(Insert t (Values [1]) (Returning a, b AS c))"}));

// The UPDATE target is braced like a FROM entry, and a tuple assignment prints (a,b) with its
// value as Tuple or Subquery. The last row checks three things: a doubled quote in a string
// literal prints once ('/tmp/o'k.tsv'), the backslash-t text passes through, and named
// table-function arguments print as name=value.
INSTANTIATE_TEST_SUITE_P(
    Update, StatementShapeTest,
    ::testing::Values(
        ShapeCase{"UPDATE t SET a = 1 WHERE b = 2", "(Update {t} (Set a 1) (Where (= b 2)))"},
        ShapeCase{"UPDATE orders SET total = total * 2", "(Update {orders} (Set total (* total 2)))"},
        ShapeCase{"UPDATE t SET price = 3", "(Update {t} (Set price 3))"},
        ShapeCase{"UPDATE t SET (a, b) = (1, 2)", "(Update {t} (Set (a,b) (Tuple 1 2)))"},
        ShapeCase{"UPDATE t SET (a, b) = (SELECT x, y FROM s)",
                  "(Update {t} (Set (a,b) (Subquery (Select x, y (From {s})))))"},
        ShapeCase{"UPDATE t AS x SET a = 1, b = 2 FROM s, u WHERE x.id = s.id RETURNING *",
                  "(Update {t AS x} (Set a 1) (Set b 2) (From {s} {u}) (Where (= x.id s.id)) (Returning *))"},
        ShapeCase{"UPDATE orders SET status = staged.status FROM (SELECT * FROM read_csv('/tmp/o''k.tsv', "
                  "delim='\\t', header=false, names=['id', 'status'])) staged WHERE orders.id = staged.id",
                  "(Update {orders} (Set status staged.status) (From {(Derived (Select * (From "
                  "{read_csv('/tmp/o'k.tsv' delim='\\t' header=false names=(['id' 'status']))}))) AS staged}) "
                  "(Where (= orders.id staged.id)))"}));

// The DELETE target and each USING entry are braced, the same way FROM entries are.
INSTANTIATE_TEST_SUITE_P(
    Delete, StatementShapeTest,
    ::testing::Values(
        ShapeCase{"DELETE FROM t", "(Delete {t})"},
        ShapeCase{"DELETE FROM t AS x USING a, b WHERE x.id = a.id RETURNING x.id",
                  "(Delete {t AS x} (Using {a} {b}) (Where (= x.id a.id)) (Returning x.id))"}));

// Each WHEN clause becomes one parenthesised group. NOT MATCHED BY TARGET prints the same as plain
// NOT MATCHED, while BY SOURCE gets its own NotMatchedBySource tag.
INSTANTIATE_TEST_SUITE_P(
    Merge, StatementShapeTest,
    ::testing::Values(
        ShapeCase{"MERGE INTO t USING s ON t.id = s.id WHEN MATCHED THEN UPDATE SET v = s.v "
                  "WHEN NOT MATCHED THEN INSERT (id, v) VALUES (s.id, s.v)",
                  "(Merge t USING s ON (= t.id s.id) (Matched Update (Set v s.v)) (NotMatched Insert (id,v) "
                  "[s.id s.v]))"},
        ShapeCase{"MERGE INTO t AS x USING (SELECT 1 AS id) AS s ON x.id = s.id "
                  "WHEN MATCHED AND x.v > 1 THEN DELETE WHEN NOT MATCHED BY SOURCE THEN DO NOTHING "
                  "WHEN NOT MATCHED BY TARGET THEN INSERT DEFAULT VALUES",
                  "(Merge t AS x USING (Derived (Select 1 AS id)) AS s ON (= x.id s.id) (Matched AND (> x.v 1) "
                  "Delete) (NotMatchedBySource DoNothing) (NotMatched Insert DEFAULT_VALUES))"}));

INSTANTIATE_TEST_SUITE_P(
    Other, StatementShapeTest,
    ::testing::Values(
        ShapeCase{"CREATE TABLE t (a INT, b VARCHAR)", "(Other CreateTable \"CREATE TABLE t (a INT, b VARCHAR)\")"},
        ShapeCase{"create or replace temp table t AS SELECT 1",
                  "(Other CreateTable \"create or replace temp table t AS SELECT 1\")"},
        ShapeCase{"CREATE VIEW v AS SELECT 1", "(Other CreateView \"CREATE VIEW v AS SELECT 1\")"},
        ShapeCase{"CREATE MATERIALIZED VIEW v AS SELECT 1",
                  "(Other CreateView \"CREATE MATERIALIZED VIEW v AS SELECT 1\")"},
        ShapeCase{"CREATE INDEX i ON t (a)", "(Other CreateOther \"CREATE INDEX i ON t (a)\")"},
        ShapeCase{"DROP TABLE IF EXISTS t", "(Other Drop \"DROP TABLE IF EXISTS t\")"},
        ShapeCase{"ALTER TABLE t ADD COLUMN c INT", "(Other Alter \"ALTER TABLE t ADD COLUMN c INT\")"},
        ShapeCase{"EXPLAIN SELECT 1", "(Other Explain \"EXPLAIN SELECT 1\")"},
        ShapeCase{"COPY t TO 'x;y.csv' (HEADER)", "(Other Copy \"COPY t TO 'x;y.csv' (HEADER)\")"},
        ShapeCase{"SET search_path = 'a'", "(Other Set \"SET search_path = 'a'\")"},
        ShapeCase{"TRUNCATE t", "(Other Truncate \"TRUNCATE t\")"},
        ShapeCase{"PRAGMA version  ;", "(Other Other \"PRAGMA version\")"},
        ShapeCase{"CREATE FUNCTION f() AS $$ SELECT 1; $$ /* ; */",
                  "(Other CreateOther \"CREATE FUNCTION f() AS $$ SELECT 1; $$\")"},
        ShapeCase{"CREATE MACRO m(x) AS (SELECT 1; SELECT 2)",
                  "(Other CreateOther \"CREATE MACRO m(x) AS (SELECT 1; SELECT 2)\")"}));

// parse_statements returns one AST statement per semicolon-separated statement, in source order.
TEST(StatementParse, SeveralStatements) {
  auto parsed = parse_statements("SELECT 1; DELETE FROM t", Grammar::DuckDb);
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->size(), 2u);
  EXPECT_EQ((*parsed)[0].kind(), AstStatementKind::Query);
  EXPECT_EQ((*parsed)[1].kind(), AstStatementKind::Delete);

  // Runs of semicolons produce no empty statements, so this input still yields just the two
  // SELECTs.
  auto skipped = parse_statements(";; SELECT 1;;; SELECT 2;", Grammar::DuckDb);
  ASSERT_TRUE(skipped);
  EXPECT_EQ(skipped->size(), 2u);

  // Input made only of whitespace, semicolons or comments parses successfully to an empty list
  // rather than failing.
  for (const char* empty : {"", "   ", ";", " ; ; ", "-- only a comment", "/* c */"}) {
    auto none = parse_statements(empty, Grammar::DuckDb);
    ASSERT_TRUE(none) << empty;
    EXPECT_TRUE(none->empty()) << empty;
  }
  // A trailing semicolon does not add an empty second statement.
  auto one = parse_statements("SELECT 1;", Grammar::DuckDb);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 1u);
}

// Statements kept as text are recognised by every grammar in kAllGrammars, not only by DuckDB.
TEST(StatementParse, OtherStatementsInEveryGrammar) {
  for (Grammar g : kAllGrammars) {
    for (const char* sql : {"DROP TABLE t", "CREATE TABLE t AS SELECT 1", "EXPLAIN SELECT 1", "ALTER TABLE t ADD c INT"}) {
      auto parsed = parse_statements(sql, g);
      ASSERT_TRUE(parsed) << sql;
      ASSERT_EQ(parsed->size(), 1u);
      EXPECT_EQ((*parsed)[0].kind(), AstStatementKind::Other) << sql;
    }
  }
}

TEST(StatementParse, BareExpressionIsNotAStatement) {
  EXPECT_EQ(parse_error("1"), "sql parser error: Expected: a SQL statement, found: 1 at Line: 1, Column: 1");
  EXPECT_EQ(parse_error("WHERE a"), "sql parser error: Expected: a SQL statement, found: WHERE at Line: 1, Column: 1");
}


}  // namespace sql_syntax::testing

// A conflict action is one of the words a database knows; any other word would have to print
// quoted, and the quoted form is not an INSERT the database (or this parser) reads back.
TEST(StatementParse, InsertConflictActionIsAKnownWord) {
  // Any letter case of a known action is accepted, and parse_error returns "OK" when the statement
  // parses.
  for (const char* action : {"replace", "IGNORE", "Abort", "FAIL", "ROLLBACK"})
    EXPECT_EQ(parse_error(std::string("INSERT OR ") + action + " INTO t VALUES (1)"), "OK") << action;
  // An unknown action word is reported at the word's first character: "INSERT OR " is 10
  // characters, so that is Column 11.
  EXPECT_EQ(parse_error("INSERT OR IGNx$a$ORE INTO t (a) VALUES (2)"),
            "sql parser error: Expected: REPLACE, IGNORE or another conflict action, found: IGNx$a$ORE at Line: 1, "
            "Column: 11");
  // The error message reports the quoted token with its quotes included, at the same column as an
  // unquoted word.
  EXPECT_EQ(parse_error("INSERT OR \"IGNORE\" INTO t VALUES (1)"),
            "sql parser error: Expected: REPLACE, IGNORE or another conflict action, found: \"IGNORE\" at Line: 1, "
            "Column: 11");
}
}  // namespace
