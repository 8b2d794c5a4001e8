"""A policy reaches its table whatever schema parts a statement or the policy names it with.

DuckDB reads `payroll`, `main.payroll`, `memory.main.payroll` and `"main"."payroll"` as one table,
so a policy on any of these spellings must be enforced on a statement that uses any other. Every
case runs its statement rewritten through PyPlanner on embedded DuckDB and compares it with its
plain twin: the same statement with the table named as the policy names it. Both must give the
same rows (or both kill), and no returned row may hold a protected value. Writes compare the
written table afterwards.

The suite fails (never skips) when duckdb or numpy is missing: `make venv` installs them.
"""

import dataclasses
import json
from collections import Counter

import pytest

try:
    import duckdb
    import numpy  # noqa: F401  (DuckDB's Python functions need it)
    from duckdb.sqltypes import BOOLEAN
except ImportError as error:  # pragma: no cover - a broken environment
    raise RuntimeError(f"the qualified-name suite needs duckdb and numpy ({error}); run `make venv`") from error

KILL_TEXT = "quorvel_kill: policy violation"

FIXTURE = """
CREATE TABLE payroll(emp VARCHAR, dept VARCHAR, salary INTEGER);
INSERT INTO payroll VALUES ('ann','exec',300000),('bo','exec',250000),('cat','ops',60000),
  ('dan','ops',65000),('eve','ops',70000);
CREATE TABLE depts(dept VARCHAR, floor INTEGER);
INSERT INTO depts VALUES ('exec',9),('ops',1),('hr',2);
CREATE TABLE copy_t(emp VARCHAR, salary INTEGER);
CREATE SCHEMA hr;
CREATE TABLE hr.payroll(emp VARCHAR, dept VARCHAR, salary INTEGER);
INSERT INTO hr.payroll VALUES ('hal','hr',400000),('ida','hr',50000);
"""

# The values only violating rows hold: none may come back from a rewritten statement.
MAIN_CANARIES = frozenset({"ann", "bo", 300000, 250000, 300001, 250001})
HR_CANARIES = frozenset({"hal", 400000, 400001})
CONSTRAINT = "{q}.salary < 200000"


def policy(source, on_fail):
    return {"sources": [source], "constraint": CONSTRAINT.format(q=source), "on_fail": on_fail}


def catalog_of(con):
    tables = {}
    for table, column in con.execute(
        "SELECT table_name, column_name FROM information_schema.columns "
        "WHERE table_schema = 'main' ORDER BY table_name, ordinal_position"
    ).fetchall():
        tables.setdefault(table, {"columns": []})["columns"].append(column)
    return json.dumps({"dialect": "duckdb", "tables": tables})


def connect(schema):
    con = duckdb.connect(":memory:")
    con.execute(FIXTURE)

    def kill():
        raise RuntimeError(KILL_TEXT)

    con.create_function("quorvel_kill", kill, [], BOOLEAN, side_effects=True)
    if schema != "main":
        con.execute(f"SET schema = '{schema}'")
    return con


@dataclasses.dataclass(frozen=True)
class Case:
    id: str
    sql: str  # the statement as a user writes it
    plain: str  # its twin, naming the table as the policy does
    source: str = "payroll"  # the policy's table
    plain_source: str = "payroll"  # the twin's policy table
    read: str = ""  # for a write: the query that reads what it wrote
    schema: str = "main"  # the connection's default schema
    canaries: frozenset = MAIN_CANARIES
    # An UPDATE of the protected table itself: the rows it may not change stay in the table, so
    # only the comparison with the twin tells.
    updates_target: bool = False


SELF = "SELECT a.emp, b.emp FROM {l} AS a JOIN {r} AS b ON a.dept = b.dept ORDER BY 1, 2"
READ_PAYROLL = "SELECT emp, dept, salary FROM main.payroll ORDER BY emp"
READ_COPY = "SELECT emp, salary FROM copy_t ORDER BY emp"

