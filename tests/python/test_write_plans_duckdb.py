"""The UPDATE and MERGE plans run on a real DuckDB.

build/bin/sql-policy-predicate (operations "merge_plan" and "update_plan") registers the
policies, plans the write statement and applies the plan: the MERGE source is wrapped with its
filters, the UPDATE's WHERE receives one filter per policy. The statements then run on a small
fixture, and the tables they wrote are compared with what the policies allow.
"""

import json
import subprocess

import pytest

from policy_tool import TOOL, require

require(numpy=False)
import duckdb  # noqa: E402

KILL_TEXT = "quorvel_kill: policy violation"
FIXTURE = f"""
CREATE MACRO quorvel_kill() AS error('{KILL_TEXT}');
CREATE TABLE src (id INTEGER, v INTEGER);
INSERT INTO src VALUES (1, 5), (2, -5), (3, NULL);
CREATE TABLE tgt (id INTEGER, v INTEGER);
INSERT INTO tgt VALUES (1, 0);
CREATE TABLE acct (id INTEGER, balance INTEGER, note VARCHAR);
INSERT INTO acct VALUES (1, 100, 'a'), (2, 900, 'b'), (3, NULL, 'c'), (4, 2000, 'd');
"""

MERGE = (
    "MERGE INTO tgt USING src ON tgt.id = src.id WHEN MATCHED THEN UPDATE SET v = src.v "
    "WHEN NOT MATCHED THEN INSERT VALUES (src.id, src.v)"
)
ALIASED_MERGE = (
    "MERGE INTO tgt USING src AS s ON tgt.id = s.id WHEN MATCHED THEN UPDATE SET v = s.v "
    "WHEN NOT MATCHED THEN INSERT VALUES (s.id, s.v)"
)


@pytest.fixture
def con():
    con = duckdb.connect()
    con.execute(FIXTURE)
    return con


def plan(operation, policies, sql, **extra):
    request = {"operation": operation, "policies": policies, "sql": sql, **extra}
    proc = subprocess.run([str(TOOL)], input=json.dumps(request).encode(), capture_output=True, timeout=30)
    assert proc.returncode in (0, 1), (proc.returncode, proc.stderr.decode())
    return json.loads(proc.stdout)


def planned(operation, policies, sql, **extra):
    out = plan(operation, policies, sql, **extra)
    assert "sql" in out, out
    return out["sql"]


def table(con, name):
    return sorted(con.execute(f"SELECT * FROM {name}").fetchall(), key=repr)


def src_policy(constraint, on_fail, sink=""):
    return f"SOURCES src {sink}CONSTRAINT {constraint} ON FAIL {on_fail}".replace("  ", " ")


@pytest.mark.parametrize("on_fail", ["KILL", "UDF kill", "UDF Quorvel_Kill"])
def test_kill_aborts_the_merge_and_leaves_the_target(con, on_fail):
    # Unenforced, the MERGE writes every source row, the failing ones included.
    plain = duckdb.connect()
    plain.execute(FIXTURE)
    plain.execute(MERGE)
    assert table(plain, "tgt") == [(1, 5), (2, -5), (3, None)]

    sql = planned("merge_plan", [src_policy("src.v > 0", on_fail)], MERGE)
    with pytest.raises(duckdb.Error, match=KILL_TEXT):
        con.execute(sql)
    assert table(con, "tgt") == [(1, 0)]

    # A NULL alone is a failing row too.
    con.execute("DELETE FROM src WHERE id = 2")
    with pytest.raises(duckdb.Error, match=KILL_TEXT):
        con.execute(sql)
    assert table(con, "tgt") == [(1, 0)]

    # With only passing rows the MERGE runs as written.
    con.execute("DELETE FROM src WHERE v IS NULL")
    con.execute(sql)
    assert table(con, "tgt") == [(1, 5)]


def test_kill_on_an_aliased_source(con):
    sql = planned("merge_plan", [src_policy("src.v > 0", "KILL")], ALIASED_MERGE)
    with pytest.raises(duckdb.Error, match=KILL_TEXT):
        con.execute(sql)
    assert table(con, "tgt") == [(1, 0)]


@pytest.mark.parametrize(
    "on_fail,message",
    [
        (
            "UDF audit_fn",
            "tuple UDF resolution 'audit_fn' on MERGE is not supported yet; use ON FAIL REMOVE or KILL",
        ),
        ("RELATION UDF audit_batch", "relation UDF resolution on MERGE is not supported yet"),
        ("UI", "UI resolution on MERGE is not supported yet"),
    ],
)
def test_resolutions_a_merge_cannot_carry_are_refused(on_fail, message):
    out = plan("merge_plan", [src_policy("src.v > 0", on_fail)], MERGE)
    assert out == {"error": "unsupported query form: " + message, "kind": "unsupported_statement"}


