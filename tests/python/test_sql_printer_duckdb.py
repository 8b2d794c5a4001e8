"""The SQL printer checked against a real DuckDB.

Every statement of the corpus is parsed and printed by build/bin/sql-roundtrip; the printed text
must print again to itself, and DuckDB must answer the original text and the printed text with
the same columns and the same rows (in the same order when the statement orders its result).
Identifiers and literals built to break out of their quotes must come back as the same query.
The fail-closed kill filter is taken from the real builder (build/bin/sql-build-filter) and run
to show that it stops a query unless its predicate is true for every row.
"""

import collections
import pathlib
import subprocess

import pytest

duckdb = pytest.importorskip("duckdb")

REPO = pathlib.Path(__file__).resolve().parents[2]
BIN = REPO / "build" / "bin"
ROUNDTRIP = BIN / "sql-roundtrip"
BUILD_FILTER = BIN / "sql-build-filter"

if not ROUNDTRIP.is_file():
    pytest.skip(
        f"{ROUNDTRIP} is missing: build the project first (make build)", allow_module_level=True
    )

TIMEOUT = 20


def run_tool(tool, text, *args):
    return subprocess.run(
        [str(tool), *args],
        input=text.encode("utf-8"),
        capture_output=True,
        timeout=TIMEOUT,
    )


def reprint(sql):
    """The printer's text for `sql` (DuckDB grammar). Fails the test on a parse error or crash."""
    proc = run_tool(ROUNDTRIP, sql, "--dialect", "duckdb")
    out = proc.stdout.decode("utf-8")
    assert proc.returncode == 0, (
        f"sql-roundtrip exit {proc.returncode} for {sql!r}: {out!r} {proc.stderr.decode('utf-8')!r}"
    )
    assert out.endswith("\n")
    return out[:-1]


SETUP = r'''
CREATE TABLE t (id INTEGER, name VARCHAR, score DOUBLE, d DATE, tags VARCHAR[], grp VARCHAR);
INSERT INTO t VALUES
  (1, 'alice', 10.5, DATE '2024-01-01', ['a', 'b'], 'x'),
  (2, 'O''Brien', NULL, DATE '2024-02-15', [], 'x'),
  (3, NULL, 7.0, NULL, NULL, 'y'),
  (4, 'it''s "q"', -3.25, DATE '2023-12-31', ['c'], NULL),
  (5, 'bob_%', 0.0, DATE '2024-03-01', ['a', NULL], 'y'),
  (6, 'Bobby', 7.0, DATE '2024-03-01', ['b'], 'x');
CREATE TABLE u (id INTEGER, t_id INTEGER, amount DECIMAL(10, 2), note VARCHAR, ts TIMESTAMP);
INSERT INTO u VALUES
  (10, 1, 100.00, 'first', TIMESTAMP '2024-01-01 10:00:00'),
  (11, 1, 50.50, NULL, TIMESTAMP '2024-01-02 11:00:00'),
  (12, 2, NULL, 'x''y', TIMESTAMP '2024-01-03 09:30:00'),
  (13, 9, 7.25, 'orphan', TIMESTAMP '2024-01-04 00:00:00'),
  (14, NULL, 1.00, 'nul', NULL);
CREATE TABLE s (id INTEGER, v VARCHAR);
INSERT INTO s VALUES (1, 'one'), (3, 'three'), (3, 'three'), (7, 'seven'), (NULL, 'none');
CREATE TABLE prices (ticker VARCHAR, ts TIMESTAMP, price DOUBLE);
INSERT INTO prices VALUES
  ('A', TIMESTAMP '2024-01-01 09:00:00', 10.0), ('A', TIMESTAMP '2024-01-01 10:00:00', 11.0),
  ('B', TIMESTAMP '2024-01-01 09:30:00', 20.0);
CREATE TABLE trades (ticker VARCHAR, ts TIMESTAMP, qty INTEGER);
INSERT INTO trades VALUES
  ('A', TIMESTAMP '2024-01-01 09:15:00', 5), ('A', TIMESTAMP '2024-01-01 10:30:00', 7),
  ('B', TIMESTAMP '2024-01-01 09:00:00', 3), ('C', TIMESTAMP '2024-01-01 09:00:00', 1);
CREATE TABLE "odd table" ("col one" INTEGER, "say ""hi""" VARCHAR, "x FROM t) --" INTEGER,
                          "line
break" INTEGER, "/* c */" INTEGER, "ünï ✓" VARCHAR);
INSERT INTO "odd table" VALUES (1, 'a', 10, 100, 1000, 'é'), (2, NULL, 20, 200, 2000, NULL);
CREATE TABLE nested (id INTEGER, st STRUCT(a INTEGER, b VARCHAR), m MAP(VARCHAR, INTEGER));
INSERT INTO nested VALUES
  (1, {'a': 1, 'b': 'p'}, MAP {'k': 1, 'j': 2}),
  (2, {'a': NULL, 'b': 'q'}, MAP {'k': 3});
'''