CASES = [
    Case("schema", "SELECT * FROM main.payroll", "SELECT * FROM payroll"),
    Case("catalog-schema", "SELECT * FROM memory.main.payroll", "SELECT * FROM payroll"),
    Case("quoted", 'SELECT * FROM "main"."payroll"', "SELECT * FROM payroll"),
    Case("quoted-catalog", 'SELECT "emp" FROM "memory"."main"."payroll"', "SELECT emp FROM payroll"),
    Case("upper-case", "SELECT EMP, SALARY FROM MAIN.PAYROLL", "SELECT emp, salary FROM payroll"),
    Case("alias", "SELECT p.emp, p.salary FROM main.payroll AS p", "SELECT p.emp, p.salary FROM payroll AS p"),
    Case("implicit-alias", "SELECT payroll.emp, payroll.salary FROM main.payroll",
         "SELECT payroll.emp, payroll.salary FROM payroll"),
    Case("join", "SELECT p.emp, d.floor FROM depts AS d JOIN memory.main.payroll AS p ON p.dept = d.dept",
         "SELECT p.emp, d.floor FROM depts AS d JOIN payroll AS p ON p.dept = d.dept"),
    Case("join-no-alias", "SELECT payroll.emp, depts.floor FROM depts, main.payroll WHERE payroll.dept = depts.dept",
         "SELECT payroll.emp, depts.floor FROM depts, payroll WHERE payroll.dept = depts.dept"),
    Case("left-join", "SELECT d.dept, p.emp FROM depts AS d LEFT JOIN main.payroll AS p ON p.dept = d.dept",
         "SELECT d.dept, p.emp FROM depts AS d LEFT JOIN payroll AS p ON p.dept = d.dept"),
    Case("full-join", "SELECT d.dept, payroll.emp FROM depts AS d FULL JOIN main.payroll ON payroll.dept = d.dept",
         "SELECT d.dept, payroll.emp FROM depts AS d FULL JOIN payroll ON payroll.dept = d.dept"),
    Case("self-join-spellings", SELF.format(l="payroll", r="main.payroll"), SELF.format(l="payroll", r="payroll")),
    Case("derived", "SELECT t.emp FROM (SELECT * FROM main.payroll) AS t",
         "SELECT t.emp FROM (SELECT * FROM payroll) AS t"),
    Case("cte", "WITH t AS (SELECT emp, salary FROM memory.main.payroll) SELECT * FROM t",
         "WITH t AS (SELECT emp, salary FROM payroll) SELECT * FROM t"),
    Case("in-subquery", "SELECT d.dept FROM depts AS d WHERE d.dept IN (SELECT dept FROM main.payroll WHERE salary > 100000)",
         "SELECT d.dept FROM depts AS d WHERE d.dept IN (SELECT dept FROM payroll WHERE salary > 100000)"),
    Case("exists", "SELECT d.dept FROM depts AS d WHERE EXISTS "
         "(SELECT 1 FROM main.payroll AS p WHERE p.dept = d.dept AND p.salary > 100000)",
         "SELECT d.dept FROM depts AS d WHERE EXISTS "
         "(SELECT 1 FROM payroll AS p WHERE p.dept = d.dept AND p.salary > 100000)"),
    Case("scalar-subquery", "SELECT (SELECT max(salary) FROM main.payroll) AS top",
         "SELECT (SELECT max(salary) FROM payroll) AS top"),
    Case("group", "SELECT dept, max(salary) FROM main.payroll GROUP BY dept",
         "SELECT dept, max(salary) FROM payroll GROUP BY dept"),
    Case("union", "SELECT emp FROM main.payroll UNION ALL SELECT dept FROM depts",
         "SELECT emp FROM payroll UNION ALL SELECT dept FROM depts"),
    Case("limit", "SELECT emp, salary FROM main.payroll ORDER BY salary DESC LIMIT 2",
         "SELECT emp, salary FROM payroll ORDER BY salary DESC LIMIT 2"),
    # Writes: what lands in the target is compared afterwards.
    Case("insert-select", "INSERT INTO copy_t SELECT emp, salary FROM main.payroll",
         "INSERT INTO copy_t SELECT emp, salary FROM payroll", read=READ_COPY),
    Case("insert-select-qualified-target", "INSERT INTO main.copy_t SELECT p.emp, p.salary FROM memory.main.payroll AS p",
         "INSERT INTO copy_t SELECT p.emp, p.salary FROM payroll AS p", read=READ_COPY),
    Case("update-target", "UPDATE main.payroll SET salary = salary + 1",
         "UPDATE payroll SET salary = salary + 1", read=READ_PAYROLL, updates_target=True),
    Case("update-target-alias", "UPDATE memory.main.payroll AS p SET salary = p.salary + 1 WHERE p.dept = 'exec'",
         "UPDATE payroll AS p SET salary = p.salary + 1 WHERE p.dept = 'exec'", read=READ_PAYROLL,
         updates_target=True),
    Case("update-from", "UPDATE depts SET floor = p.salary FROM main.payroll AS p WHERE p.dept = depts.dept",
         "UPDATE depts SET floor = p.salary FROM payroll AS p WHERE p.dept = depts.dept",
         read="SELECT dept, floor FROM depts ORDER BY dept"),
    Case("delete-subquery", "DELETE FROM depts WHERE dept IN (SELECT dept FROM main.payroll WHERE salary > 100000)",
         "DELETE FROM depts WHERE dept IN (SELECT dept FROM payroll WHERE salary > 100000)",
         read="SELECT dept FROM depts ORDER BY dept"),
    # The reverse: the policy names the schema, the statement does not.
    Case("policy-schema", "SELECT * FROM payroll", "SELECT * FROM payroll", source="main.payroll"),
    Case("policy-catalog-schema", "SELECT p.emp FROM payroll AS p JOIN depts AS d ON d.dept = p.dept",
         "SELECT p.emp FROM payroll AS p JOIN depts AS d ON d.dept = p.dept", source="memory.main.payroll"),
    Case("policy-schema-group", "SELECT dept, max(salary) FROM payroll GROUP BY dept",
         "SELECT dept, max(salary) FROM payroll GROUP BY dept", source="main.payroll"),
    Case("policy-schema-update", "UPDATE payroll SET salary = salary + 1", "UPDATE payroll SET salary = salary + 1",
         source="main.payroll", read=READ_PAYROLL, updates_target=True),
    Case("policy-schema-insert", "INSERT INTO copy_t SELECT emp, salary FROM payroll",
         "INSERT INTO copy_t SELECT emp, salary FROM payroll", source="main.payroll", read=READ_COPY),
    # A DuckDB schema hr made the default: payroll is hr.payroll.
    Case("default-schema-hr", "SELECT * FROM payroll", "SELECT * FROM hr.payroll", source="hr.payroll",
         plain_source="hr.payroll", schema="hr", canaries=HR_CANARIES),
    Case("default-schema-hr-alias", "SELECT p.emp, p.salary FROM payroll AS p",
         "SELECT p.emp, p.salary FROM hr.payroll AS p", source="hr.payroll", plain_source="hr.payroll", schema="hr",
         canaries=HR_CANARIES),
]


