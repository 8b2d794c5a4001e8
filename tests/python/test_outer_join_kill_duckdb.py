"""Kill policies of a table an outer join extends with NULLs, run on a real DuckDB.

build/bin/sql-policy-predicate (operation "scope_actions") plans and applies the scope. The
kill check fails closed on NULL, so it must never read the NULLs the join itself adds: a
customer without orders is a compliant row. A NULL or a violating value in the table's own
rows still aborts the statement.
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
CREATE TABLE customers (id INTEGER, name VARCHAR);
INSERT INTO customers VALUES (1, 'ann'), (2, 'bob');
CREATE TABLE orders (id INTEGER, cid INTEGER, amount INTEGER);
INSERT INTO orders VALUES (10, 1, 100);
"""
ROW_KILL = "SOURCES orders CONSTRAINT orders.amount < 1000 ON FAIL KILL"
SUM_KILL = "SOURCES orders CONSTRAINT sum(orders.amount) < 1000 ON FAIL KILL"

LEFT = "SELECT c.id, c.name, o.amount FROM customers AS c LEFT JOIN orders AS o ON o.cid = c.id ORDER BY c.id"
RIGHT = "SELECT c.id, c.name, orders.amount FROM orders RIGHT JOIN customers AS c ON orders.cid = c.id ORDER BY c.id"
FULL = "SELECT c.id, o.amount FROM orders AS o FULL JOIN customers AS c ON o.cid = c.id ORDER BY c.id"
SELF = (
    "SELECT c.id, o.amount, p.amount FROM customers AS c LEFT JOIN orders AS o ON o.cid = c.id "
    "LEFT JOIN orders AS p ON p.id = o.id + 1 ORDER BY c.id"
)
GROUPED = (
    "SELECT c.name, sum(o.amount) AS total FROM customers AS c LEFT JOIN orders AS o ON o.cid = c.id "
    "GROUP BY c.name ORDER BY c.name"
)


@pytest.fixture
def con():
    con = duckdb.connect()
    con.execute(FIXTURE)
    return con


def enforced(policies, sql):
    request = {"operation": "scope_actions", "policies": policies, "sql": sql}
    proc = subprocess.run([str(TOOL)], input=json.dumps(request).encode(), capture_output=True, timeout=30)
    assert proc.returncode == 0, (proc.returncode, proc.stdout.decode(), proc.stderr.decode())
    return json.loads(proc.stdout)["sql"]


CASES = [
    pytest.param(ROW_KILL, LEFT, id="left"),
    pytest.param(ROW_KILL, RIGHT, id="right"),
    pytest.param(ROW_KILL, FULL, id="full"),
    pytest.param(ROW_KILL, SELF, id="self-join"),
    pytest.param(ROW_KILL, GROUPED, id="grouped-row-policy"),
    pytest.param(SUM_KILL, GROUPED, id="grouped-sum-policy"),
]


@pytest.mark.parametrize("policy,sql", CASES)
def test_unmatched_rows_of_compliant_data_are_kept(con, policy, sql):
    rewritten = enforced([policy], sql)
    assert con.execute(rewritten).fetchall() == con.execute(sql).fetchall()


@pytest.mark.parametrize("policy,sql", CASES)
@pytest.mark.parametrize("amount", [5000, None], ids=["violating", "null"])
def test_a_failing_row_of_the_table_still_aborts(con, policy, sql, amount):
    con.execute("INSERT INTO orders VALUES (11, 2, ?)", [amount])
    rewritten = enforced([policy], sql)
    with pytest.raises(duckdb.Error, match=KILL_TEXT):
        con.execute(rewritten).fetchall()


def test_matched_rows_of_compliant_data_make_no_difference(con):
    con.execute("INSERT INTO orders VALUES (11, 2, 200)")
    for policy, sql in [(ROW_KILL, LEFT), (SUM_KILL, GROUPED)]:
        assert con.execute(enforced([policy], sql)).fetchall() == con.execute(sql).fetchall()


def test_a_group_breaking_the_aggregate_aborts(con):
    # Every row passes on its own; bob's orders together do not.
    con.execute("INSERT INTO orders VALUES (11, 2, 600), (12, 2, 600)")
    rewritten = enforced([SUM_KILL], GROUPED)
    assert "__quorvel_filter_matched" in rewritten
    with pytest.raises(duckdb.Error, match=KILL_TEXT):
        con.execute(rewritten).fetchall()