@pytest.fixture(scope="module")
def db():
    con = duckdb.connect(":memory:")
    con.execute("SET threads = 1")
    con.execute(SETUP)
    yield con
    con.close()


# (statement, whether its result order is fixed by the statement)
CORPUS = [
    # joins
    ("SELECT t.id, u.id AS uid FROM t JOIN u ON t.id = u.t_id ORDER BY t.id, uid", True),
    ("select t.id, u.amount from t inner join u on t.id = u.t_id and u.amount > 10", False),
    ("SELECT t.id, u.id FROM t LEFT JOIN u ON t.id = u.t_id", False),
    ("SELECT t.id, u.id FROM t LEFT OUTER JOIN u ON u.t_id = t.id WHERE u.id IS NULL", False),
    ("SELECT t.id, u.id FROM t RIGHT JOIN u ON t.id = u.t_id", False),
    ("SELECT t.id, u.id FROM t RIGHT OUTER JOIN u ON t.id = u.t_id", False),
    ("SELECT t.id, u.id FROM t FULL OUTER JOIN u ON t.id = u.t_id", False),
    ("SELECT t.id, u.id FROM t FULL JOIN u ON t.id = u.t_id AND u.amount IS NOT NULL", False),
    ("SELECT t.id, s.v FROM t CROSS JOIN s WHERE t.id < 3", False),
    ("SELECT * FROM t SEMI JOIN u ON t.id = u.t_id", False),
    ("SELECT id, name FROM t ANTI JOIN u ON t.id = u.t_id", False),
    (
        "SELECT tr.ticker, tr.ts, p.price FROM trades tr ASOF JOIN prices p "
        "ON tr.ticker = p.ticker AND tr.ts >= p.ts",
        False,
    ),
    (
        "SELECT tr.ticker, tr.qty, p.price FROM trades AS tr ASOF LEFT JOIN prices AS p "
        "ON tr.ticker = p.ticker AND tr.ts >= p.ts ORDER BY tr.ticker, tr.ts",
        True,
    ),
    ("SELECT * FROM t POSITIONAL JOIN s", False),
    ("SELECT id, name, v FROM t JOIN s USING (id)", False),
    ("SELECT * FROM t LEFT JOIN s USING (id) ORDER BY id, v NULLS FIRST", True),
    ("SELECT * FROM t NATURAL JOIN s", False),
    ("SELECT * FROM s NATURAL LEFT JOIN t", False),
    ("SELECT t.id, s.v FROM t, s WHERE t.id = s.id", False),
    (
        "SELECT t.id, u.id, s.v FROM t LEFT JOIN (u JOIN s ON u.t_id = s.id) ON t.id = u.t_id",
        False,
    ),
    (
        "SELECT t.id, x.m FROM t, LATERAL (SELECT max(u.amount) AS m FROM u WHERE u.t_id = t.id) AS x",
        False,
    ),
    ("SELECT a, b FROM t AS tt(a, b) WHERE a > 2", False),
    ("SELECT x.v * 2 FROM unnest([1, 2, 3]) AS x(v)", False),
    ("SELECT r.range FROM range(3) AS r JOIN t ON t.id = r.range", False),
    ("SELECT a.id, b.id FROM t AS a JOIN t AS b ON a.grp = b.grp AND a.id < b.id", False),
    # common table expressions
    (
        "WITH a AS (SELECT id, grp FROM t WHERE id > 1), b AS (SELECT grp, count(*) AS n FROM a "
        "GROUP BY grp) SELECT * FROM b ORDER BY grp NULLS LAST",
        True,
    ),
    (
        "WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < 10) "
        "SELECT sum(n), max(n) FROM r",
        False,
    ),
    ("WITH m AS MATERIALIZED (SELECT id FROM t) SELECT count(*) FROM m", False),
    ("WITH m AS NOT MATERIALIZED (SELECT id FROM t) SELECT count(*) FROM m, m AS m2", False),
    ("WITH c (x, y) AS (SELECT id, name FROM t) SELECT y FROM c WHERE x = 2", False),
    # set operations
    ("SELECT id FROM t UNION SELECT t_id FROM u", False),
    ("SELECT id FROM s UNION ALL SELECT id FROM s", False),
    ("SELECT id FROM s INTERSECT SELECT id FROM t", False),
    ("SELECT id FROM s INTERSECT ALL SELECT id FROM s WHERE id = 3", False),
    ("SELECT id FROM t EXCEPT SELECT id FROM s", False),
    ("SELECT id FROM s EXCEPT ALL SELECT 3", False),
    ("SELECT 1 AS a, 2 AS b UNION BY NAME SELECT 3 AS b, 4 AS a", False),
    ("SELECT 1 AS a UNION ALL BY NAME SELECT 2 AS b", False),
    ("SELECT 1 UNION SELECT 2 INTERSECT SELECT 2", False),
    ("SELECT 1 EXCEPT SELECT 1 UNION SELECT 2", False),
    ("SELECT 1 EXCEPT (SELECT 1 UNION SELECT 2)", False),
    ("(SELECT 1 UNION SELECT 2) EXCEPT SELECT 1", False),
    ("SELECT id FROM t UNION SELECT id FROM s ORDER BY 1 NULLS LAST LIMIT 3", True),
    ("(SELECT id FROM t ORDER BY id DESC LIMIT 2) UNION ALL (SELECT id FROM s ORDER BY id LIMIT 1)", False),
    ("SELECT 1 UNION ALL (SELECT 2 UNION SELECT 2)", False),
    ("SELECT 1 INTERSECT (SELECT 1 UNION ALL SELECT 1)", False),
    ("VALUES (1) UNION ALL VALUES (1)", False),
    ("SELECT 1 AS x UNION SELECT 2 ORDER BY x LIMIT 1 OFFSET 1", True),
    (
        "WITH a AS (SELECT 1 AS x), b AS (WITH c AS (SELECT x FROM a) SELECT * FROM c) SELECT * FROM b",
        False,
    ),
    # subqueries in every position
    ("SELECT id, (SELECT count(*) FROM u WHERE u.t_id = t.id) AS n FROM t", False),
    ("SELECT id FROM t WHERE id IN (SELECT t_id FROM u)", False),
    ("SELECT id FROM t WHERE id NOT IN (SELECT id FROM s WHERE id IS NOT NULL)", False),
    ("SELECT id FROM t WHERE EXISTS (SELECT 1 FROM u WHERE u.t_id = t.id AND u.amount > 60)", False),
    ("SELECT id FROM t WHERE NOT EXISTS (SELECT * FROM u WHERE u.t_id = t.id)", False),
    ("SELECT q.k, q.c FROM (SELECT grp AS k, count(*) AS c FROM t GROUP BY grp) AS q WHERE q.c > 1", False),
    ("SELECT grp FROM t GROUP BY grp HAVING count(*) > (SELECT count(*) FROM s WHERE id = 3)", False),
    ("SELECT id FROM t WHERE score > ALL (SELECT score FROM t WHERE id IN (3, 5))", False),
    ("SELECT id FROM t WHERE id = ANY (SELECT t_id FROM u)", False),
    ("SELECT id FROM t WHERE id <> SOME (SELECT 1)", False),
    ("SELECT id FROM t ORDER BY (SELECT max(amount) FROM u WHERE u.t_id = t.id) NULLS LAST, id", True),
    ("SELECT coalesce((SELECT v FROM s WHERE s.id = t.id LIMIT 1), 'none') FROM t", False),
    ("SELECT CASE WHEN id IN (SELECT id FROM s) THEN 'in' ELSE 'out' END FROM t", False),
    ("SELECT ARRAY(SELECT id FROM s WHERE id IS NOT NULL ORDER BY id) AS ids", False),
    # window functions, frames, QUALIFY, FILTER
    ("SELECT id, row_number() OVER (PARTITION BY grp ORDER BY id) AS rn FROM t", False),
    (
        "SELECT id, sum(score) OVER (ORDER BY id ROWS BETWEEN 1 PRECEDING AND CURRENT ROW) FROM t "
        "ORDER BY id",
        True,
    ),
    (
        "SELECT id, max(score) OVER (PARTITION BY grp ORDER BY id RANGE BETWEEN UNBOUNDED PRECEDING "
        "AND UNBOUNDED FOLLOWING) FROM t",
        False,
    ),
    ("SELECT id, lag(score, 1, 0) OVER w, lead(id) OVER w FROM t WINDOW w AS (ORDER BY id)", False),
    (
        "SELECT id, grp FROM t QUALIFY row_number() OVER (PARTITION BY grp ORDER BY id DESC) = 1",
        False,
    ),
    ("SELECT grp, count(*) FILTER (WHERE score > 0) AS pos FROM t GROUP BY grp", False),
    ("SELECT first_value(name IGNORE NULLS) OVER (ORDER BY id DESC) FROM t", False),
    # grouping
    ("SELECT grp, count(*) FROM t GROUP BY ALL", False),
    ("SELECT grp, id > 2 AS big, sum(score) FROM t GROUP BY ROLLUP (grp, big)", False),
    ("SELECT grp, d, count(*) FROM t GROUP BY GROUPING SETS ((grp), (d), ())", False),
    ("SELECT grp, id % 2 AS odd, count(*) FROM t GROUP BY CUBE (grp, odd)", False),
    ("SELECT grp, avg(score) FROM t GROUP BY grp HAVING avg(score) > 1 OR grp IS NULL", False),
    ("SELECT DISTINCT ON (grp) grp, id FROM t ORDER BY grp, id DESC", True),
    ("SELECT DISTINCT grp FROM t", False),
    (
        "SELECT id, rank() OVER w AS r FROM t WINDOW w AS (ORDER BY score DESC NULLS LAST) "
        "QUALIFY r <= 2 ORDER BY id",
        True,
    ),
    ("SELECT id FROM t ORDER BY id LIMIT (SELECT 2) OFFSET (SELECT 1)", True),
    ("SELECT count(DISTINCT grp), string_agg(name, ',' ORDER BY id DESC) FROM t", False),
    # CASE forms
    ("SELECT CASE WHEN score > 5 THEN 'hi' WHEN score > 0 THEN 'mid' ELSE 'lo' END FROM t", False),
    ("SELECT CASE grp WHEN 'x' THEN 1 WHEN 'y' THEN 2 END FROM t", False),
    ("SELECT CASE WHEN name IS NULL THEN NULL ELSE upper(name) END FROM t", False),
    # casts
    (
        "SELECT CAST(id AS VARCHAR), TRY_CAST(name AS INTEGER), '42'::INTEGER + 1, "
        "score::DECIMAL(10, 2) FROM t",
        False,
    ),
    ("SELECT CAST(tags AS VARCHAR[]), CAST('2024-01-02' AS DATE) - d FROM t", False),
    ("SELECT id::VARCHAR || '!' FROM t", False),
    ("SELECT DATE '2024-01-01', TIMESTAMP '2024-01-01 12:00:00', INTERVAL '3 days'", False),
    # IN, BETWEEN, pattern matching, IS [NOT] DISTINCT FROM
    ("SELECT id FROM t WHERE id IN (1, 3, 5) AND grp NOT IN ('q')", False),
    ("SELECT id FROM t WHERE score BETWEEN 0 AND 8 OR id NOT BETWEEN 2 AND 5", False),
    ("SELECT id FROM t WHERE name LIKE 'bob\\_%' ESCAPE '\\'", False),
    ("SELECT id FROM t WHERE name ILIKE 'BOB%' AND name NOT LIKE '%y'", False),
    ("SELECT id FROM t WHERE name NOT ILIKE 'a%'", False),
    ("SELECT id FROM t WHERE name SIMILAR TO 'b.*'", False),
    ("SELECT id FROM t WHERE name NOT SIMILAR TO '[ab].*'", False),
    ("SELECT id FROM t WHERE name GLOB 'b*'", False),
    ("SELECT id FROM t WHERE name LIKE 'x!%%' ESCAPE '!' OR name LIKE '%''%'", False),
    ("SELECT id FROM t WHERE score IS DISTINCT FROM 7.0", False),
    ("SELECT id FROM t WHERE score IS NOT DISTINCT FROM NULL", False),
    # string literals
    ("SELECT 'it''s', '', 'a\"b', 'back\\slash'", False),
    ("SELECT E'line\\nnext', E'quote\\'s', E'tab\\there'", False),
    ("SELECT 'multi\nline', length('ünï ✓')", False),
    # list / struct / map literals, subscripts, slices, lambdas
    ("SELECT [1, 2, 3], [], [[1], [2, NULL]], {'a': 1, 'b': 'x'}, MAP {'k': 1, 'j': 2}", False),
    ("SELECT tags[1], tags[1:2], tags[:1], tags[2:], tags[-1] FROM t", False),
    ("SELECT [10, 20, 30, 40, 50][1:5:2], 'abcdef'[2:3]", False),
    ("SELECT list_transform([1, 2, 3], x -> x * 2), list_filter(tags, x -> x LIKE 'a%') FROM t", False),
    ("SELECT list_reduce([1, 2, 3, 4], (a, b) -> a + b), list_transform([1, 2], lambda x: x + 1)", False),
    ("SELECT st.a, st['b'], m['k'], element_at(m, 'j') FROM nested", False),
    ("SELECT id, count(*) OVER (ORDER BY d GROUPS BETWEEN 1 PRECEDING AND 1 FOLLOWING) FROM t", False),
    # intervals and dates
    ("SELECT d + INTERVAL 1 DAY, d - INTERVAL '2 months', d + INTERVAL (id) DAY FROM t", False),
    ("SELECT ts + INTERVAL '90' MINUTE, ts - INTERVAL 1 HOUR FROM u", False),
    ("SELECT extract(year FROM d), date_part('month', d), d - DATE '2024-01-01' FROM t", False),
    # operator precedence traps
    ("SELECT - -1, -(-1), - - -2, 2 ^ 3 ^ 2, -2 ^ 2, (2 ^ 3) ^ 2, 2 ^ (3 ^ 2)", False),
    ("SELECT NOT 1 = 2, NOT (1 = 2), NOT NOT true, NOT true AND false, NOT (true AND false)", False),
    ("SELECT 'a' || 'b' || 'c', name || '-' || grp FROM t", False),
    ("SELECT 1 - (2 - 3), 1 - 2 - 3, 10 / (5 / 5), 10 / 5 / 5, 2 * (3 + 4), 2 * 3 + 4", False),
    ("SELECT 7 % 3 * 2, 7 % (3 * 2), 2 + 3 * 4 - 1, (2 + 3) * (4 - 1), 5 // 2, -7 % 3", False),
    ("SELECT true OR false AND false, (true OR false) AND false, (1 < 2) = true, 1 + 1 = 2", False),
    ("SELECT id * (score + 1), (id + 1) * score, -id * 2, -(id * 2) FROM t", False),
    ("SELECT 1 IS NULL, NULL IS NOT NULL, (1 = 1) IS TRUE, NULL IS NOT FALSE", False),
    ("SELECT 1 << 2 | 1, 6 & 3, ~5, 2 + 3 << 1", False),
    ("SELECT 'a' = 'a' AND 'b' < 'c' OR 1 BETWEEN 0 AND 2 AND NOT 3 IN (1, 2)", False),
    # LIMIT / OFFSET / FETCH and ORDER BY forms
    ("SELECT id FROM t ORDER BY id LIMIT 2 OFFSET 1", True),
    ("SELECT id FROM t ORDER BY id OFFSET 2 ROWS FETCH FIRST 2 ROWS ONLY", True),
    ("SELECT id FROM t ORDER BY id FETCH NEXT 1 ROW ONLY", True),
    ("SELECT id, score FROM t ORDER BY score DESC NULLS LAST, id ASC", True),
    ("SELECT id, name FROM t ORDER BY name ASC NULLS FIRST, id DESC", True),
    ("SELECT grp, id FROM t ORDER BY grp NULLS FIRST, 2 DESC", True),
    ("SELECT id FROM t ORDER BY id DESC LIMIT 1 + 1", True),
    # quoted identifiers, wildcard options, odd statements
    ('SELECT "col one", "say ""hi""", "x FROM t) --" FROM "odd table" ORDER BY "col one"', True),
    ('SELECT id AS "the id", name AS "Name" FROM t AS "T T" WHERE "T T".id > 3', False),
    ("SELECT * EXCLUDE (tags, d) FROM t", False),
    ("SELECT * REPLACE (id * 10 AS id) FROM s", False),
    ("SELECT t.* EXCLUDE (tags), u.note FROM t JOIN u ON t.id = u.t_id", False),
    ("VALUES (1, 'a'), (2, NULL)", False),
    ("SELECT * FROM (VALUES (1, 'a'), (2, 'b')) AS v(k, w) WHERE k > 1", False),
    ("SELECT 1, 2.50, 1e3, .5, 0x10, 1_000", False),
    ("SELECT count(*), count_star(), sum(id) / count(id) FROM t", False),
    (
        "SELECT ('{\"a\": {\"b\": [1, 2]}}'::JSON -> 'a') ->> 'b', "
        "('{\"a\": {\"b\": 1}}'::JSON -> 'a') ->> 'b' = '1', '{\"a\": 2}'::JSON ->> 'a' || 'x'",
        False,
    ),
    ("SELECT coalesce(score, 0), nullif(grp, 'x'), greatest(1, id), least(id, 3) FROM t", False),
    # == binds tighter than = and < on DuckDB: 1 < 2 == true is 1 < (2 == true), false
    ("SELECT 1 < 2 == true, 3 == 3 < 4, 'a' || 'b' == 'ab', id == 2 = true, 1 < 2 == ANY (SELECT true) FROM t WHERE 0 < id == true", False),
]