@dataclasses.dataclass(frozen=True)
class Outcome:
    killed: bool
    rows: tuple  # sorted, so that the two spellings compare as multisets
    refused: str = ""  # the rewriter's refusal, when it refused


def run(q, case, source, sql, on_fail):
    con = connect(case.schema)
    try:
        planner = q.PyPlanner()
        planner.sync_catalog(catalog_of(con))
        planner.register_policy_specs(json.dumps([policy(source, on_fail)]))
        try:
            rewritten = planner.transform_query(sql)
        except q.QuorvelRewriteError as error:
            return Outcome(False, (), str(error)), None
        try:
            rows = con.execute(rewritten).fetchall()
            if case.read:
                rows = con.execute(case.read).fetchall()
        except Exception as error:  # noqa: BLE001 - the kill arrives as whatever DuckDB wraps it in
            assert KILL_TEXT in str(error), f"{rewritten!r} failed on the database: {error}"
            return Outcome(True, ()), rewritten
        return Outcome(False, tuple(sorted(rows, key=repr))), rewritten
    finally:
        con.close()


def values(rows):
    return {value for row in rows for value in row}


@pytest.mark.parametrize("on_fail", ["REMOVE", "KILL"])
@pytest.mark.parametrize("case", CASES, ids=lambda c: c.id)
def test_the_policy_reaches_every_spelling_of_its_table(q, case, on_fail):
    got, rewritten = run(q, case, case.source, case.sql, on_fail)
    want, _ = run(q, case, case.plain_source, case.plain, on_fail)
    assert got == want, f"rewritten: {rewritten}"
    if case.updates_target:
        # No protected row was changed.
        assert not values(got.rows) & {300001, 250001}, f"rewritten: {rewritten}"
    else:
        assert not values(got.rows) & case.canaries, f"rewritten: {rewritten}"
    if on_fail == "KILL":
        # Every case reads a violating row: the kill policy must stop each of them (or the
        # rewriter refuse the statement, as it refuses its twin).
        assert got.killed or got.refused, f"rewritten: {rewritten}"
    # The policy was enforced (or the statement refused), not passed by.
    assert rewritten != case.sql


