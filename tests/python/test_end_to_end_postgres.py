"""The portable cases of the end-to-end suite on a throw-away PostgreSQL 15 cluster.

The cluster lives in a temp dir (initdb -A trust, 127.0.0.1 only, a free port, fsync off), run
as `nobody` when the tests run as root because initdb refuses root, and is stopped and removed at
the end. Statements go through `psql` (the server package's client); rows are compared as psql's
unaligned text. Without the server programs the module skips, and fails under CI=true.
"""

import json
import os
import pathlib
import shutil
import socket
import subprocess
import tempfile

import pytest

import test_end_to_end_duckdb as e2e

PG_BIN = pathlib.Path("/usr/lib/postgresql/15/bin")
IN_CI = os.environ.get("CI") == "true"
MISSING = "PostgreSQL 15 server programs not found; `make deps` installs them"

# The functions the rewritten SQL calls, recording their calls in a table.
FUNCTIONS = """
CREATE TABLE calls(name TEXT, arg TEXT);
CREATE FUNCTION quorvel_kill() RETURNS BOOLEAN AS $$
BEGIN INSERT INTO calls VALUES ('quorvel_kill', NULL); RAISE EXCEPTION 'quorvel_kill: policy violation'; END
$$ LANGUAGE plpgsql;
CREATE FUNCTION cap_amount(x INTEGER) RETURNS INTEGER AS $$
BEGIN INSERT INTO calls VALUES ('cap_amount', x::TEXT); RETURN 999; END
$$ LANGUAGE plpgsql;
CREATE FUNCTION audit_batch(v BOOLEAN) RETURNS BOOLEAN AS $$
BEGIN INSERT INTO calls VALUES ('audit_batch', v::TEXT); RETURN coalesce(NOT v, true); END
$$ LANGUAGE plpgsql;
"""

PORTABLE = {"1-row-filter", "2-group-threshold", "3-join", "4-in-subquery", "5-derived", "6-cte", "7-union",
            "8-limit-first", "9-kill", "10-tuple-udf", "12-relation-udf-clean", "12-relation-udf-dirty",
            "14-insert-sink", "15-update-judges-the-written-row", "15b-update-judges-unassigned-columns-as-read",
            "16-update-kill", "19-merge", "20b-partial-push-requested", "21-average"}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Cluster:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="tessaline-pg.")
        self.port = free_port()
        self.as_user = []
        if os.geteuid() == 0:
            shutil.chown(self.dir, "nobody", "nogroup")
            self.as_user = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"]
        self.data = os.path.join(self.dir, "data")

    def run_server(self, *args):
        subprocess.run(self.as_user + [str(PG_BIN / args[0]), *args[1:]], check=True, capture_output=True,
                       cwd=self.dir, timeout=120)

    def start(self):
        self.run_server("initdb", "-A", "trust", "-U", "tess", "--no-sync", "-E", "UTF8", "--locale=C", "-D", self.data)
        self.run_server("pg_ctl", "-w", "-D", self.data, "-l", os.path.join(self.dir, "log"), "-o",
                        f"-c listen_addresses=127.0.0.1 -p {self.port} -k {self.dir} -c fsync=off", "start")

    def stop(self):
        try:
            self.run_server("pg_ctl", "-D", self.data, "-m", "immediate", "stop")
        finally:
            shutil.rmtree(self.dir, ignore_errors=True)

    def psql(self, database, sql):
        """(ok, rows as tuples of text, error text)"""
        done = subprocess.run(
            [str(PG_BIN / "psql"), "-h", "127.0.0.1", "-p", str(self.port),
             "-U", "tess", "-d", database, "-X", "-A", "-t", "-q", "-F", "\t", "-P", "null=<NULL>",
             "-v", "ON_ERROR_STOP=1", "-c", sql],
            capture_output=True, text=True, timeout=120,
        )
        rows = [tuple(line.split("\t")) for line in done.stdout.splitlines() if line]
        return done.returncode == 0, rows, done.stderr


@pytest.fixture(scope="module")
def cluster():
    if not (PG_BIN / "initdb").exists():
        if IN_CI:
            pytest.fail(MISSING)
        pytest.skip(MISSING)
    c = Cluster()
    try:
        c.start()
        ok, _, error = c.psql("postgres", "CREATE DATABASE fixture")
        assert ok, error
        ok, _, error = c.psql("fixture", e2e.FIXTURE + FUNCTIONS)
        assert ok, error
        yield c
    finally:
        c.stop()


_databases = iter(range(1, 1 << 30))


@pytest.fixture
def database(cluster):
    name = f"case_{next(_databases)}"
    ok, _, error = cluster.psql("postgres", f"CREATE DATABASE {name} TEMPLATE fixture")
    assert ok, error
    yield name
    cluster.psql("postgres", f"DROP DATABASE {name}")


def text_rows(rows):
    return [tuple("<NULL>" if v is None else ("t" if v is True else "f" if v is False else str(v)) for v in row)
            for row in rows]


def pg_catalog(cluster, database):
    ok, rows, error = cluster.psql(
        database,
        "SELECT table_name, column_name FROM information_schema.columns WHERE table_schema = 'public' "
        "AND table_name <> 'calls' ORDER BY table_name, ordinal_position",
    )
    assert ok, error
    tables = {}
    for table, column in rows:
        tables.setdefault(table, {"columns": []})["columns"].append(column)
    ok, keys, error = cluster.psql(
        database,
        "SELECT tc.table_name, kcu.column_name FROM information_schema.table_constraints tc "
        "JOIN information_schema.key_column_usage kcu ON tc.constraint_name = kcu.constraint_name "
        "WHERE tc.constraint_type IN ('PRIMARY KEY', 'UNIQUE') ORDER BY 1, 2",
    )
    assert ok, error
    return json.dumps({"dialect": "postgres", "tables": tables, "unique_columns": [list(k) for k in keys]})


