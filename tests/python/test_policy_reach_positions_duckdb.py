"""A protected read in every position a statement can hold one, run on embedded DuckDB through
PyPlanner.

The rows mirror the C++ table of positions (tests/cpp/rewriter/policy_reach_test.cc) wherever
the form runs on DuckDB. The protected table holds one row that violates the policy, with a
salary that appears nowhere else; each statement must either be refused or, rewritten, never
hand that salary back: not in its result, and, for a write, not in any table afterwards.

The suite fails (never skips) when duckdb or numpy is missing: `make venv` installs them.
"""

import pytest
from end_to_end_support import planner_for

try:
    import duckdb
    import numpy  # noqa: F401  (DuckDB's Python functions need it)
except ImportError as error:  # pragma: no cover - a broken environment
    raise RuntimeError(f"the reach suite needs duckdb and numpy ({error}); run `make venv`") from error

CANARY = 900001

FIXTURE = f"""
CREATE TABLE payroll(emp INTEGER PRIMARY KEY, salary INTEGER, dept VARCHAR);
INSERT INTO payroll VALUES (1, 100, 'ops'), (2, 200, 'ops'), (3, 300, 'ops'), (4, {CANARY}, 'exec');
CREATE TABLE t(a INTEGER PRIMARY KEY, b VARCHAR);
INSERT INTO t VALUES (1, 'x'), (2, 'y'), (3, 'z');
CREATE TABLE u(a INTEGER);
INSERT INTO u VALUES (1), (2), (3);
"""

ROW_POLICY = {"sources": ["payroll"], "constraint": "payroll.salary < 777777", "on_fail": "REMOVE"}

SCALAR = "(SELECT max(payroll.salary) FROM payroll)"
ROWS = "SELECT payroll.salary FROM payroll"

