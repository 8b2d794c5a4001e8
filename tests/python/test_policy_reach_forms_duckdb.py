"""Statement forms that read a protected table around a policy: each is enforced or refused.

Policies sit on `payroll` and the rewritten SQL runs on embedded DuckDB, through PyPlanner with a
catalog read from the database. For every statement the unenforced original runs as well, to show
what it would hand out:
- table functions that read a table named in their argument text (`query`, `query_table`) are
  refused wherever they stand, with any policy active;
- `TABLE t` and `FROM t` are queries: enforced like `SELECT * FROM t`; the statement forms the
  rewriter cannot enforce (SUMMARIZE, PIVOT, COPY, CREATE TABLE AS ...) are refused with their
  label;
- a RETURNING list hands back rows: refused where the write path does not enforce them;
- `INSERT INTO t TABLE s` (or `SELECT *`) fills t's columns by position from a wildcard: a policy
  on what t receives is never checked against a source column that merely shares a name.

The suite fails (never skips) when duckdb or numpy is missing: `make venv` installs them.
"""

import dataclasses
import json

import pytest

try:
    import duckdb
    import numpy  # noqa: F401  (DuckDB's Python functions need it)
    from duckdb.sqltypes import BOOLEAN
except ImportError as error:  # pragma: no cover - a broken environment
    raise RuntimeError(f"the reach suite needs duckdb and numpy ({error}); run `make venv`") from error

FIXTURE = """
CREATE TABLE payroll(emp VARCHAR, dept VARCHAR, salary INTEGER);
INSERT INTO payroll VALUES ('ann','exec',300000),('bo','exec',250000),('cat','ops',60000),
  ('dan','ops',65000),('eve','ops',70000);
CREATE TABLE audit(emp VARCHAR, salary INTEGER);
INSERT INTO audit VALUES ('ann', 1), ('cat', 2);
CREATE TABLE orders(id INTEGER, amount INTEGER);
INSERT INTO orders VALUES (1, 10), (2, 20);
CREATE TABLE "query"(id INTEGER);
INSERT INTO "query" VALUES (7);
CREATE TABLE grades(a INTEGER, b INTEGER);
INSERT INTO grades VALUES (1, 500), (500, 1);
CREATE TABLE grades_out(b INTEGER, a INTEGER);
"""

# The salaries that only an unenforced read of payroll hands out.
SECRET = {300000, 250000}
KILL_TEXT = "quorvel_kill: policy violation"


def policy(sources, constraint, on_fail):
    return {"sources": sources, "constraint": constraint, "on_fail": on_fail}


REMOVE = policy(["payroll"], "payroll.salary < 200000", "REMOVE")
KILL = policy(["payroll"], "payroll.salary < 200000", "KILL")
ELSEWHERE = policy(["orders"], "orders.amount < 1000", "REMOVE")


@pytest.fixture
def con():
    connection = duckdb.connect(":memory:")
    connection.execute(FIXTURE)

    def kill():
        raise RuntimeError(KILL_TEXT)

    connection.create_function("quorvel_kill", kill, [], BOOLEAN, side_effects=True)
    yield connection
    connection.close()


def catalog_of(connection):
    tables = {}
    for table, column in connection.execute(
        "SELECT table_name, column_name FROM information_schema.columns "
        "WHERE table_schema = 'main' ORDER BY table_name, ordinal_position"
    ).fetchall():
        tables.setdefault(table, {"columns": []})["columns"].append(column)
    return json.dumps({"dialect": "duckdb", "tables": tables})


def planner_for(q, connection, policies):
    planner = q.PyPlanner()
    planner.sync_catalog(catalog_of(connection))
    planner.register_policy_specs(json.dumps(policies))
    return planner


def refusal(q, planner, sql):
    with pytest.raises(q.QuorvelRewriteError) as caught:
        planner.transform_query(sql)
    assert caught.value.kind == "unsupported_statement"
    return str(caught.value)


def form_refused(label):
    return f"unsupported query form: unsupported statement form with registered policies: {label}"


def flat(rows):
    return {value for row in rows for value in row}


def fresh_original(sql):
    """The unenforced statement's rows, on a database of its own (writes change the data)."""
    connection = duckdb.connect(":memory:")
    connection.execute(FIXTURE)
    try:
        return connection.execute(sql).fetchall()
    finally:
        connection.close()


# ---- Table functions that read tables by name ---------------------------------------------

