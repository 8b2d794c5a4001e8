"""The planner's explanation through `build/bin/sql-rewrite --explain`.

The tool prints the explanation as pretty JSON. The demonstration rewrite it carries is run on
DuckDB over a small fixture: where a policy applies, the violating rows are gone, and where the
demonstration fails, the input comes back unchanged beside the error.
"""

import json
import subprocess

import pytest

from policy_tool import REPO, require

REWRITE = REPO / "build" / "bin" / "sql-rewrite"

require(numpy=False, tool=REWRITE)
import duckdb  # noqa: E402

TIMEOUT = 20

FIXTURE = """
CREATE TABLE t (a INTEGER, g VARCHAR);
INSERT INTO t VALUES (1, 'x'), (2, 'x'), (3, 'y'), (4, 'y'), (5, 'y');
"""

TOP_KEYS = ["scope", "applicable_policies", "candidates", "chosen", "steps", "policy_plan"]


def explain(sql, *policies):
    args = ["--explain"]
    for policy in policies:
        args += ["--policy", policy]
    done = subprocess.run(
        [str(REWRITE), *args], input=sql.encode("utf-8"), capture_output=True, timeout=TIMEOUT
    )
    return done.returncode, done.stdout.decode("utf-8")


def rows(sql):
    con = duckdb.connect()
    con.execute(FIXTURE)
    return sorted(con.execute(sql).fetchall())


@pytest.mark.parametrize(
    "sql, policy, strategy, expected",
    [
        ("SELECT t.a FROM t", "SOURCES t CONSTRAINT t.a > 2 ON FAIL REMOVE", "FullPush", [(3,), (4,), (5,)]),
        (
            "SELECT t.g, count(*) AS n FROM t GROUP BY t.g",
            "SOURCES t CONSTRAINT count(*) >= 3 ON FAIL REMOVE",
            "FullPush",
            [("y", 3)],
        ),
    ],
)
def test_demonstration_rewrite_enforces_on_duckdb(sql, policy, strategy, expected):
    code, out = explain(sql, policy)
    assert code == 0, out
    doc = json.loads(out)
    assert list(doc) == TOP_KEYS
    chosen = doc["chosen"]
    assert chosen["strategy"] == strategy
    assert chosen["rewrite_error"] is None
    assert [step["stage"] for step in doc["steps"]] == ["parse", "analyze", "optimize", "policy_plan"]
    assert rows(chosen["rewritten_sql"]) == expected
    assert rows(sql) != expected


def test_failed_demonstration_keeps_the_input():
    sql = "WITH d AS (SELECT t.a FROM t) SELECT t.a FROM t JOIN d ON d.a = t.a"
    code, out = explain(sql, "SOURCES t CONSTRAINT median(t.a) > 3 ON FAIL REMOVE")
    assert code == 0, out
    doc = json.loads(out)
    chosen = doc["chosen"]
    assert chosen["strategy"] == "PartialPush"
    if chosen["rewrite_error"] is None:
        # Once partial push enforces this statement, its SQL must run and drop every row
        # (the median of t.a is 3).
        assert rows(chosen["rewritten_sql"]) == []
    else:
        assert chosen["rewritten_sql"] == sql
        stages = [step["stage"] for step in doc["steps"]]
        assert stages == ["parse", "analyze", "optimize", "propagation", "fallback", "policy_plan"]
        assert doc["steps"][4]["detail"] == "Rewrite failed: " + chosen["rewrite_error"]


def test_statement_that_does_not_lower_is_an_error():
    code, out = explain("SELECT 1; SELECT 2")
    assert code == 1
    assert out == "expected exactly one SQL statement\tparse\n"