def result(con, sql):
    cur = con.execute(sql)
    names = [c[0] for c in cur.description]
    return names, cur.fetchall()


def as_multiset(rows):
    return collections.Counter(repr(r) for r in rows)


def check_same_query(con, original, printed, ordered):
    names_a, rows_a = result(con, original)
    names_b, rows_b = result(con, printed)
    assert names_b == names_a, f"column names differ\n  original: {original}\n  printed:  {printed}"
    if ordered:
        assert rows_b == rows_a, f"rows differ\n  original: {original}\n  printed:  {printed}"
    else:
        assert as_multiset(rows_b) == as_multiset(rows_a), (
            f"rows differ\n  original: {original}\n  printed:  {printed}"
        )


def test_corpus_is_large_enough():
    assert len(CORPUS) >= 60


@pytest.mark.parametrize("sql,ordered", CORPUS, ids=[f"q{i:03d}" for i in range(len(CORPUS))])
def test_printed_statement_is_stable_and_means_the_same(db, sql, ordered):
    printed = reprint(sql)
    assert reprint(printed) == printed, f"printing is not stable for {sql!r}"
    check_same_query(db, sql, printed, ordered)


# Identifiers and literals built to close their quotes early, open comments or smuggle a second
# statement. Each must come back as exactly the same query: same columns, same rows.
HOSTILE = [
    'SELECT id AS "x FROM t) --" FROM t',
    'SELECT id AS "a""b" FROM t',
    'SELECT id AS """" FROM t',
    'SELECT id AS "end""" FROM t',
    'SELECT id AS "line one\nline two" FROM t',
    'SELECT id AS "-- not a comment", name AS "/* nor this */" FROM t',
    'SELECT id AS "*/ x /*" FROM t',
    'SELECT id AS "ünïcødé ✓ 名前" FROM t',
    'SELECT id AS "select", name AS "from" FROM t AS "where"',
    'SELECT "q""x".id FROM t AS "q""x"',
    'SELECT "x FROM t) --", "line\nbreak", "/* c */", "ünï ✓" FROM "odd table"',
    'SELECT o."say ""hi""" FROM "odd table" AS o WHERE o."col one" = 1',
    'WITH "a) SELECT 1 --" AS (SELECT 1 AS v) SELECT * FROM "a) SELECT 1 --"',
    'SELECT "x; DROP TABLE t; --".id FROM t AS "x; DROP TABLE t; --"',
    'SELECT c."k\'s" FROM (SELECT 1 AS "k\'s") AS c',
    "SELECT 'x''; DROP TABLE t; --' AS v",
    "SELECT '*/ \" -- \n /*' AS v",
    "SELECT E'\\' OR 1 = 1 --' AS v",
    "SELECT E'a\\\\' AS \"b\\\"",
    'SELECT id AS "back\\slash" FROM t WHERE name <> \'\'\'\'',
    'SELECT count(*) AS "count(*) FROM t --" FROM t',
    'SELECT x."a b" FROM (SELECT 1 AS "a b") AS x("a b")',
    'SELECT 1 AS """; SELECT 2; --"',
    'SELECT * FROM t AS "t; DELETE FROM t"',
    # Block comments nest in DuckDB: the second column is inside the comment.
    "SELECT 2 AS v /* /* */ , 3 AS w -- */",
    "SELECT 2 /* /* */ -1 -- */ AS v",
    "SELECT 1 AS \"a/*\", 2 AS \"*/b\", '/*' AS c, '--' AS d",
]