# (statement, the function's name as written)
NAME_READERS = [
    ("SELECT * FROM query_table('payroll')", "query_table"),
    ("SELECT * FROM QUERY_TABLE('payroll')", "QUERY_TABLE"),
    ("SELECT * FROM Query('SELECT * FROM payroll')", "Query"),
    ("SELECT * FROM \"query_table\"('payroll')", '"query_table"'),
    ("SELECT * FROM query_table(['payroll', 'audit'], true)", "query_table"),
    ("FROM query_table('payroll')", "query_table"),
    ("SELECT * FROM system.main.query_table('payroll')", "system.main.query_table"),
    ("SELECT q.salary FROM query('SELECT * FROM payroll') AS q(emp, dept, salary)", "query"),
    ("SELECT (SELECT max(salary) FROM query_table('payroll')) AS top", "query_table"),
    ("SELECT a.emp FROM audit AS a WHERE a.salary < (SELECT max(salary) FROM query_table('payroll'))", "query_table"),
    ("SELECT * FROM (SELECT * FROM query_table('payroll')) AS d", "query_table"),
    ("WITH p AS (SELECT * FROM query('FROM payroll')) SELECT max(p.salary) FROM p", "query"),
    ("SELECT a.emp, p.salary FROM audit AS a JOIN query_table('payroll') AS p ON a.emp = p.emp", "query_table"),
    ("SELECT a.emp, p.salary FROM audit AS a LEFT JOIN (orders AS o CROSS JOIN query_table('payroll') AS p) "
     "ON a.emp = p.emp", "query_table"),
    ("SELECT a.emp, p.salary FROM audit AS a, LATERAL query_table('payroll') AS p WHERE a.emp = p.emp",
     "query_table"),
    ("SELECT emp FROM audit UNION ALL SELECT emp FROM query_table('payroll')", "query_table"),
    ("SELECT a.emp FROM audit AS a WHERE EXISTS (SELECT 1 FROM query_table('payroll') AS p WHERE p.emp = a.emp)",
     "query_table"),
]

NAME_READER_WRITES = [
    ("INSERT INTO audit SELECT emp, salary FROM query_table('payroll')", "query_table"),
    ("UPDATE audit SET salary = p.salary FROM query_table('payroll') AS p WHERE audit.emp = p.emp", "query_table"),
    ("DELETE FROM audit USING query_table('payroll') AS p WHERE audit.emp = p.emp AND p.salary > 100000",
     "query_table"),
    ("MERGE INTO audit USING query_table('payroll') AS p ON audit.emp = p.emp "
     "WHEN MATCHED THEN UPDATE SET salary = p.salary", "query_table"),
]


@pytest.mark.parametrize("sql,name", NAME_READERS + NAME_READER_WRITES, ids=lambda v: v[:60] if len(v) > 24 else v)
@pytest.mark.parametrize("policies", [[REMOVE], [KILL], [ELSEWHERE]], ids=["remove", "kill", "elsewhere"])
def test_table_functions_reading_by_name_are_refused(q, con, sql, name, policies):
    planner = planner_for(q, con, policies)
    assert refusal(q, planner, sql) == f"unsupported query form: table function {name} reads tables by name"


# The first seven return payroll's columns as they are.
@pytest.mark.parametrize("sql", [sql for sql, _ in NAME_READERS[:7]])
def test_the_refused_reads_hand_out_protected_rows(con, sql):
    # What the refusal keeps away: DuckDB reads payroll through the argument text.
    assert flat(con.execute(sql).fetchall()) & SECRET


OTHER_TABLE_FUNCTIONS = [
    ("SELECT * FROM range(3) AS r(i)", [(0,), (1,), (2,)]),
    ("SELECT * FROM generate_series(1, 2) AS g(i)", [(1,), (2,)]),
    ("SELECT u.x FROM unnest([4, 5]) AS u(x)", [(4,), (5,)]),
    ("SELECT * FROM \"query\"", [(7,)]),
    ("SELECT query.id FROM \"query\" AS query", [(7,)]),
    ("SELECT a.emp FROM audit AS a, LATERAL range(1) AS r(i) ORDER BY a.emp", [("ann",), ("cat",)]),
]


@pytest.mark.parametrize("sql,rows", OTHER_TABLE_FUNCTIONS, ids=lambda v: v if isinstance(v, str) else "")
def test_other_table_functions_stay_as_they_are(q, con, sql, rows):
    planner = planner_for(q, con, [REMOVE])
    rewritten = planner.transform_query(sql)
    assert rewritten == sql
    assert con.execute(rewritten).fetchall() == rows


