"""The limit-first wrapper run on a real DuckDB.

build/bin/sql-policy-predicate (operation "limit_first") wraps a query with LIMIT in the
limit-first CTE and enforces its block's policies on the limited rows. Each case compares the
rewritten query with the original on data every row passes (same rows, same order) and with a
hand-written reference on data that violates the policy: the limited rows minus exactly the
violating ones, in the query's order.
"""

import json
import subprocess

import pytest

from policy_tool import TOOL, require

require(numpy=False)
import duckdb  # noqa: E402

FIXTURE = """
CREATE TABLE orders (id INTEGER, region VARCHAR, user_id INTEGER, amount INTEGER, cust_id INTEGER);
INSERT INTO orders VALUES (1, 'EU', 1, 10, 1), (2, 'EU', 1, 20, 2), (3, 'US', 2, 30, 2), (4, 'US', 3, 40, 3),
  (5, 'US', NULL, 50, NULL), (4, 'US', 3, 40, 3);
CREATE TABLE items (order_ref INTEGER, supplier INTEGER, qty INTEGER);
INSERT INTO items VALUES (1, 0, 10), (1, 1, 10), (1, 2, 10), (2, 5, 5), (3, 7, 60), (3, 7, 60), (4, 0, 1),
  (4, 1, 1), (4, 2, 1), (NULL, 3, 500);
CREATE TABLE customers (id INTEGER, name VARCHAR, region VARCHAR);
INSERT INTO customers VALUES (1, 'ann', 'US'), (2, 'bob', 'EU'), (3, 'cid', 'US');
CREATE TABLE supplier (id INTEGER, region VARCHAR, nation_id INTEGER, amount INTEGER);
INSERT INTO supplier VALUES (1, 'EU', 1, 10), (2, 'EU', 2, 20), (3, 'EU', 3, 30), (4, 'US', 1, 40), (5, 'US', NULL, 50),
  (6, 'US', 2, 60);
CREATE TABLE nation (id INTEGER, name VARCHAR);
INSERT INTO nation VALUES (1, 'FR'), (2, 'DE'), (3, 'IT');
CREATE MACRO quorvel_kill() AS error('quorvel_kill: policy violation');
CREATE MACRO audit_batch(v) AS coalesce(NOT v, true);
CREATE MACRO bump(a) AS a + 1000;
"""


@pytest.fixture
def con():
    con = duckdb.connect()
    con.execute(FIXTURE)
    return con


def run_tool(policies, sql, cte=None):
    request = {"operation": "limit_first", "policies": policies, "sql": sql}
    if cte is not None:
        request["cte"] = cte
    proc = subprocess.run([str(TOOL)], input=json.dumps(request).encode(), capture_output=True, timeout=30)
    assert proc.returncode in (0, 1), (proc.returncode, proc.stderr.decode())
    return json.loads(proc.stdout)


def wrapped(policies, sql, cte=None):
    out = run_tool(policies, sql, cte)
    assert "sql" in out, out
    assert "__quorvel_limited" in out["sql"] or cte is not None, out["sql"]
    return out["sql"]


def rows(con, sql):
    return con.execute(sql).fetchall()


def orders_policy(constraint, on_fail="REMOVE"):
    return f"SOURCES orders CONSTRAINT {constraint} ON FAIL {on_fail}"


def test_relation_policy_decides_on_the_limited_rows(con):
    policy = orders_policy("orders.amount <= 35", "RELATION UDF audit_batch")
    query = "SELECT o.id, o.amount FROM orders AS o ORDER BY o.id LIMIT {}"
    # Four rows include amount 40: the whole result goes. Three rows all pass: kept, in order.
    assert rows(con, wrapped([policy], query.format(4))) == []
    assert rows(con, wrapped([policy], query.format(3))) == rows(con, query.format(3)) == [(1, 10), (2, 20), (3, 30)]
    # The partial-push entry builds the same wrapper under its own name.
    assert rows(con, wrapped([policy], query.format(4), cte="__quorvel_partial")) == []


def test_a_joined_tables_column_is_not_the_returned_column_of_that_name(con):
    query = "SELECT o.id, o.amount FROM orders AS o JOIN customers AS c ON c.id = o.cust_id ORDER BY o.id LIMIT 4"
    reference = (
        "SELECT id, amount FROM (SELECT o.id, o.amount, c.id AS cid FROM orders AS o JOIN customers AS c "
        "ON c.id = o.cust_id ORDER BY o.id LIMIT 4) WHERE cid <> 2 ORDER BY id"
    )
    sql = wrapped(["SOURCES customers CONSTRAINT customers.id <> 2 ON FAIL REMOVE"], query)
    # Order 3 belongs to customer 2 even though its own id is 3.
    assert rows(con, sql) == rows(con, reference) == [(1, 10), (4, 40)]
    passing = wrapped(["SOURCES customers CONSTRAINT customers.id <> 9 ON FAIL REMOVE"], query)
    assert rows(con, passing) == rows(con, query)