@pytest.mark.parametrize("sql", HOSTILE, ids=[f"h{i:02d}" for i in range(len(HOSTILE))])
def test_hostile_names_print_as_the_same_query(db, sql):
    printed = reprint(sql)
    assert reprint(printed) == printed
    names_a, rows_a = result(db, sql)
    names_b, rows_b = result(db, printed)
    assert names_b == names_a, f"printed {printed!r}"
    assert as_multiset(rows_b) == as_multiset(rows_a), f"printed {printed!r}"


# Data-changing statements: each runs inside a transaction that is rolled back; the printed text
# must return the same rows and leave every table as the original does.
DML = [
    "INSERT INTO s VALUES (8, 'eight'), (9, NULL)",
    "INSERT INTO s (v, id) SELECT name, id FROM t WHERE id > 4",
    "INSERT INTO s SELECT id, grp FROM t UNION ALL SELECT 100, 'x'",
    "INSERT INTO s VALUES (1, 'a') RETURNING id * 2, v",
    "INSERT INTO s DEFAULT VALUES",
    "INSERT INTO s WITH q AS (SELECT 70 AS a, 'w' AS b) SELECT * FROM q",
    "UPDATE s SET v = upper(v) WHERE id = 3",
    "UPDATE s SET v = t.name, id = s.id + 1 FROM t WHERE s.id = t.id",
    "UPDATE s AS x SET v = 'q' WHERE x.id IS NULL RETURNING *",
    "UPDATE s SET (id, v) = (1, 'b') WHERE id = 7",
    "UPDATE u SET amount = amount * 2, note = coalesce(note, 'n/a') "
    "WHERE t_id IN (SELECT id FROM t WHERE grp = 'x')",
    "DELETE FROM s WHERE id IS NULL",
    "DELETE FROM s USING t WHERE s.id = t.id AND t.grp = 'y'",
    "DELETE FROM u WHERE amount < 10 RETURNING id",
    "MERGE INTO s USING (SELECT 1 AS id, 'uno' AS v) AS src ON s.id = src.id "
    "WHEN MATCHED THEN UPDATE SET v = src.v WHEN NOT MATCHED THEN INSERT VALUES (src.id, src.v)",
    "MERGE INTO s USING t ON s.id = t.id WHEN MATCHED AND t.id > 2 THEN DELETE "
    "WHEN NOT MATCHED THEN INSERT (id, v) VALUES (t.id, t.name)",
]