def test_aliased_source_merges_the_passing_rows(con):
    sql = planned("merge_plan", [src_policy("src.v > 0", "REMOVE")], ALIASED_MERGE)
    assert "s.v > 0" in sql
    con.execute(sql)
    # Reference: the MERGE over the rows that pass, written by hand.
    reference = duckdb.connect()
    reference.execute(FIXTURE)
    reference.execute(ALIASED_MERGE.replace("USING src AS s", "USING (SELECT * FROM src WHERE v > 0) AS s"))
    assert table(con, "tgt") == table(reference, "tgt") == [(1, 5)]


def test_remove_and_kill_together_never_merge_a_failing_row(con):
    policies = [src_policy("src.v > 0", "REMOVE"), src_policy("src.v IS NOT NULL", "KILL")]
    sql = planned("merge_plan", policies, MERGE)
    try:
        con.execute(sql)
    except duckdb.Error as error:
        assert KILL_TEXT in str(error)
        assert table(con, "tgt") == [(1, 0)]
    else:
        assert table(con, "tgt") == [(1, 5)]


def test_sink_policy_of_another_table_is_ignored(con):
    policies = [src_policy("src.v > 0", "REMOVE", sink="SINK pub "), src_policy("src.v > 0", "KILL", sink="SINK pub ")]
    out = plan("merge_plan", policies, MERGE)
    assert out["sql"] == MERGE
    assert out["diagnostics"]["applicable_policies"] == 0
    con.execute(out["sql"])
    assert table(con, "tgt") == [(1, 5), (2, -5), (3, None)]


def test_sink_policy_of_the_target_applies(con):
    con.execute(planned("merge_plan", [src_policy("src.v > 0", "REMOVE", sink="SINK tgt ")], MERGE))
    assert table(con, "tgt") == [(1, 5)]


def test_sink_policy_of_the_target_missing_its_required_source_merges_nothing(con):
    policy = "SOURCES src, REQUIRED ledger SINK tgt CONSTRAINT src.v > 0 ON FAIL REMOVE"
    con.execute(planned("merge_plan", [policy], MERGE))
    assert table(con, "tgt") == [(1, 0)]


UPDATE = "UPDATE acct SET note = 'x' WHERE id <= 3"


def test_update_remove_leaves_failing_rows_alone(con):
    sql = planned("update_plan", ["SOURCES acct CONSTRAINT acct.balance < 500 ON FAIL REMOVE"], UPDATE)
    con.execute(sql)
    assert table(con, "acct") == [(1, 100, "x"), (2, 900, "b"), (3, None, "c"), (4, 2000, "d")]


def test_update_kill_aborts_on_a_failing_row(con):
    policies = ["SOURCES acct CONSTRAINT acct.balance < 1000 ON FAIL KILL"]
    # Row 3 has no balance: a predicate that cannot be evaluated aborts as well.
    with pytest.raises(duckdb.Error, match=KILL_TEXT):
        con.execute(planned("update_plan", policies, UPDATE))
    assert table(con, "acct") == [(1, 100, "a"), (2, 900, "b"), (3, None, "c"), (4, 2000, "d")]
    con.execute(planned("update_plan", policies, "UPDATE acct AS a SET note = 'x' WHERE a.id <= 2"))
    assert table(con, "acct") == [(1, 100, "x"), (2, 900, "x"), (3, None, "c"), (4, 2000, "d")]


def test_update_checks_the_values_it_writes(con):
    policies = ["SOURCES acct CONSTRAINT acct.balance < 1000 ON FAIL REMOVE"]
    sql = planned("update_plan", policies, "UPDATE acct SET balance = balance * 2")
    con.execute(sql)
    # 100 -> 200 passes; 900 -> 1800 and 2000 -> 4000 would break the bound; NULL stays NULL.
    assert table(con, "acct") == [(1, 200, "a"), (2, 900, "b"), (3, None, "c"), (4, 2000, "d")]


def test_update_with_required_source_missing_changes_nothing(con):
    policies = ["SOURCES acct, REQUIRED ledger SINK acct CONSTRAINT acct.balance > 0 ON FAIL REMOVE"]
    con.execute(planned("update_plan", policies, UPDATE))
    assert table(con, "acct") == [(1, 100, "a"), (2, 900, "b"), (3, None, "c"), (4, 2000, "d")]