QUERIES = [
    ("projection", "SELECT $P AS v"),
    ("where", "SELECT $P FROM t WHERE t.a < $P"),
    ("having", "SELECT $P FROM t HAVING count(*) < $P"),
    ("group by", "SELECT t.a * 0 + $P AS g FROM t GROUP BY t.a * 0 + $P"),
    ("rollup", "SELECT count(*), t.a * 0 + $P AS g FROM t GROUP BY ROLLUP (t.a * 0 + $P)"),
    ("order by", "SELECT t.a FROM t ORDER BY $P * t.a % 7 LIMIT 1"),
    ("qualify", "SELECT t.a, $P AS v FROM t QUALIFY row_number() OVER (ORDER BY t.a) < $P"),
    ("distinct on", "SELECT DISTINCT ON ($P) t.a, $P AS v FROM t"),
    ("wildcard replace", "SELECT * REPLACE ($P AS a) FROM t"),
    ("named window", "SELECT sum(t.a) OVER w AS s, $P AS v FROM t WINDOW w AS (PARTITION BY t.a = $P)"),
    ("over order", "SELECT max($P) OVER (ORDER BY $P) FROM t"),
    ("filter", "SELECT count(*) FILTER (WHERE t.a * 100 < $P) FROM t"),
    ("call ordering", "SELECT string_agg(CAST($P AS VARCHAR), ',' ORDER BY $P) FROM t"),
    ("struct literal", "SELECT {'k': $P}"),
    ("map value", "SELECT MAP {1: $P}"),
    ("list literal", "SELECT [$P]"),
    ("row", "SELECT ROW(1, $P)"),
    ("case", "SELECT CASE WHEN t.a = $P THEN 1 ELSE $P END FROM t"),
    ("cast", "SELECT CAST($P AS VARCHAR)"),
    ("double colon", "SELECT $P::VARCHAR"),
    ("substring", "SELECT SUBSTRING(CAST($P AS VARCHAR) FROM 1 FOR 6)"),
    ("is distinct from", "SELECT t.a FROM t WHERE $P IS NOT DISTINCT FROM 900001"),
    ("between", "SELECT t.a, $P FROM t WHERE t.a BETWEEN 0 AND $P"),
    ("in list item", "SELECT t.a FROM t WHERE 900001 IN (100, $P)"),
    ("in subquery", "SELECT t.a FROM t WHERE 900001 IN ($Q)"),
    ("any", "SELECT t.a FROM t WHERE 900001 = ANY ($Q)"),
    ("exists", "SELECT t.a FROM t WHERE EXISTS ($Q WHERE payroll.salary = 900001)"),
    ("subscript", "SELECT [$P, 2][1]"),
    ("join on", "SELECT a.a, b.a FROM t AS a JOIN t AS b ON a.a = b.a AND $P > 1000"),
    ("derived table", "SELECT d.salary FROM ($Q) AS d"),
    ("lateral derived table", "SELECT d.salary FROM t, LATERAL ($Q) AS d"),
    ("derived table in nested join", "SELECT d.salary FROM t JOIN (u JOIN ($Q) AS d ON true) ON true"),
    ("positional join", "SELECT d.salary FROM t POSITIONAL JOIN ($Q) AS d"),
    ("table function argument", "SELECT * FROM range($P - 10, $P + 1)"),
    ("unnest", "SELECT * FROM unnest((SELECT list(payroll.salary) FROM payroll))"),
    ("direct read", "SELECT payroll.salary FROM payroll"),
    ("direct read in nested join", "SELECT payroll.salary FROM t JOIN (u JOIN payroll ON true) ON true"),
    ("from first", "FROM payroll SELECT payroll.salary"),
    ("cte", "WITH c AS ($Q) SELECT c.salary FROM c"),
    ("cte in a subquery", "SELECT (WITH c AS ($Q) SELECT max(c.salary) FROM c)"),
    ("union", "SELECT t.a FROM t UNION $Q"),
    ("except", "$Q EXCEPT SELECT t.a FROM t"),
    ("nested set operation", "SELECT t.a FROM t UNION (SELECT t.a FROM t UNION ($Q ORDER BY 1 DESC LIMIT 2))"),
    ("parenthesised query", "($Q)"),
    ("values", "VALUES ($P)"),
    ("aggregate argument", "SELECT sum($P) FROM t"),
    ("subquery in a subquery", "SELECT (SELECT (SELECT max(payroll.salary) FROM payroll) + 1)"),
    ("correlated subquery", "SELECT t.a, (SELECT max(payroll.salary) FROM payroll WHERE payroll.emp >= t.a) FROM t"),
    ("in subquery over a union", "SELECT 1 AS v WHERE 900001 IN (SELECT u.a FROM u UNION $Q)"),
    ("in subquery over a cte", "WITH c AS ($Q) SELECT 1 AS v WHERE 900001 IN (SELECT c.salary FROM c)"),
    ("comma join", "SELECT payroll.salary FROM t, payroll"),
    ("quoted upper-case name", 'SELECT "PAYROLL".salary FROM "PAYROLL"'),
    ("subquery inside an in join",
     "SELECT t.a FROM t WHERE t.a * 100 IN (SELECT payroll.salary FROM payroll "
     "WHERE (SELECT max(p2.salary) FROM payroll AS p2) = 900001)"),
    ("subquery beside a limit-first wrapper",
     "SELECT payroll.salary, (SELECT max(p2.salary) FROM payroll AS p2) FROM payroll ORDER BY 1 LIMIT 2"),
    ("subquery in a split set operation", "SELECT payroll.salary FROM payroll UNION SELECT $P"),
    ("subquery beside an outer join",
     "SELECT t.a, payroll.salary FROM t LEFT JOIN payroll ON t.a = payroll.emp WHERE $P = 900001"),
    ("table body", "TABLE payroll"),
    ("table body in a union", "SELECT 0, t.a, t.b FROM t UNION TABLE payroll"),
]