def effect(con, sql):
    con.execute("BEGIN")
    try:
        cur = con.execute(sql)
        returned = cur.fetchall() if cur.description else None
        tables = {
            name: as_multiset(con.execute(f"SELECT * FROM {name}").fetchall()) for name in ("t", "u", "s")
        }
        return returned, tables
    finally:
        con.execute("ROLLBACK")


@pytest.mark.parametrize("sql", DML, ids=[f"dml{i:02d}" for i in range(len(DML))])
def test_printed_dml_has_the_same_effect(db, sql):
    printed = reprint(sql)
    assert reprint(printed) == printed
    returned_a, tables_a = effect(db, sql)
    returned_b, tables_b = effect(db, printed)
    assert tables_b == tables_a, f"printed {printed!r}"
    if returned_a is None:
        assert returned_b is None
    else:
        assert as_multiset(returned_b) == as_multiset(returned_a), f"printed {printed!r}"


# The fail-closed kill filter. quorvel_kill() raises; the filter built around a predicate p must
# let the query through only when p is true for every row, and stop it when p is false or NULL
# for any row.
KILL_CASES = [
    # (predicate over t, whether some row of t makes it false or NULL)
    ("t.id > 0", False),
    ("t.id > 2", True),
    ("t.score > -10", True),  # score is NULL in one row
    ("coalesce(t.score, 0) > -10", False),
    ("t.grp = 'x' OR t.grp = 'y' OR t.grp IS NULL", False),
    ("t.grp = 'x' OR t.grp = 'y'", True),  # NULL for the row without a group
    ("t.id > 0 AND t.id < 7", False),
    ("t.id > 0 AND t.name IS NOT NULL", True),
    ("NOT t.id = 3", True),
    ("NOT (t.id = 3 OR t.id = 4)", True),
    ("t.id BETWEEN 1 AND 6", False),
    ("t.id IN (1, 2, 3, 4, 5, 6)", False),
]