@pytest.mark.parametrize("case", [c for c in e2e.CASES if c.id in PORTABLE], ids=lambda c: c.id)
def test_portable_case(q, cluster, database, case):
    planner = q.PyPlanner()
    planner.sync_catalog(pg_catalog(cluster, database))
    planner.register_policy_specs(json.dumps(list(case.policies)))
    rewritten = e2e.rewrite(planner, case)
    note = f"\nrewritten SQL:\n{rewritten}"
    expect = case.expect
    if isinstance(expect, e2e.Killed):
        ok, _, error = cluster.psql(database, rewritten)
        assert not ok and "quorvel_kill: policy violation" in error, note + error
        return
    if isinstance(expect, e2e.Written):
        ok, _, error = cluster.psql(database, rewritten)
        assert ok, error + note
        ok, rows, error = cluster.psql(database, expect.query)
        assert ok, error
        assert rows == text_rows(expect.rows), note
        return
    ok, rows, error = cluster.psql(database, rewritten)
    assert ok, error + note
    if expect.ordered:
        assert rows == text_rows(expect.rows), note
    else:
        assert sorted(rows) == sorted(text_rows(expect.rows)), note
    never = {"<NULL>" if v is None else str(v) for v in case.never}
    assert not {v for row in rows for v in row} & never, note


@pytest.mark.parametrize("sequence", ["register-then-sync-postgres", "transform-with-postgres-dialect"])
def test_average_keeps_its_fraction_on_postgres(q, cluster, database, sequence):
    planner = q.PyPlanner()
    planner.register_policy_specs(json.dumps([e2e.AU]))
    if sequence == "register-then-sync-postgres":
        planner.sync_catalog(pg_catalog(cluster, database))
        rewritten = planner.transform_query(e2e.AVERAGE_BY_CUSTOMER)
    else:
        rewritten = planner.transform_registered(e2e.AVERAGE_BY_CUSTOMER, dialect="postgres")
    ok, rows, error = cluster.psql(database, rewritten)
    assert ok, error
    assert rows == [("4", "1"), ("5", "1"), ("<NULL>", "1")], rewritten


# A policy reaches its table however the statement qualifies it (public.payroll is payroll), and
# the filter names the table as PostgreSQL does: by its alias, or by the last part of its name.
QUALIFIED = [
    ("payroll", "SELECT p.emp, p.salary FROM public.payroll AS p", "SELECT p.emp, p.salary FROM payroll AS p"),
    ("payroll", "SELECT payroll.emp, salary FROM public.payroll", "SELECT payroll.emp, salary FROM payroll"),
    ("payroll", 'SELECT emp FROM "public"."payroll" WHERE dept <> \'x\'', "SELECT emp FROM payroll WHERE dept <> 'x'"),
    ("payroll", "SELECT d.emp FROM (SELECT emp FROM public.payroll) AS d", "SELECT d.emp FROM (SELECT emp FROM payroll) AS d"),
    ("public.payroll", "SELECT emp, salary FROM payroll", "SELECT emp, salary FROM payroll"),
    ("public.payroll", "SELECT p.emp FROM payroll AS p", "SELECT p.emp FROM payroll AS p"),
]


@pytest.mark.parametrize("on_fail", ["REMOVE", "KILL"])
@pytest.mark.parametrize("source, sql, plain", QUALIFIED, ids=[f"{s}|{sql}" for s, sql, _ in QUALIFIED])
def test_qualified_names_reach_the_policy(q, cluster, database, source, sql, plain, on_fail):
    def rewrite(policy_source, statement):
        planner = q.PyPlanner()
        planner.sync_catalog(pg_catalog(cluster, database))
        constraint = f"{policy_source}.salary < 200000"
        planner.register_policy_specs(json.dumps([e2e.policy([policy_source], constraint, on_fail)]))
        return planner.transform_query(statement)

    rewritten = rewrite(source, sql)
    ok, rows, error = cluster.psql(database, rewritten)
    if on_fail == "KILL":
        assert not ok and "quorvel_kill: policy violation" in error, rewritten + error
        return
    assert ok, error + rewritten
    ok, want, error = cluster.psql(database, rewrite("payroll", plain))
    assert ok, error
    assert sorted(rows) == sorted(want), rewritten
    assert not {v for row in rows for v in row} & {"ann", "bo", "300000", "250000"}, rewritten


@pytest.fixture
def tpch_database(cluster):
    name = f"tpch_{next(_databases)}"
    ok, _, error = cluster.psql("postgres", f"CREATE DATABASE {name}")
    assert ok, error
    ok, _, error = cluster.psql(name, e2e.TPCH_FIXTURE + FUNCTIONS)
    assert ok, error
    yield name
    cluster.psql("postgres", f"DROP DATABASE {name}")


def test_tpch_q5_gives_the_enforced_rows_on_postgres(q, cluster, tpch_database):
    planner = q.PyPlanner()
    planner.sync_catalog(pg_catalog(cluster, tpch_database))
    planner.register_policy_specs(json.dumps(e2e.TPCH_POLICIES))
    rewritten = planner.transform_query(e2e.TPCH_Q5)
    ok, rows, error = cluster.psql(tpch_database, e2e.TPCH_Q5)
    assert ok and rows == text_rows(e2e.TPCH_Q5_ORIGINAL), error
    ok, rows, error = cluster.psql(tpch_database, rewritten)
    assert ok, error + rewritten
    assert rows == text_rows(e2e.TPCH_Q5_ENFORCED), rewritten