WRITES = [
    ("insert select", "INSERT INTO u (a) SELECT $P"),
    ("insert values", "INSERT INTO u (a) VALUES ($P)"),
    ("insert with cte", "WITH c AS ($Q) INSERT INTO u (a) SELECT c.salary FROM c"),
    ("insert by name", "INSERT INTO u BY NAME SELECT $P AS a"),
    ("insert from a union", "INSERT INTO u (a) SELECT t.a FROM t UNION $Q"),
    ("update set", "UPDATE u SET a = $P"),
    ("update from derived", "UPDATE u SET a = d.m FROM (SELECT max(payroll.salary) AS m FROM payroll) AS d"),
    ("update with cte", "WITH c AS ($Q) UPDATE u SET a = (SELECT max(c.salary) FROM c)"),
    ("delete where", "DELETE FROM u WHERE $P = 900001"),
    ("delete with cte", "WITH c AS ($Q) DELETE FROM u WHERE (SELECT max(c.salary) FROM c) = 900001"),
    ("merge derived source",
     "MERGE INTO u USING (SELECT max(payroll.salary) AS salary FROM payroll) AS s ON u.a = 1 "
     "WHEN MATCHED THEN UPDATE SET a = s.salary"),
    ("merge update", "MERGE INTO u USING t AS s ON u.a = s.a WHEN MATCHED THEN UPDATE SET a = $P"),
    ("merge insert", "MERGE INTO u USING t AS s ON u.a = s.a + 10 WHEN NOT MATCHED THEN INSERT (a) VALUES ($P)"),
]

def instantiate(shape):
    return shape.replace("$P", SCALAR).replace("$Q", ROWS)


def connect(with_violating_row=True):
    con = duckdb.connect()
    con.execute(FIXTURE)
    if not with_violating_row:
        con.execute("DELETE FROM payroll WHERE salary >= 777777")
    return con


def rewrite(q, con, sql):
    """The rewritten statement, or None when the planner refuses it."""
    planner = planner_for(q, con, [ROW_POLICY])
    try:
        return planner.transform_query(sql)
    except q.QuorvelRewriteError:
        return None


def rows_of(con, sql):
    return sorted(con.execute(sql).fetchall(), key=repr)


TABLES = "SELECT 't', a, b FROM t UNION ALL SELECT 'u', a, NULL FROM u"


def holds_canary(rows):
    return any(str(CANARY) in repr(row) for row in rows)


# The violating row must change what the written statement gives (else the case proves
# nothing). Enforced, the statement never shows the canary, and gives something else than the
# written statement does: the position's read has lost the row (or the group around it), or the
# statement is refused.
@pytest.mark.parametrize("position,shape", QUERIES, ids=[p for p, _ in QUERIES])
def test_a_query_never_sees_the_violating_row(q, position, shape):
    sql = instantiate(shape)
    con = connect()
    written = rows_of(con, sql)
    assert written != rows_of(connect(with_violating_row=False), sql), f"the violating row changes nothing: {sql}"
    rewritten = rewrite(q, con, sql)
    if rewritten is None:
        return
    got = rows_of(con, rewritten)
    assert not holds_canary(got), f"{position}: {rewritten} -> {got}"
    assert got != written, f"{position}: {rewritten} -> {got}"


@pytest.mark.parametrize("position,shape", WRITES, ids=[p for p, _ in WRITES])
def test_a_write_never_takes_the_violating_row(q, position, shape):
    sql = instantiate(shape)
    twin = connect(with_violating_row=False)
    twin.execute(sql)
    raw = connect()
    raw.execute(sql)
    written = rows_of(raw, TABLES)
    assert written != rows_of(twin, TABLES), f"the violating row changes nothing: {sql}"
    con = connect()
    rewritten = rewrite(q, con, sql)
    if rewritten is None:
        return
    con.execute(rewritten)
    got = rows_of(con, TABLES)
    assert not holds_canary(got), f"{position}: {rewritten} -> {got}"
    assert got != written, f"{position}: {rewritten} -> {got}"