def build_kill_filter(predicate):
    if not BUILD_FILTER.is_file():
        pytest.skip(f"{BUILD_FILTER} is missing: build the project first (make build)")
    proc = run_tool(BUILD_FILTER, predicate)
    out = proc.stdout.decode("utf-8")
    assert proc.returncode == 0, f"sql-build-filter exit {proc.returncode}: {out!r}"
    return out[:-1] if out.endswith("\n") else out


def test_kill_filter_has_the_fail_closed_shape():
    assert build_kill_filter("t.id > 0") == (
        "t.id > 0 OR CASE WHEN NOT coalesce(t.id > 0, false) THEN quorvel_kill() ELSE true END"
    )


@pytest.mark.parametrize("predicate,fails", KILL_CASES)
def test_kill_filter_stops_unless_every_row_passes(db, predicate, fails):
    con = db.cursor()
    con.execute("CREATE OR REPLACE TEMP MACRO quorvel_kill() AS error('killed by policy')")
    where = build_kill_filter(predicate)
    sql = f"SELECT * FROM t WHERE {where}"
    if fails:
        with pytest.raises(duckdb.Error, match="killed by policy"):
            con.execute(sql).fetchall()
    else:
        assert as_multiset(con.execute(sql).fetchall()) == as_multiset(
            con.execute("SELECT * FROM t").fetchall()
        )