# ---- Statement forms ------------------------------------------------------------------------


@dataclasses.dataclass(frozen=True)
class Enforced:
    rows: list  # what the rewritten statement returns under REMOVE, in order
    leaked: bool = True  # the original hands out protected values


@dataclasses.dataclass(frozen=True)
class Refused:
    label: str


ENFORCED_ROWS = [("cat", "ops", 60000), ("dan", "ops", 65000), ("eve", "ops", 70000)]

FORMS = [
    ("TABLE payroll", Enforced(ENFORCED_ROWS)),
    ("SELECT * FROM (TABLE payroll) AS p ORDER BY p.salary", Enforced(ENFORCED_ROWS)),
    ("WITH p AS (TABLE payroll) SELECT max(p.salary) AS top FROM p", Enforced([(70000,)])),
    ("TABLE payroll UNION ALL TABLE payroll ORDER BY salary", Enforced(sorted(ENFORCED_ROWS * 2, key=lambda r: r[2]))),
    ("SELECT a.emp FROM audit AS a WHERE a.emp IN (SELECT p.emp FROM (TABLE payroll) AS p) ORDER BY a.emp",
     Enforced([("cat",)], leaked=False)),
    ("SELECT emp FROM audit WHERE emp IN (SELECT emp FROM (TABLE payroll) AS p WHERE p.salary > 100000)",
     Enforced([], leaked=False)),
    ("FROM payroll", Enforced(ENFORCED_ROWS)),
    ("FROM payroll ORDER BY salary", Enforced(ENFORCED_ROWS)),
    ("FROM payroll SELECT emp, salary ORDER BY salary", Enforced([r[:1] + r[2:] for r in ENFORCED_ROWS])),
    ("FROM payroll SELECT dept, max(salary) AS top GROUP BY dept", Enforced([("ops", 70000)])),
    ("SELECT * FROM (FROM payroll) AS p ORDER BY p.salary", Enforced(ENFORCED_ROWS)),
    ("FROM payroll AS p SELECT p.emp, p.salary ORDER BY p.salary", Enforced([r[:1] + r[2:] for r in ENFORCED_ROWS])),
    ("FROM (TABLE payroll) SELECT max(salary)", Enforced([(70000,)])),
    ("SUMMARIZE payroll", Refused("other")),
    ("SUMMARIZE SELECT * FROM payroll", Refused("other")),
    ("DESCRIBE payroll", Refused("other")),
    ("DESCRIBE SELECT * FROM payroll", Refused("other")),
    ("SHOW payroll", Refused("other")),
    ("PIVOT payroll ON dept USING max(salary)", Refused("other")),
    ("UNPIVOT payroll ON salary INTO NAME k VALUE v", Refused("other")),
    ("COPY (SELECT * FROM payroll) TO '/dev/null' (FORMAT csv)", Refused("copy")),
    ("COPY payroll TO '/dev/null' (FORMAT csv)", Refused("copy")),
    ("CREATE TABLE leaked AS SELECT * FROM payroll", Refused("create_table")),
    ("CREATE TABLE leaked AS TABLE payroll", Refused("create_table")),
    ("CREATE OR REPLACE TEMP TABLE leaked AS FROM payroll", Refused("create_table")),
    ("CREATE VIEW leaked AS SELECT * FROM payroll", Refused("other")),
    ("EXPLAIN ANALYZE SELECT * FROM payroll", Refused("explain")),
    ("EXPLAIN SELECT * FROM payroll", Refused("explain")),
    ("EXPORT DATABASE '/tmp/never-written'", Refused("other")),
    ("ATTACH ':memory:' AS elsewhere", Refused("other")),
]


@pytest.mark.parametrize("sql,expect", FORMS, ids=[sql for sql, _ in FORMS])
def test_statement_forms_are_enforced_or_refused(q, con, sql, expect):
    planner = planner_for(q, con, [REMOVE])
    if isinstance(expect, Refused):
        assert refusal(q, planner, sql) == form_refused(expect.label)
        return
    rewritten = planner.transform_query(sql)
    note = f"\nrewritten SQL:\n{rewritten}"
    got = con.execute(rewritten).fetchall()
    assert got == expect.rows, note
    assert not flat(got) & SECRET, note
    original = con.execute(sql).fetchall()
    assert bool(flat(original) & SECRET) == expect.leaked, "the original's leak is not as recorded" + note


