"""Whole statements rewritten by the pipeline and run on DuckDB.

build/bin/sql-rewrite registers the policies of a case (ids 0, 1, ... in order), optionally with
a catalog, and rewrites the statement as a planner does. Each case then runs the original and the
rewritten statement on fresh in-memory databases holding a small fixture and the helper macros
(`quorvel_kill()`, which raises, and `audit_batch(v)`):

- on the violating fixture the rewritten statement gives the expected rows (violating rows or
  groups gone), aborts with the kill error, or is refused by the rewriter; the original must give
  something else, so every case shows a leak that the rewrite closes;
- on the benign fixture, where nothing violates, the rewritten statement gives the original's rows;
- write statements are compared on the tables they write.

A new case is one row in CASES; a new fixture one entry in FIXTURES.
"""

import dataclasses
import json
import subprocess

import pytest

from policy_tool import REPO, require

REWRITE = REPO / "build" / "bin" / "sql-rewrite"

require(numpy=False, tool=REWRITE)
import duckdb  # noqa: E402

TIMEOUT = 20
KILL_TEXT = "quorvel_kill: policy violation"

MACROS = f"""
CREATE MACRO quorvel_kill() AS error('{KILL_TEXT}');
CREATE MACRO audit_batch(v) AS coalesce(NOT v, true);
"""

# Salaries: two execs (too few to reveal a statistic over them), two engineers.
SALARIES = """
CREATE TABLE s (emp INTEGER, dept VARCHAR, salary INTEGER);
INSERT INTO s VALUES (1, 'exec', 500), (2, 'exec', 400), (3, 'eng', 100), (4, 'eng', 90);
CREATE TABLE t (id INTEGER, v INTEGER);
INSERT INTO t VALUES (1, 500), (2, 2000), (3, 1);
CREATE TABLE pub (k INTEGER, dept VARCHAR, v INTEGER);
INSERT INTO pub VALUES (1, 'exec', 0), (2, 'eng', 0);
CREATE TABLE scratch (k INTEGER);
INSERT INTO scratch VALUES (1), (2), (3), (4);
"""

FIXTURES = {
    "salaries": SALARIES,
    # Three people in every department: every statistic may be shown.
    "salaries_ok": SALARIES + "INSERT INTO s VALUES (5, 'exec', 450), (6, 'eng', 95);",
    # No executive at all: a row-level policy against them keeps every row.
    "salaries_no_exec": SALARIES + "DELETE FROM s WHERE dept = 'exec';",
    "medians": """
        CREATE TABLE t (region VARCHAR, x INTEGER);
        INSERT INTO t VALUES ('eu', 5), ('eu', 6), ('eu', 7), ('us', 1), ('us', 2), ('us', 3);
    """,
}

COUNT_EXECS = "SOURCES s CONSTRAINT count(DISTINCT s.emp) >= 3 ON FAIL REMOVE"
NO_EXEC_ROWS = "SOURCES s CONSTRAINT s.dept <> 'exec' ON FAIL REMOVE"
KILL_EXEC_ROWS = "SOURCES s CONSTRAINT s.dept <> 'exec' ON FAIL KILL"
PUB_SINK = "SOURCES s SINK pub CONSTRAINT _OUTPUT_.v < 450 ON FAIL REMOVE"
MEDIAN = "SOURCES t CONSTRAINT median(t.x) > 3 ON FAIL REMOVE"

# The statistic over the two execs that policy COUNT_EXECS keeps from view.
X = "(SELECT max(s.salary) FROM s WHERE s.dept = 'exec')"


@dataclasses.dataclass(frozen=True)
class Rows:
    """The rows a query gives, compared as a sorted list."""

    rows: list


@dataclasses.dataclass(frozen=True)
class Written:
    """The rows `query` reads after the write statement ran."""

    query: str
    rows: list


@dataclasses.dataclass(frozen=True)
class Killed:
    """The rewritten statement aborts through quorvel_kill()."""


@dataclasses.dataclass(frozen=True)
class Refused:
    """The rewriter refuses the statement with this error kind (and message part)."""

    kind: str
    message: str = ""


@dataclasses.dataclass(frozen=True)
class Case:
    id: str
    policies: tuple
    sql: str
    expect: object
    fixture: str = "salaries"
    benign: str = None  # a fixture on which the rewrite must not change the result
    catalog: dict = None


def refused_form(label):
    return Refused("unsupported_statement", f"unsupported statement form with registered policies: {label}")


NO_STRATEGY = Refused("rewrite_strategy_unavailable", "no rewrite strategy can enforce the policies")
PUB_ROWS = "SELECT k, dept, v FROM pub ORDER BY k"
SCRATCH_ROWS = "SELECT k FROM scratch ORDER BY k"
PUB_CATALOG = {"tables": {"pub": {"columns": ["k", "dept", "v"]}, "s": {"columns": ["emp", "dept", "salary"]}}}