def test_build_filter_refuses_a_text_that_is_no_expression():
    if not BUILD_FILTER.is_file():
        pytest.skip(f"{BUILD_FILTER} is missing")
    proc = run_tool(BUILD_FILTER, "t.id >")
    assert proc.returncode == 1
    assert proc.stdout.decode("utf-8").strip() != ""

# DuckDB statements our parser does not read (yet). Until it does, each must be refused with a
# parse error (exit 1), never read as some other query; once supported, it must mean the same.
UNSUPPORTED = [
    ("SELECT id, count(*) OVER (ORDER BY d ROWS BETWEEN 1 PRECEDING AND 1 FOLLOWING "
     "EXCLUDE CURRENT ROW) FROM t", "window frame EXCLUDE"),
    ("SELECT (st).b FROM nested", "field access on a parenthesised expression"),
    ("SELECT {'x': id, 'y': [id, id * 2]}.y[2] FROM t", "field access on a struct literal"),
    ("SELECT [x + 1 FOR x IN [1, 2, 3] IF x > 1]", "list comprehension"),
    ("SELECT id, grp FROM t ORDER BY ALL", "ORDER BY ALL"),
    ("SELECT * FROM range(10) LIMIT 20%", "LIMIT with a percentage"),
    ("SELECT * FROM range(10) LIMIT 30 PERCENT", "LIMIT ... PERCENT"),
    ("SELECT * LIKE 'n%' FROM t", "wildcard LIKE pattern"),
    ("SELECT * RENAME (id AS ident) FROM s", "wildcard RENAME"),
    ("SELECT 1 FROM t GROUP BY ()", "empty grouping set as GROUP BY ()"),
    ("SELECT [1, 2] @> [2], [2] <@ [1, 2], 'abc' ^@ 'a'", "containment and starts-with operators"),
    ("SELECT 'abc' ~~ 'a%'", "the ~~ (LIKE) operator"),
    ("SELECT 'abc' !~~ 'b%'", "the !~~ (NOT LIKE) operator"),
    ("SELECT 'abc' ~~* 'A%'", "the ~~* (ILIKE) operator"),
    ("SELECT 'abc' ~~~ 'a*'", "the ~~~ (GLOB) operator"),
    ("SELECT 'a'\n'b' AS v", "string literals continued on the next line"),
    ("INSERT INTO s BY NAME SELECT 'z' AS v, 50 AS id", "INSERT ... BY NAME"),
    ("WITH d AS (SELECT 3 AS id) DELETE FROM s WHERE id IN (SELECT id FROM d)", "WITH before DELETE"),
    ("SELECT '{\"a\": {\"b\": 1}}'::JSON -> 'a' -> 'b'", "a chain of -> without parentheses"),
    ("SELECT '{\"a\": {\"b\": 1}}'::JSON -> 'a' ->> 'b' = '1'", "a chain of -> and ->> without parentheses"),
    ("FROM t SELECT id", "FROM-first SELECT"),
    ("FROM t", "bare FROM statement"),
    ("SELECT trim(BOTH 'x' FROM 'xaxx'), substring('hello' FROM 2 FOR 3), position('l' IN 'hello')",
     "special call syntax of TRIM / SUBSTRING / POSITION"),
]


@pytest.mark.parametrize("sql,what", UNSUPPORTED, ids=[f"gap{i:02d}" for i in range(len(UNSUPPORTED))])
def test_unsupported_statement_fails_closed(db, sql, what):
    """A statement the parser does not support must be refused, never read as another query."""
    original = effect(db, sql)  # DuckDB itself reads it
    proc = run_tool(ROUNDTRIP, sql, "--dialect", "duckdb")
    if proc.returncode == 0:
        # Supported by now: then the printed text must mean the same.
        printed = proc.stdout.decode("utf-8")[:-1]
        assert reprint(printed) == printed
        assert effect(db, printed) == original, f"{what}: printed {printed!r}"
        return
    assert proc.returncode == 1, f"{what}: {proc.stderr.decode('utf-8')!r}"
