// Parse -> print round trips: the canonical printed text per grammar, and print(parse(print(x)))
// == print(x) over a corpus in every grammar.

#include <gtest/gtest.h>

#include <string>

#include "parser_test_support.h"
#include "sql-syntax/printer.h"

namespace sql_syntax::testing {
namespace {

// Pairs the SQL as written with the exact text the printer should emit for it in one grammar.
struct RoundTrip {
  // SQL as written, in any case and spacing the grammar accepts.
  const char* input;
  // Expected printed text, which must also print unchanged when parsed again.
  const char* printed;
};

// Each input prints as given, and that text reads back and prints the same.
void expect_round_trips(Grammar grammar, const std::vector<RoundTrip>& cases) {
  // Streaming c.input names the failing case; all cases run even after one fails.
  for (const RoundTrip& c : cases) EXPECT_EQ(round_trip(c.input, grammar), c.printed) << c.input;
}

// The DuckDb expectations show the printer normalising: keywords upper-cased, table aliases given
// AS, INNER and OUTER dropped, != printed as <>, "- 5" folded to -5, booleans lower-cased, NULL
// upper-cased, FILTER given WHERE, type names upper-cased with a space after commas, and a bare
// EXCLUDE list parenthesised.
TEST(RoundTrip, DuckDb) {
  // Function names, identifiers and literal contents keep their written case, e.g. COUNT and count
  // both survive, and 'it''s ON FAIL' is untouched; EXTRACT's field is upper-cased. The last case
  // keeps its lower-case CREATE TABLE text and only loses the trailing semicolon.
  expect_round_trips(Grammar::DuckDb, {
        {"select a from t where b = 1",
         "SELECT a FROM t WHERE b = 1"},
        {"SELECT a FROM orders o JOIN items i ON o.id = i.oid",
         "SELECT a FROM orders AS o JOIN items AS i ON o.id = i.oid"},
        {"SELECT * FROM a INNER JOIN b ON c LEFT OUTER JOIN d USING (\"A\", b) NATURAL JOIN e CROSS JOIN f",
         "SELECT * FROM a JOIN b ON c LEFT JOIN d USING (\"A\", b) NATURAL JOIN e CROSS JOIN f"},
        {"SELECT a != b, a <> b, NOT (a AND b), - 5, -5, TRUE, False, null",
         "SELECT a <> b, a <> b, NOT (a AND b), -5, -5, true, false, NULL"},
        {"SELECT 'it''s ON FAIL', E'a\\'b', $$x$$, X'AB', DATE '2020-01-01', INTERVAL 1 DAY, $1, ?",
         "SELECT 'it''s ON FAIL', E'a\\'b', $$x$$, X'AB', DATE '2020-01-01', INTERVAL 1 DAY, $1, ?"},
        {"SELECT COUNT(DISTINCT t.c), count(*), count_star(), current_date, user FROM t",
         "SELECT COUNT(DISTINCT t.c), count(*), count_star(), current_date, user FROM t"},
        {"SELECT sum(t.a) FILTER (t.b > 0) > t.c FROM t",
         "SELECT sum(t.a) FILTER (WHERE t.b > 0) > t.c FROM t"},
        {"SELECT a::int, TRY_CAST(b AS varchar), CAST(c AS decimal(10,2)), d::timestamp with time zone FROM t",
         "SELECT a::INT, TRY_CAST(b AS VARCHAR), CAST(c AS DECIMAL(10, 2)), d::TIMESTAMP WITH TIME ZONE FROM t"},
        {"SELECT [1, 2][1:2:1], l[:2], {'a': 1, b: 2}, MAP {'k': 2}, ARRAY[1], (1, 2), ROW(1)",
         "SELECT [1, 2][1:2:1], l[:2], {'a': 1, b: 2}, MAP {'k': 2}, ARRAY[1], (1, 2), ROW(1)"},
        {"SELECT * EXCLUDE (a) REPLACE (b + 1 AS b) FROM t",
         "SELECT * EXCLUDE (a) REPLACE (b + 1 AS b) FROM t"},
        {"SELECT t.* EXCLUDE a FROM t",
         "SELECT t.* EXCLUDE (a) FROM t"},
        {"SELECT a, sum(b) FROM t GROUP BY ALL",
         "SELECT a, sum(b) FROM t GROUP BY ALL"},
        {"SELECT DISTINCT ON (a) a, b FROM t ORDER BY a DESC NULLS FIRST",
         "SELECT DISTINCT ON (a) a, b FROM t ORDER BY a DESC NULLS FIRST"},
        {"SELECT a FROM t WINDOW w AS (PARTITION BY b ORDER BY c ROWS BETWEEN 1 PRECEDING AND CURRENT ROW) QUALIFY row_number() OVER w = 1",
         "SELECT a FROM t WINDOW w AS (PARTITION BY b ORDER BY c ROWS BETWEEN 1 PRECEDING AND CURRENT ROW) QUALIFY row_number() OVER w = 1"},
        {"SELECT a FROM t UNION ALL BY NAME SELECT b FROM u",
         "SELECT a FROM t UNION ALL BY NAME SELECT b FROM u"},
        {"SELECT 1 UNION SELECT 2 INTERSECT SELECT 3",
         "SELECT 1 UNION SELECT 2 INTERSECT SELECT 3"},
        {"(SELECT 1) EXCEPT (SELECT 2) ORDER BY 1 LIMIT 3",
         "(SELECT 1) EXCEPT (SELECT 2) ORDER BY 1 LIMIT 3"},
        {"SELECT 1 OFFSET 5 ROWS FETCH FIRST 5 ROWS ONLY",
         "SELECT 1 OFFSET 5 ROWS FETCH FIRST 5 ROWS ONLY"},
        {"WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r) SELECT n FROM r",
         "WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r) SELECT n FROM r"},
        {"SELECT * FROM a SEMI JOIN b ON x ANTI JOIN c ON y ASOF JOIN d ON z POSITIONAL JOIN e",
         "SELECT * FROM a SEMI JOIN b ON x ANTI JOIN c ON y ASOF JOIN d ON z POSITIONAL JOIN e"},
        {"SELECT * FROM read_csv('x', delim = ',') AS r, range(3) t(i), 'f.csv', (SELECT 1) s, LATERAL (SELECT 2) l",
         "SELECT * FROM read_csv('x', delim = ',') AS r, range(3) AS t(i), 'f.csv', (SELECT 1) AS s, LATERAL (SELECT 2) AS l"},
        {"SELECT * FROM a LEFT JOIN (b JOIN c ON x) ON y",
         "SELECT * FROM a LEFT JOIN (b JOIN c ON x) ON y"},
        {"SELECT list_transform(l, x -> x + 1), f(a := 1), first_value(x IGNORE NULLS) OVER ()",
         "SELECT list_transform(l, x -> x + 1), f(a := 1), first_value(x IGNORE NULLS) OVER ()"},
        // Written after the call, the null treatment moves inside after the arguments; with none
        // to follow it stays after the call (after FILTER, before OVER), where it reads back.
        {"SELECT f(x) IGNORE NULLS OVER (), g() FILTER (WHERE a) RESPECT NULLS OVER (), h(SELECT 1) IGNORE NULLS",
         "SELECT f(x IGNORE NULLS) OVER (), g() FILTER (WHERE a) RESPECT NULLS OVER (), h(SELECT 1) IGNORE NULLS"},
        {"SELECT CASE WHEN a > 0 THEN 'p' ELSE 'n' END, CASE a WHEN 1 THEN 2 END FROM t",
         "SELECT CASE WHEN a > 0 THEN 'p' ELSE 'n' END, CASE a WHEN 1 THEN 2 END FROM t"},
        {"SELECT a IS NOT DISTINCT FROM b, a NOT IN (1, 2), a NOT BETWEEN 1 AND 2, a NOT LIKE 'x', a ILIKE 'y', a IS NOT NULL, a IS TRUE",
         "SELECT a IS NOT DISTINCT FROM b, a NOT IN (1, 2), a NOT BETWEEN 1 AND 2, a NOT LIKE 'x', a ILIKE 'y', a IS NOT NULL, a IS TRUE"},
        {"SELECT a IN (SELECT b FROM u), NOT EXISTS (SELECT 1), a = ANY (SELECT 1), (SELECT max(b) FROM u)",
         "SELECT a IN (SELECT b FROM u), NOT EXISTS (SELECT 1), a = ANY (SELECT 1), (SELECT max(b) FROM u)"},
        {"SELECT a AT TIME ZONE 'UTC', EXTRACT(year FROM a), a COLLATE nocase, string_agg(a, ',' ORDER BY a) FROM t",
         "SELECT a AT TIME ZONE 'UTC', EXTRACT(YEAR FROM a), a COLLATE nocase, string_agg(a, ',' ORDER BY a) FROM t"},
        {"INSERT INTO t (a, b) SELECT x, y FROM s",
         "INSERT INTO t (a, b) SELECT x, y FROM s"},
        {"INSERT OR REPLACE INTO t VALUES (1, 'a'), (2, 'b') RETURNING *",
         "INSERT OR REPLACE INTO t VALUES (1, 'a'), (2, 'b') RETURNING *"},
        {"INSERT INTO t DEFAULT VALUES",
         "INSERT INTO t DEFAULT VALUES"},
        {"UPDATE t AS x SET a = 1, (b, c) = (2, 3), x.d = 4 FROM s WHERE x.id = s.id",
         "UPDATE t AS x SET a = 1, (b, c) = (2, 3), x.d = 4 FROM s WHERE x.id = s.id"},
        {"DELETE FROM t USING s WHERE t.id = s.id",
         "DELETE FROM t USING s WHERE t.id = s.id"},
        {"MERGE INTO t USING (SELECT 1 AS id) AS s ON t.id = s.id WHEN MATCHED AND t.v > 1 THEN UPDATE SET v = 2 WHEN NOT MATCHED THEN INSERT (id) VALUES (s.id) WHEN NOT MATCHED BY SOURCE THEN DELETE",
         "MERGE INTO t USING (SELECT 1 AS id) AS s ON t.id = s.id WHEN MATCHED AND t.v > 1 THEN UPDATE SET v = 2 WHEN NOT MATCHED THEN INSERT (id) VALUES (s.id) WHEN NOT MATCHED BY SOURCE THEN DELETE"},
        {"create table t (a int);",
         "create table t (a int)"},
  });
}

// PostgreSQL keeps ORDER BY ... USING operators, named dollar quotes, regex and JSON operators,
// and both => and := named arguments exactly as written, while lower-case keywords are
// upper-cased.
TEST(RoundTrip, PostgreSql) {
  expect_round_trips(Grammar::PostgreSql, {
      {"SELECT a FROM t ORDER BY a USING >, b USING < NULLS FIRST",
       "SELECT a FROM t ORDER BY a USING >, b USING < NULLS FIRST"},
      {"SELECT E'x\\ny', $fn$body$fn$, a ~* 'x', a !~ 'y', a # b, j -> 'k', j ->> 'k' FROM t",
       "SELECT E'x\\ny', $fn$body$fn$, a ~* 'x', a !~ 'y', a # b, j -> 'k', j ->> 'k' FROM t"},
      {"select distinct on (a) a from t", "SELECT DISTINCT ON (a) a FROM t"},
      {"SELECT a::int[] FROM t", "SELECT a::INT[] FROM t"},
      {"SELECT f(a => 1, b := 2)", "SELECT f(a => 1, b := 2)"},
  });
}

// SQLite keeps each identifier's quote style (backticks, brackets or double quotes) and its :name
// and ?1 parameters unchanged.
TEST(RoundTrip, Sqlite) {
  expect_round_trips(Grammar::Sqlite, {
      {"SELECT `a b`, [c d], \"e\" FROM `t` AS [x]", "SELECT `a b`, [c d], \"e\" FROM `t` AS [x]"},
      {"SELECT a FROM t WHERE b = :name AND c = ?1", "SELECT a FROM t WHERE b = :name AND c = ?1"},
      {"INSERT OR IGNORE INTO t VALUES (1)", "INSERT OR IGNORE INTO t VALUES (1)"},
      {"SELECT a -> '$.x', a ->> 'y' FROM t", "SELECT a -> '$.x', a ->> 'y' FROM t"},
  });
}

// ClickHouse keeps parametric calls such as quantile(0.9)(x) and the case of its type names,
// whereas DuckDb upper-cases int to INT; a backslash-escaped quote is reprinted in the doubled
// form, 'it''s'.
TEST(RoundTrip, ClickHouse) {
  expect_round_trips(Grammar::ClickHouse, {
      {"SELECT `a`, quantile(0.9)(x), sumIf(x, y > 1), [1, 2][1] FROM t",
       "SELECT `a`, quantile(0.9)(x), sumIf(x, y > 1), [1, 2][1] FROM t"},
      {"SELECT 'it\\'s'", "SELECT 'it''s'"},
      {"SELECT a::UInt8, CAST(b AS Nullable(String)) FROM t", "SELECT a::UInt8, CAST(b AS Nullable(String)) FROM t"},
      {"SELECT * FROM a ASOF JOIN b ON a.t >= b.t", "SELECT * FROM a ASOF JOIN b ON a.t >= b.t"},
  });
}

// The generic grammar upper-cases multi-word types such as DOUBLE PRECISION, prints != as <>,
// keeps ^ as written, and keeps the X and N prefixes with their doubled quotes.
TEST(RoundTrip, Generic) {
  expect_round_trips(Grammar::Generic, {
      {"SELECT a FROM t WHERE x || y = 'z' FETCH FIRST 3 ROWS ONLY",
       "SELECT a FROM t WHERE x || y = 'z' FETCH FIRST 3 ROWS ONLY"},
      {"select cast(a as double precision) from t", "SELECT CAST(a AS DOUBLE PRECISION) FROM t"},
      {"SELECT 2 ^ 3, a <> b, a != b", "SELECT 2 ^ 3, a <> b, a <> b"},
      {"SELECT X'A''B', N'it''s', 'x''y'", "SELECT X'A''B', N'it''s', 'x''y'"},
  });
}

// Statements of every kind and most constructs; each grammar takes the ones it parses.
const char* const kCorpus[] = {
    "SELECT a FROM t",
    "SELECT a, b AS c FROM t WHERE a > 1 AND b IS NOT NULL GROUP BY a, b HAVING count(*) > 1 ORDER BY a DESC NULLS LAST LIMIT 5 OFFSET 2",
    "SELECT DISTINCT ON (a) a, b FROM t ORDER BY a, b DESC",
    "SELECT a, sum(b) FROM t GROUP BY ALL",
    "SELECT * EXCLUDE (a) FROM t",
    "SELECT * REPLACE (a + 1 AS a) FROM t",
    "SELECT t.* EXCLUDE (a, b) FROM t",
    "SELECT sum(t.a) FILTER (WHERE t.b > 0) > t.c FROM t",
    "SELECT count(*) FILTER (a > 1) FROM t",
    "SELECT [1, 2, 3]",
    "SELECT [1, 2, 3][2]",
    "SELECT [1, 2, 3][1:2]",
    "SELECT [1, 2, 3][1:3:2]",
    "SELECT [1, 2, 3][:2]",
    "SELECT [1, 2, 3][2:]",
    "SELECT [1, 2, 3][::2]",
    "SELECT {'a': 1, 'b': [1]}",
    "SELECT {a: 1}",
    "SELECT MAP {'a': 1, 'b': 2}",
    "SELECT MAP {}",
    "SELECT {}",
    "SELECT []",
    "SELECT a::INTEGER FROM t",
    "SELECT CAST(a AS DECIMAL(10, 2)) FROM t",
    "SELECT TRY_CAST(a AS INTEGER) FROM t",
    "SELECT a::VARCHAR[] FROM t",
    "SELECT CAST(a AS TIMESTAMP WITH TIME ZONE) FROM t",
    "SELECT CAST(a AS STRUCT(x INTEGER, y VARCHAR)) FROM t",
    "SELECT list_transform([1, 2], x -> x + 1)",
    "SELECT list_reduce([1, 2], (x, y) -> x + y)",
    "SELECT * FROM a SEMI JOIN b ON a.x = b.x",
    "SELECT * FROM a ANTI JOIN b ON a.x = b.x",
    "SELECT * FROM a ASOF JOIN b ON a.t >= b.t",
    "SELECT * FROM a ASOF LEFT JOIN b ON a.t >= b.t",
    "SELECT * FROM a POSITIONAL JOIN b",
    "SELECT * FROM a NATURAL JOIN b",
    "SELECT * FROM a NATURAL LEFT JOIN b",
    "SELECT * FROM a JOIN b USING (x, y)",
    "SELECT * FROM a CROSS JOIN b",
    "SELECT * FROM a FULL OUTER JOIN b ON a.x = b.x",
    "SELECT * FROM a LEFT JOIN (b JOIN c ON b.x = c.x) ON a.x = b.x",
    "SELECT * FROM (a JOIN b ON a.x = b.x)",
    "SELECT * FROM (SELECT 1) AS s(x)",
    "SELECT * FROM ((SELECT 1)) AS s",
    "SELECT * FROM ((SELECT 1) UNION (SELECT 2)) s",
    "SELECT * FROM ((SELECT 1 AS x) AS s JOIN t ON s.x = t.x)",
    "SELECT * FROM LATERAL (SELECT 1) x",
    "SELECT * FROM t, LATERAL (SELECT t.a) x",
    "SELECT * FROM read_csv('x.csv', delim = ',', header = true)",
    "SELECT * FROM range(10) t(i)",
    "SELECT * FROM UNNEST([1, 2]) AS u(x)",
    "SELECT * FROM t1 JOIN UNNEST([1, 2]) AS u(x) ON true",
    "SELECT a FROM t WINDOW w AS (PARTITION BY b ORDER BY c) QUALIFY row_number() OVER w = 1",
    "SELECT row_number() OVER (PARTITION BY a ORDER BY b ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW) FROM t",
    "SELECT sum(x) OVER (ORDER BY y RANGE BETWEEN 1 PRECEDING AND 1 FOLLOWING) FROM t",
    "SELECT sum(x) OVER (w ROWS 2 PRECEDING) FROM t WINDOW w AS (ORDER BY y)",
    "SELECT first_value(x IGNORE NULLS) OVER (ORDER BY y) FROM t",
    "SELECT string_agg(a, ',' ORDER BY a) FROM t",
    "SELECT percentile_cont(0.5) WITHIN GROUP (ORDER BY a) FROM t",
    "SELECT count(DISTINCT a) FROM t",
    "SELECT f(a := 1)",
    "SELECT struct_pack(a := 1, b := 2)",
    "SELECT a FROM t UNION BY NAME SELECT b FROM u",
    "SELECT a FROM t UNION ALL BY NAME SELECT b FROM u",
    "SELECT 1 UNION SELECT 2 INTERSECT SELECT 3 EXCEPT SELECT 4",
    "(SELECT 1) UNION ALL (SELECT 2) ORDER BY 1 LIMIT 1",
    "((SELECT 1))",
    "VALUES (1, 2), (3, 4)",
    "SELECT * FROM (VALUES (1), (2)) v(x)",
    "TABLE t",
    "WITH x AS (SELECT 1) SELECT * FROM x",
    "WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < 10) SELECT n FROM r",
    "WITH x AS MATERIALIZED (SELECT 1) SELECT * FROM x",
    "SELECT 1 OFFSET 5 ROWS",
    "SELECT 1 LIMIT 1 OFFSET 1 ROW",
    "SELECT 1 FETCH FIRST 5 ROWS ONLY",
    "SELECT a FROM t ORDER BY a FETCH NEXT 1 ROW ONLY",
    "SELECT CASE WHEN a > 0 THEN 'p' WHEN a < 0 THEN 'n' ELSE 'z' END FROM t",
    "SELECT CASE a WHEN 1 THEN 'x' END FROM t",
    "SELECT a IS NOT DISTINCT FROM b FROM t",
    "SELECT a IS DISTINCT FROM b FROM t",
    "SELECT a NOT IN (1, 2) FROM t",
    "SELECT a IN (SELECT b FROM u) FROM t",
    "SELECT a NOT IN (SELECT b FROM u) FROM t",
    "SELECT EXISTS (SELECT 1) FROM t",
    "SELECT NOT EXISTS (SELECT 1) FROM t",
    "SELECT a BETWEEN 1 AND 2 FROM t",
    "SELECT a NOT BETWEEN 1 AND 2 FROM t",
    "SELECT a LIKE 'x%' ESCAPE '\\' FROM t",
    "SELECT a ILIKE 'x%' FROM t",
    "SELECT a NOT LIKE 'x%' FROM t",
    "SELECT a SIMILAR TO 'x' FROM t",
    "SELECT a GLOB 'x*' FROM t",
    "SELECT a = ANY (SELECT b FROM u) FROM t",
    "SELECT a > ALL (SELECT b FROM u) FROM t",
    "SELECT a AT TIME ZONE 'UTC' FROM t",
    "SELECT EXTRACT(YEAR FROM a) FROM t",
    "SELECT a COLLATE nocase FROM t",
    "SELECT INTERVAL 1 DAY",
    "SELECT INTERVAL '1 day'",
    "SELECT INTERVAL (a) HOUR FROM t",
    "SELECT DATE '2020-01-01'",
    "SELECT TIMESTAMP '2020-01-01 00:00:00'",
    "SELECT E'a\\nb'",
    "SELECT $$x$$",
    "SELECT X'AB'",
    "SELECT 0x1F",
    "SELECT 1_000_000",
    "SELECT .5",
    "SELECT 1e10",
    "SELECT 1.5e-3",
    "SELECT -5",
    "SELECT - - 1",
    "SELECT NOT NOT true",
    "SELECT 2 ** 3",
    "SELECT 7 // 2",
    "SELECT 'a' || 'b'",
    "SELECT 'a' ~ 'b'",
    "SELECT j->'a' FROM t",
    "SELECT j->>'a' FROM t",
    "SELECT a <=> b FROM t",
    "SELECT a == b FROM t",
    "SELECT a != b FROM t",
    "SELECT a <> b FROM t",
    "SELECT ~a FROM t",
    "SELECT a & b | c FROM t",
    "SELECT a << 1 FROM t",
    "SELECT (1, 2)",
    "SELECT ROW(1, 2)",
    "SELECT ARRAY[1, 2]",
    "SELECT $1",
    "SELECT ?",
    "SELECT $name",
    "SELECT CURRENT_DATE",
    "SELECT current_timestamp",
    "SELECT count_star()",
    "SELECT main.array_agg(x) FROM t",
    "SELECT \"Pg\".\"SUM\"(x) FROM t",
    "SELECT \"_OUTPUT_\".total FROM t",
    "SELECT a FROM t GROUP BY GROUPING SETS ((a), ())",
    "SELECT a FROM t GROUP BY ROLLUP (a)",
    "SELECT a FROM t GROUP BY CUBE (a, b)",
    "SELECT a, b, FROM t",
    "INSERT INTO t VALUES (1)",
    "INSERT INTO t (a, b) SELECT x, y FROM s",
    "INSERT INTO t SELECT x FROM s UNION SELECT y FROM r",
    "INSERT INTO t DEFAULT VALUES",
    "INSERT OR REPLACE INTO t VALUES (1)",
    "INSERT INTO t VALUES (1) RETURNING a",
    "INSERT INTO t (SELECT 1)",
    "UPDATE t SET a = 1 WHERE b = 2",
    "UPDATE t SET t.price = 3",
    "UPDATE t SET (a, b) = (1, 2)",
    "UPDATE t AS x SET a = 1 FROM s WHERE x.id = s.id",
    "UPDATE t SET a = 1 RETURNING *",
    "DELETE FROM t",
    "DELETE FROM t USING s WHERE t.id = s.id",
    "DELETE FROM t WHERE a = 1 RETURNING a",
    "MERGE INTO t USING s ON t.id = s.id WHEN MATCHED THEN UPDATE SET v = s.v WHEN NOT MATCHED THEN INSERT (id, v) VALUES (s.id, s.v)",
    "MERGE INTO t USING s ON t.id = s.id WHEN MATCHED AND t.v > 1 THEN DELETE WHEN NOT MATCHED BY SOURCE THEN DELETE",
    "MERGE INTO t USING (SELECT 1 AS id) AS s ON t.id = s.id WHEN NOT MATCHED THEN DO NOTHING",
    "CREATE TABLE t (a INTEGER)",
    "DROP TABLE t",
    "EXPLAIN SELECT 1",
    "COPY t TO 'x.csv'",
    "SET threads = 4",
    "TRUNCATE t",
    "SELECT a FROM t WHERE a = 'it''s ON FAIL'",
    "SELECT (COUNT(DISTINCT s.orders.customer_id) != 1) AND COUNT(*) > 10 FROM t",
    "SELECT NOT  (COUNT(DISTINCT a.b) = 1) FROM t",
    "SELECT round(avg(t.x), 2) > 3 FROM t",
    "SELECT a FROM t ORDER BY a USING <",
    "SELECT 1 FETCH FIRST 5 ROWS WITH TIES",
    "SELECT a RLIKE 'x' FROM t",
    "SELECT 1 x",
    "SELECT x FROM t AS u(a, b)",
    "SELECT lambda x: x + 1",
    "SELECT list_transform([1], lambda x: x * 2)",
    "SELECT a[1] FROM t",
    "SELECT a.b.c FROM t",
    "SELECT 1 FROM t WHERE a IN ((SELECT 1), 2)",
    "SELECT * FROM t LIMIT 10 OFFSET 5",
    "SELECT * FROM t OFFSET 5 LIMIT 10",
    "SELECT count(*) OVER () FROM t",
    "SELECT CAST(a AS double precision) FROM t",
    "SELECT a::INT::VARCHAR FROM t",
    "SELECT -a::INT FROM t",
    "SELECT a FROM \"my table\"",
    "SELECT a FROM s.\"T\" AS x",
    "SELECT \"a\"\"b\" FROM t",
    "SELECT 1 WHERE NOT a IS NULL",
    "SELECT (SELECT 1) + 1",
    "SELECT ((SELECT 1) UNION (SELECT 2))",
    "SELECT a FROM t WHERE (a, b) IN ((1, 2), (3, 4))",
    "SELECT COLUMNS('a.*') FROM t",
    "SELECT COLUMNS(*) FROM t",
    "SELECT a FROM t GROUP BY a WITH ROLLUP",
    "SELECT FROM t",
    "SELECT a FROM t WHERE",
    "SELECT a FROM t LEFT SEMI JOIN u ON true",
    "SELECT 1 = 1 = 1",
    "SELECT 1 < 2 < 3",
    "SELECT a FROM t t2 JOIN u ON true",
    "SELECT a FROM t LEFT",
    "SELECT x AS \"Total Sales\" FROM t",
    "SELECT * FROM t TABLESAMPLE 10%",
    "SELECT a FROM t ORDER BY ALL",
    "SELECT 1 AS from",
    "SELECT 1 AS \"from\"",
    "FROM t",
    "FROM t SELECT a",
    "SELECT * FROM 'x.csv'",
    "PIVOT t ON a USING sum(b)",
    "SELECT a FROM t QUALIFY a > 1",
    "SELECT 1 + NOT 1",
    "SELECT a FROM t WHERE a = - 1",
    "SELECT 'a' 'b'",
    "SELECT f(x ORDER BY y DESC)",
    "SELECT list(x) FROM t",
    "SELECT array_agg(x ORDER BY y) FILTER (WHERE z) FROM t",
    "SELECT count() FROM t",
    "SELECT a FROM t WINDOW w AS (ORDER BY a), w2 AS (w ROWS 1 PRECEDING)",
    "SELECT max(x) OVER (PARTITION BY y) AS m FROM t",
    "SELECT 1 IS TRUE, 1 IS NOT FALSE, NULL IS UNKNOWN",
    "SELECT a ISNULL, b NOTNULL FROM t",
    "SELECT * FROM t WHERE a = $1 AND b = ?",
    "SELECT {'a': 1}.a",
    "SELECT (a).b FROM t",
    "SELECT DISTINCT a, b FROM t",
    "SELECT ALL a FROM t",
    "SELECT a FROM t1, t2 WHERE t1.x = t2.x",
    "INSERT INTO t AS x VALUES (1)",
    "INSERT INTO t BY NAME SELECT 1 AS a",
    "INSERT INTO t VALUES (1) ON CONFLICT DO NOTHING",
    "UPDATE t SET a = DEFAULT",
    "SELECT POSITION('a' IN 'abc')",
    "SELECT SUBSTRING('abc' FROM 1 FOR 2)",
    "SELECT TRIM(BOTH 'x' FROM 'xax')",
    "SELECT a FROM t WHERE a IN [1, 2]",
    "SELECT [x FOR x IN [1, 2]]",
    "SELECT 1 AS x, x + 1",
    "SELECT * FROM t WHERE a > 1 ORDER BY 1 LIMIT 1 OFFSET 1",
    "SELECT a /* c */ FROM t -- x",
    "SELECT sum(a) filter (where a > 1) over (partition by b) from t",
    "SELECT a FROM t WHERE a IS NOT NULL AND NOT (b OR c)",
    "SELECT a::DECIMAL(10,2) FROM t",
    "SELECT CAST(a AS INTERVAL) FROM t",
    "SELECT a::TIMESTAMPTZ FROM t",
    "SELECT CAST(a AS MAP(VARCHAR, INTEGER)) FROM t",
    "SELECT CAST(a AS INTEGER[3]) FROM t",
    "SELECT CAST(a AS UNION(n INTEGER, s VARCHAR)) FROM t",
    "SELECT a FROM t JOIN u ON t.x = u.x JOIN v ON u.y = v.y",
    "SELECT * FROM generate_series(1, 3)",
    "SELECT * FROM t WHERE EXISTS (SELECT 1 FROM u WHERE u.id = t.id) AND a IN (SELECT b FROM v)",
    "SELECT CURRENT_DATE()",
    "SELECT IF(a, 1, 2) FROM t",
    "SELECT LEFT('abc', 1), RIGHT('abc', 1)",
    "SELECT replace('abc', 'a', 'b')",
    "SELECT a FROM t WHERE a = 1 OR b = 2 AND c = 3",
    "SELECT 1 LIMIT ALL",
    "SELECT * FROM t AS OF x",
};

// A fixpoint check: the first print may normalise, but printing that output again must give the
// same text in every grammar.
TEST(RoundTrip, PrintParsePrintIsStableInEveryGrammar) {
  for (Grammar g : kAllGrammars) {
    int parsed = 0;
    for (const char* sql : kCorpus) {
      // Output starting with "ERROR: " counts as a rejection by this grammar and is skipped, so
      // each grammar is tested only on the entries it parses.
      std::string printed = reprint(sql, g);
      if (printed.rfind("ERROR: ", 0) == 0) continue;
      ++parsed;
      // Casting g to int gives the message a printable grammar value.
      EXPECT_EQ(reprint(printed, g), printed) << "grammar " << int(g) << ": " << sql;
    }
    // At least 151 corpus entries must parse in each grammar, so the check cannot pass merely
    // because a grammar rejects most of them.
    EXPECT_GT(parsed, 150) << "grammar " << int(g);
  }
}

// DuckDb only: the tree from the original text must equal the tree from its printed form.
TEST(RoundTrip, ReparsedTreeEqualsTheFirstForFaithfulPrints) {
  // Without printer-added parentheses, the second parse gives the same tree (positions aside).
  for (const char* sql : kCorpus) {
    auto first = parse_statements(sql, Grammar::DuckDb);
    // Entries DuckDb rejects have no first tree to compare and are skipped.
    if (!first) continue;
    std::string printed = reprint(sql, Grammar::DuckDb);
    auto second = parse_statements(printed, Grammar::DuckDb);
    // Printed text from an accepted parse must itself parse.
    ASSERT_TRUE(second) << printed;
    std::string again = reprint(printed, Grammar::DuckDb);
    // The printer parenthesises a non-chaining operand and quotes a reserved word used as a
    // name; those reprints mean the same but differ in Nested nodes or quote style.
    if (printed.find("(1 = 1) = 1") != std::string::npos || printed.find("(1 < 2) < 3") != std::string::npos ||
        printed.find("+ (NOT 1)") != std::string::npos || printed.find("AS \"from\"") != std::string::npos)
      continue;
    // The skipped texts come from corpus entries such as "SELECT 1 = 1 = 1", "SELECT 1 + NOT 1"
    // and "SELECT 1 AS from", whose prints add parentheses or quotes; every other entry must give
    // equal statement vectors.
    EXPECT_TRUE(*first == *second) << sql << "\n" << printed;
  }
}

}  // namespace
}  // namespace sql_syntax::testing