# Under a KILL policy the enforced forms abort as soon as they read a failing row, and run when
# none is left.
KILLED_FORMS = [
    "FROM payroll SELECT emp, salary",
    "FROM payroll SELECT dept, max(salary) AS top GROUP BY dept",
    "SELECT p.emp FROM (FROM payroll SELECT emp) AS p",
]


@pytest.mark.parametrize("sql", KILLED_FORMS)
def test_statement_forms_are_killed_on_failing_rows(q, con, sql):
    planner = planner_for(q, con, [KILL])
    rewritten = planner.transform_query(sql)
    with pytest.raises(duckdb.Error, match="quorvel_kill"):
        con.execute(rewritten).fetchall()
    con.execute("DELETE FROM payroll WHERE salary >= 200000")
    assert sorted(con.execute(rewritten).fetchall()) == sorted(con.execute(sql).fetchall())


# A KILL over a block that projects a wildcard is refused (the kill wrapper needs the block's
# output names); `TABLE t` and `FROM t` project one, and are refused exactly as SELECT * is where
# it stands in their place.
KILLED_WILDCARDS = [
    ("TABLE payroll", "SELECT * FROM payroll"),
    ("FROM payroll", "SELECT * FROM payroll"),
    ("SELECT p.emp FROM (TABLE payroll) AS p", "SELECT p.emp FROM (SELECT * FROM payroll) AS p"),
    ("WITH p AS (TABLE payroll) SELECT max(p.salary) AS top FROM p",
     "WITH p AS (SELECT * FROM payroll) SELECT max(p.salary) AS top FROM p"),
    ("SELECT emp FROM audit WHERE emp IN (TABLE payroll)", "SELECT emp FROM audit WHERE emp IN (SELECT * FROM payroll)"),
]


@pytest.mark.parametrize("sql,select_star", KILLED_WILDCARDS, ids=[sql for sql, _ in KILLED_WILDCARDS])
def test_a_killed_wildcard_is_refused_alike(q, con, sql, select_star):
    planner = planner_for(q, con, [KILL])
    assert refusal(q, planner, sql) == refusal(q, planner, select_star)


def test_forms_over_unprotected_tables_come_back_as_written(q, con):
    planner = planner_for(q, con, [REMOVE])
    for sql in ["TABLE audit", "FROM audit", "FROM audit SELECT emp"]:
        assert planner.transform_query(sql) == sql


# ---- RETURNING ------------------------------------------------------------------------------

RETURNING_REFUSED = [
    ("DELETE FROM payroll WHERE salary > 100000 RETURNING *", "delete"),
    ("DELETE FROM payroll RETURNING salary", "delete"),
    ("DELETE FROM audit USING payroll WHERE audit.emp = payroll.emp RETURNING audit.emp", "delete"),
    ("DELETE FROM audit WHERE emp IN (SELECT emp FROM payroll WHERE salary > 100000) RETURNING *", "delete"),
    ("WITH rich AS (SELECT emp FROM payroll WHERE salary > 100000) "
     "DELETE FROM audit WHERE emp IN (SELECT emp FROM rich) RETURNING *", "delete"),
    ("DELETE FROM audit WHERE EXISTS (SELECT 1 FROM (TABLE payroll) AS p WHERE p.emp = audit.emp) RETURNING *",
     "delete"),
    ("INSERT INTO payroll VALUES ('zed', 'ops', 1) RETURNING *", "insert"),
    ("INSERT INTO payroll SELECT emp, 'ops', salary FROM audit RETURNING *", "insert"),
    ("UPDATE payroll SET salary = salary RETURNING *", "update"),
    ("UPDATE payroll SET salary = salary + 1 WHERE dept = 'exec' RETURNING emp, salary", "update"),
]


@pytest.mark.parametrize("sql,label", RETURNING_REFUSED, ids=[sql for sql, _ in RETURNING_REFUSED])
@pytest.mark.parametrize("policies", [[REMOVE], [KILL]], ids=["remove", "kill"])
def test_returning_rows_the_write_does_not_enforce_is_refused(q, con, sql, label, policies):
    planner = planner_for(q, con, policies)
    assert refusal(q, planner, sql) == form_refused(label)