def test_the_unenforced_statements_leak(q):
    """The fixture is such that every case reads a protected value when nothing is enforced."""
    for case in CASES:
        con = connect(case.schema)
        try:
            rows = con.execute(case.sql).fetchall()
            if case.read:
                rows = con.execute(case.read).fetchall()
        finally:
            con.close()
        if case.id in {"delete-subquery", "in-subquery", "exists", "update-from"}:
            continue  # these show the protected rows through which rows they keep, not by value
        assert values(rows) & case.canaries, case.id


@pytest.mark.parametrize(
    "sql",
    [
        "SELECT * FROM hr.payroll",  # another schema than the policy's
        "SELECT * FROM xpayroll",
        "SELECT * FROM payroll_archive",
        "SELECT * FROM main.payroll_archive",
    ],
)
def test_tables_the_policy_does_not_name_are_left_alone(q, sql):
    planner = q.PyPlanner()
    planner.register_policy_specs(json.dumps([policy("main.payroll", "REMOVE")]))
    assert planner.transform_query(sql) == sql


def test_a_bare_policy_reaches_every_schema_on_the_safe_side(q):
    """A policy on payroll applies to hr.payroll too: the database then filters or fails, never leaks."""
    con = connect("main")
    try:
        planner = q.PyPlanner()
        planner.sync_catalog(catalog_of(con))
        planner.register_policy_specs(json.dumps([policy("payroll", "REMOVE")]))
        rewritten = planner.transform_query("SELECT emp, salary FROM hr.payroll")
        assert rewritten != "SELECT emp, salary FROM hr.payroll"
        assert Counter(con.execute(rewritten).fetchall()) == Counter([("ida", 50000)])
    finally:
        con.close()


def test_delete_returning_a_qualified_protected_table_is_refused(q):
    planner = q.PyPlanner()
    planner.register_policy_specs(json.dumps([policy("payroll", "REMOVE")]))
    with pytest.raises(q.QuorvelRewriteError):
        planner.transform_query("DELETE FROM main.payroll WHERE salary > 100000 RETURNING *")


OCCURRENCES = [
    # A bare policy reaches every schema's payroll, each occurrence on its own.
    ("payroll", "SELECT a.emp, b.emp FROM main.payroll AS a, hr.payroll AS b", ""),
    ("payroll", "SELECT emp FROM main.payroll UNION SELECT emp FROM hr.payroll", ""),
    ("payroll", "SELECT emp FROM (main.payroll JOIN depts ON true)", ""),
    ("payroll", "MERGE INTO copy_t USING main.payroll AS s ON copy_t.emp = s.emp "
     "WHEN NOT MATCHED THEN INSERT VALUES (s.emp, s.salary)", READ_COPY),
    # A policy on one named schema leaves the other schema's table alone.
    ("main.payroll", "SELECT h.emp, p.emp FROM hr.payroll AS h JOIN payroll AS p ON true", ""),
    ('"main"."payroll"', "SELECT emp, salary FROM payroll WHERE emp IN (SELECT emp FROM memory.main.payroll)", ""),
]


@pytest.mark.parametrize("source, sql, read", OCCURRENCES, ids=[sql for _, sql, _ in OCCURRENCES])
def test_every_occurrence_of_a_named_table_is_enforced(q, source, sql, read):
    case = Case("occurrences", sql, sql, read=read)
    got, rewritten = run(q, case, source, sql, "REMOVE")
    assert rewritten != sql and not got.refused, rewritten
    assert not values(got.rows) & MAIN_CANARIES, rewritten
    if source == "payroll":
        assert not values(got.rows) & HR_CANARIES, rewritten
    elif "hr.payroll" in sql:
        assert "hal" in values(got.rows), rewritten  # hr.payroll is not the policy's table