CASES = [
    # --- Write statements that read policy tables where no scope covers them.
    Case("delete-returning", (NO_EXEC_ROWS,), "DELETE FROM s WHERE s.salary > 100 RETURNING emp, salary",
         refused_form("delete")),
    Case("delete-using", (NO_EXEC_ROWS,), "DELETE FROM scratch USING s WHERE scratch.k = s.emp AND s.salary > 100",
         refused_form("delete")),
    Case("insert-returning", (NO_EXEC_ROWS,), "INSERT INTO s VALUES (9, 'exec', 1) RETURNING emp",
         refused_form("insert")),
    Case("update-returning", (NO_EXEC_ROWS,), "UPDATE s SET salary = 1 RETURNING emp", refused_form("update")),
    # --- Reads no scope covers.
    Case("table-body", (NO_EXEC_ROWS,), "TABLE s", refused_form("query")),
    Case("table-in-derived", (NO_EXEC_ROWS,), "SELECT * FROM (TABLE s) AS x WHERE x.dept = 'exec'",
         refused_form("query")),
    Case("table-in-cte", (COUNT_EXECS,), "WITH x AS (TABLE s) SELECT max(salary) FROM x", refused_form("query")),
    Case("table-in-union", (NO_EXEC_ROWS,), "SELECT t.id FROM t UNION TABLE s", refused_form("query")),
    Case("table-insert-source", (NO_EXEC_ROWS,), "INSERT INTO scratch SELECT emp FROM (TABLE s)",
         refused_form("insert")),
    Case("summarize", (NO_EXEC_ROWS,), "SUMMARIZE s", refused_form("other")),
    Case("pivot", (NO_EXEC_ROWS,), "PIVOT s ON dept USING sum(salary)", refused_form("other")),
    Case("explain-analyze", (NO_EXEC_ROWS,), "EXPLAIN ANALYZE SELECT * FROM s WHERE salary > 450",
         refused_form("explain")),
    Case("create-table-as", (NO_EXEC_ROWS,), "CREATE TABLE t2 AS SELECT * FROM s", refused_form("create_table")),
    # --- No engine enforces a median policy yet: refused, never passed through.
    Case("median-derived", (MEDIAN,),
         "SELECT d.region, d.n FROM (SELECT t.region, count(*) AS n FROM t GROUP BY t.region) AS d", NO_STRATEGY,
         fixture="medians"),
    Case("median-union", (MEDIAN,),
         "SELECT t.region, count(*) AS n FROM t WHERE t.region = 'eu' GROUP BY t.region UNION ALL "
         "SELECT t.region, count(*) AS n FROM t WHERE t.region = 'us' GROUP BY t.region", NO_STRATEGY,
         fixture="medians"),
]


def rewrite(case, tmp_path):
    """(exit code, output line) of sql-rewrite for the case."""
    args = [str(REWRITE)]
    for text in case.policies:
        args += ["--policy", text]
    if case.catalog is not None:
        catalog = tmp_path / "catalog.json"
        catalog.write_text(json.dumps(case.catalog))
        args += ["--catalog", str(catalog)]
    proc = subprocess.run(args, input=case.sql.encode("utf-8"), capture_output=True, timeout=TIMEOUT)
    out = proc.stdout.decode("utf-8")
    assert proc.returncode in (0, 1), f"sql-rewrite exit {proc.returncode}: {out!r} {proc.stderr!r}"
    assert out.endswith("\n")
    return proc.returncode, out[:-1]


def database(fixture):
    con = duckdb.connect()
    con.execute(MACROS)
    con.execute(FIXTURES[fixture])
    return con


def outcome(fixture, sql, expect):
    """What running `sql` on a fresh copy of the fixture gives, in the form `expect` compares."""
    con = database(fixture)
    try:
        result = con.execute(sql)
        if isinstance(expect, Written):
            return sorted(con.execute(expect.query).fetchall(), key=repr)
        return sorted(result.fetchall(), key=repr)
    except duckdb.Error as error:
        return f"error: {error}"
    finally:
        con.close()


@pytest.mark.parametrize("case", CASES, ids=lambda c: c.id)
def test_rewrite_on_duckdb(case, tmp_path):
    code, text = rewrite(case, tmp_path)
    if isinstance(case.expect, Refused):
        assert code == 1, f"not refused: {text}"
        message, kind = text.rsplit("\t", 1)
        assert kind == case.expect.kind, text
        assert case.expect.message in message, text
        return
    assert code == 0, f"rewrite failed: {text}"
    original = outcome(case.fixture, case.sql, case.expect)
    rewritten = outcome(case.fixture, text, case.expect)
    if isinstance(case.expect, Killed):
        assert isinstance(rewritten, str) and KILL_TEXT in rewritten, f"{text}\n-> {rewritten}"
    else:
        assert rewritten == sorted(case.expect.rows, key=repr), f"{text}\n-> {rewritten}"
    assert original != rewritten, f"the original already gives {original}: the case shows no leak"
    if case.benign is not None:
        assert outcome(case.benign, text, case.expect) == outcome(case.benign, case.sql, case.expect), text


def test_tool_interface(tmp_path):
    """Exit codes and outputs of the tool itself."""

    def run(*args, sql="SELECT 1"):
        proc = subprocess.run([str(REWRITE), *args], input=sql.encode(), capture_output=True, timeout=TIMEOUT)
        return proc.returncode, proc.stdout.decode()

    assert run() == (0, "SELECT 1\n")
    assert run("--bogus")[0] == 2
    assert run("--dialect", "no-such-dialect")[0] == 2
    assert run("--policy", "SOURCES s CONSTRAINT ON FAIL REMOVE") == (
        3,
        "invalid policy syntax: expected on_fail_boundary or raw_until_on_fail\tpolicy_parse\n",
    )
    catalog = tmp_path / "catalog.json"
    catalog.write_text(json.dumps({"tables": {"t": {"columns": ["id"]}}}))
    code, out = run("--catalog", str(catalog), "--policy", "SOURCES s CONSTRAINT s.x > 1 ON FAIL REMOVE")
    assert code == 3 and out.endswith("\tunknown_table\n"), out
    code, out = run("--policy", "SOURCES s CONSTRAINT s.x > 1 ON FAIL REMOVE", sql="SELECT 1; SELECT 2")
    assert (code, out) == (1, "expected exactly one SQL statement\tparse\n")
    statement = tmp_path / "q.sql"
    statement.write_text("select  t.id from t")
    assert run("--policy", "SOURCES s CONSTRAINT s.x > 1 ON FAIL REMOVE", str(statement), sql="") == (
        0,
        "select  t.id from t\n",
    )