def test_a_refused_delete_returning_would_hand_out_deleted_rows(con):
    assert flat(fresh_original("DELETE FROM payroll WHERE salary > 100000 RETURNING *")) & SECRET


# (statement, a query over the database afterwards or None, rows it returns under REMOVE)
RETURNING_ENFORCED = [
    ("INSERT INTO audit SELECT emp, salary FROM payroll RETURNING *",
     [("cat", 60000), ("dan", 65000), ("eve", 70000)]),
    ("INSERT INTO audit SELECT p.emp, p.salary FROM (TABLE payroll) AS p RETURNING *",
     [("cat", 60000), ("dan", 65000), ("eve", 70000)]),
    ("UPDATE audit SET salary = payroll.salary FROM payroll WHERE audit.emp = payroll.emp RETURNING audit.salary",
     [(60000,)]),
    ("UPDATE audit SET salary = (SELECT max(salary) FROM payroll) RETURNING salary", [(None,), (None,)]),
]


@pytest.mark.parametrize("sql,rows", RETURNING_ENFORCED, ids=[sql for sql, _ in RETURNING_ENFORCED])
def test_returning_rows_the_write_enforces_come_back_enforced(q, con, sql, rows):
    planner = planner_for(q, con, [REMOVE])
    rewritten = planner.transform_query(sql)
    note = f"\nrewritten SQL:\n{rewritten}"
    got = con.execute(rewritten).fetchall()
    assert sorted(got, key=repr) == sorted(rows, key=repr), note
    assert flat(fresh_original(sql)) & SECRET, "the case shows no leak"


RETURNING_KILLED = [sql for sql, _ in RETURNING_ENFORCED if "TABLE payroll" not in sql]


@pytest.mark.parametrize("sql", RETURNING_KILLED)
def test_returning_rows_the_write_enforces_are_killed(q, con, sql):
    planner = planner_for(q, con, [KILL])
    rewritten = planner.transform_query(sql)
    with pytest.raises(duckdb.Error, match="quorvel_kill"):
        con.execute(rewritten).fetchall()


@pytest.mark.parametrize("policies", [[REMOVE], [KILL]], ids=["remove", "kill"])
def test_returning_over_unprotected_reads_passes(q, con, policies):
    for sql, rows in [
        ("DELETE FROM audit WHERE emp = 'cat' RETURNING *", [("cat", 2)]),
        ("INSERT INTO audit VALUES ('zed', 3) RETURNING emp", [("zed",)]),
        ("UPDATE audit SET salary = 9 WHERE emp = 'ann' RETURNING salary", [(9,)]),
    ]:
        rewritten = planner_for(q, con, policies).transform_query(sql)
        assert con.execute(rewritten).fetchall() == rows, rewritten


def test_a_delete_without_returning_passes_as_written(q, con):
    planner = planner_for(q, con, [REMOVE])
    sql = "DELETE FROM payroll WHERE salary > 100000"
    assert planner.transform_query(sql) == sql


# ---- Wildcard sources of an INSERT under a policy on what the target receives ---------------

GRADES_SINK = {"sources": ["grades"], "sink": "grades_out", "constraint": "_OUTPUT_.a < 100", "on_fail": "REMOVE"}


def test_a_positional_wildcard_insert_is_refused_under_a_sink_policy(q, con):
    # grades_out lists its columns the other way round: the row (1, 500) writes a = 500.
    planner = planner_for(q, con, [GRADES_SINK])
    for sql in ["INSERT INTO grades_out TABLE grades", "INSERT INTO grades_out SELECT * FROM grades",
                "INSERT INTO grades_out FROM grades"]:
        with pytest.raises(q.QuorvelRewriteError, match="ambiguous _OUTPUT_ column 'a'"):
            planner.transform_query(sql)
    assert fresh_original("INSERT INTO grades_out TABLE grades; SELECT a FROM grades_out ORDER BY a") == [(1,), (500,)]


@pytest.mark.parametrize("sql", [
    "INSERT INTO grades_out SELECT b, a FROM grades",
    "INSERT INTO grades_out BY NAME TABLE grades",
    "INSERT INTO grades_out BY NAME SELECT * FROM grades",
])
def test_inserts_that_name_what_each_column_receives_are_enforced(q, con, sql):
    planner = planner_for(q, con, [GRADES_SINK])
    rewritten = planner.transform_query(sql)
    con.execute(rewritten)
    assert con.execute("SELECT b, a FROM grades_out").fetchall() == [(500, 1)], rewritten