def test_in_list_predicate_reads_a_hidden_column(con):
    query = "SELECT o.id, o.amount FROM orders AS o ORDER BY o.id LIMIT 4"
    reference = (
        "SELECT id, amount FROM (SELECT o.id, o.amount, o.region FROM orders AS o ORDER BY o.id LIMIT 4) "
        "WHERE region IN ('US') ORDER BY id"
    )
    assert rows(con, wrapped([orders_policy("orders.region IN ('US')")], query)) == rows(con, reference)
    assert rows(con, reference) == [(3, 30), (4, 40)]
    assert rows(con, wrapped([orders_policy("orders.region IN ('US', 'EU')")], query)) == rows(con, query)


def test_udf_replacements_keep_the_query_order(con):
    query = "SELECT o.amount FROM orders AS o ORDER BY o.amount DESC LIMIT 3"
    sql = wrapped([orders_policy("orders.amount < 45", "UDF bump")], query)
    # 50 is replaced by 1050 and stays first; the limit took 50, 40, 40 before enforcement.
    assert rows(con, sql) == [(1050,), (40,), (40,)]
    assert rows(con, wrapped([orders_policy("orders.amount < 100", "UDF bump")], query)) == rows(con, query)


def test_aggregate_policy_on_limited_groups(con):
    query = "SELECT o.region, sum(o.amount) AS total FROM orders AS o GROUP BY o.region ORDER BY o.region LIMIT {}"
    policy = orders_policy("count(DISTINCT orders.user_id) >= 2")
    # EU's rows all come from user 1: the first group is dropped, not replaced by the next one.
    assert rows(con, wrapped([policy], query.format(1))) == []
    assert rows(con, wrapped([policy], query.format(2))) == [("US", 160)]
    passing = orders_policy("count(DISTINCT orders.user_id) >= 1")
    assert rows(con, wrapped([passing], query.format(2))) == rows(con, query.format(2))


def test_dimension_joins_stay_inside_the_limited_query(con):
    def dimension_policy(name):
        return (
            f"SOURCES supplier DIMENSIONS nation CONSTRAINT nation.name <> '{name}' AND "
            "nation.id = supplier.nation_id ON FAIL REMOVE"
        )

    query = "SELECT s.id FROM supplier AS s ORDER BY s.id LIMIT 3"
    sql = wrapped([dimension_policy("DE")], query)
    assert "LEFT JOIN nation" in sql.split(") SELECT ")[0], sql
    reference = (
        "SELECT id FROM (SELECT s.id, n.name FROM supplier AS s LEFT JOIN nation AS n ON n.id = s.nation_id "
        "ORDER BY s.id LIMIT 3) WHERE name <> 'DE' ORDER BY id"
    )
    assert rows(con, sql) == rows(con, reference) == [(1,), (3,)]
    assert rows(con, wrapped([dimension_policy("XX")], query)) == rows(con, query)


def test_review_policy_is_refused():
    out = run_tool([orders_policy("orders.amount < 25", "UI")], "SELECT o.id FROM orders AS o ORDER BY o.id LIMIT 3")
    assert out == {
        "error": "unsupported query form: UI resolution with LIMIT/OFFSET/FETCH is not supported yet",
        "kind": "unsupported_statement",
    }


def test_queries_without_limit_or_policy_are_left_alone(con):
    for sql in ["SELECT o.id FROM orders AS o ORDER BY o.id", "SELECT c.id FROM customers AS c LIMIT 2"]:
        out = run_tool([orders_policy("orders.amount < 25")], sql)
        assert out == {"sql": sql}


def test_returned_names_keep_their_quoting(con):
    # A dotted alias printed without its quotes would name a column "b" of a table "a". Orders
    # 5, 4 and 4 fail (user NULL, user 3); order 3 passes.
    query = 'SELECT o.id AS "a.b", o.amount AS "Total" FROM orders AS o ORDER BY "a.b" DESC LIMIT 4'
    sql = wrapped([orders_policy("orders.user_id <> 3")], query)
    assert rows(con, sql) == [(3, 30)]
    assert rows(con, wrapped([orders_policy("orders.user_id IS NULL OR orders.user_id > 0")], query)) == rows(
        con, query
    )
