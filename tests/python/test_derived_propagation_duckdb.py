"""Aggregate policies propagated through derived tables, and the partial-push GROUP BY keys, run
on a real DuckDB.

build/bin/sql-policy-predicate, operation "derived_propagation", does for one SELECT what the
query walk does: plan the propagation, append the hidden columns, enforce each derived table's
inner block (passing over only what was propagated through it), enforce the block, then add the
propagated predicates to its HAVING. Every rewritten statement runs against a hand-written
reference: on data that satisfies the policy it returns the original rows, on violating data the
original rows minus exactly the failing groups, with the user's own aggregates unchanged.
Operation "partial_push_keys" builds the split query of an aggregating SELECT from its GROUP BY
join keys.
"""

import json
import subprocess

import pytest

from policy_tool import TOOL, require

require(numpy=False)
import duckdb  # noqa: E402

# F2: EU's three rows all belong to user 1; US has users 2, 3 and a NULL user.
FIXTURE = """
CREATE TABLE orders (id INTEGER, region VARCHAR, user_id INTEGER, amount INTEGER);
INSERT INTO orders VALUES (1, 'EU', 1, 10), (2, 'EU', 1, 20), (3, 'EU', 1, 20), (4, 'US', 2, 30),
  (5, 'US', 3, 20), (6, 'US', NULL, 5);
"""


@pytest.fixture
def con():
    con = duckdb.connect()
    con.execute(FIXTURE)
    return con


def run_tool(operation, policies, sql):
    proc = subprocess.run(
        [str(TOOL)],
        input=json.dumps({"operation": operation, "policies": policies, "sql": sql}).encode(),
        capture_output=True,
        timeout=30,
    )
    assert proc.returncode in (0, 1), (proc.returncode, proc.stderr.decode())
    return json.loads(proc.stdout)


def rewritten(policies, sql, operation="derived_propagation"):
    out = run_tool(operation, policies, sql)
    assert "sql" in out, out
    return out["sql"]


def remove(constraint):
    return f"SOURCES orders CONSTRAINT {constraint} ON FAIL REMOVE"


def rows(con, sql):
    return sorted(con.execute(sql).fetchall(), key=repr)


BY_REGION = "SELECT d.region, SUM(d.amount) FROM (SELECT region, amount FROM orders) AS d GROUP BY d.region"


def test_distinct_count_keeps_distinct(con):
    sql = rewritten([remove("COUNT(DISTINCT orders.user_id) >= 2")], BY_REGION)
    assert "HAVING COUNT(DISTINCT d.__quorvel_filter_policy_0_orders_user_id) >= 2" in sql
    reference = "SELECT region, SUM(amount) FROM orders GROUP BY region HAVING COUNT(DISTINCT user_id) >= 2"
    assert rows(con, sql) == rows(con, reference) == [("US", 55)]
    # Without DISTINCT, EU's three rows of one user would pass.
    assert rows(con, sql.replace("COUNT(DISTINCT ", "COUNT(")) == [("EU", 50), ("US", 55)]
    passing = rewritten([remove("COUNT(DISTINCT orders.user_id) >= 1")], BY_REGION)
    assert rows(con, passing) == rows(con, BY_REGION)


def test_inner_alias_qualifies_the_hidden_column(con):
    query = "SELECT d.region, SUM(d.amount) FROM (SELECT o.region, o.amount FROM orders AS o) AS d GROUP BY d.region"
    sql = rewritten([remove("COUNT(DISTINCT orders.user_id) >= 2")], query)
    assert "o.user_id AS __quorvel_filter_policy_0_orders_user_id FROM orders AS o" in sql
    assert rows(con, sql) == [("US", 55)]


def test_dotted_user_alias_is_read_as_one_name(con):
    query = (
        'SELECT d.region, sum(d."a.b") FROM (SELECT region, orders.amount AS "a.b" FROM orders) AS d '
        "GROUP BY d.region"
    )
    sql = rewritten([remove("SUM(orders.amount) >= 52")], query)
    assert 'HAVING SUM(d."a.b") >= 52' in sql
    reference = "SELECT region, SUM(amount) FROM orders GROUP BY region HAVING SUM(amount) >= 52"
    assert rows(con, sql) == rows(con, reference) == [("US", 55)]


def test_two_policies_on_one_argument(con):
    policies = [remove("SUM(orders.amount) >= 10"), remove("SUM(orders.amount) <= 52")]
    sql = rewritten(policies, BY_REGION)
    reference = "SELECT region, SUM(amount) FROM orders GROUP BY region HAVING SUM(amount) >= 10 AND SUM(amount) <= 52"
    assert rows(con, sql) == rows(con, reference) == [("EU", 50)]
    passing = rewritten([remove("SUM(orders.amount) >= 10"), remove("SUM(orders.amount) <= 1000")], BY_REGION)
    assert rows(con, passing) == rows(con, BY_REGION)


def test_user_aggregates_over_hidden_argument_stay(con):
    # The user's own aggregate reads the same column the policy reads.
    query = "SELECT d.region, count(*), SUM(d.amount) FROM (SELECT region, amount FROM orders) AS d GROUP BY d.region"
    sql = rewritten([remove("SUM(orders.amount) > 50")], query)
    reference = "SELECT region, count(*), SUM(amount) FROM orders GROUP BY region HAVING SUM(amount) > 50"
    assert rows(con, sql) == rows(con, reference) == [("US", 3, 55)]


TWO_DERIVED = (
    "SELECT d.region, SUM(d2.amount) FROM (SELECT region, amount FROM orders WHERE region = 'EU') AS d "
    "JOIN (SELECT region, amount FROM orders WHERE region = 'US') AS d2 ON d.region <> d2.region GROUP BY d.region"
)


def test_every_derived_table_gets_its_predicate(con):
    sql = rewritten([remove("SUM(orders.amount) >= 40")], TWO_DERIVED)
    reference = (
        "SELECT d.region, SUM(d2.amount) FROM (SELECT region, amount FROM orders WHERE region = 'EU') AS d "
        "JOIN (SELECT region, amount FROM orders WHERE region = 'US') AS d2 ON d.region <> d2.region "
        "GROUP BY d.region HAVING SUM(d.amount) >= 40 AND SUM(d2.amount) >= 40"
    )
    assert rows(con, sql) == rows(con, reference) == rows(con, TWO_DERIVED) == [("EU", 165)]
    con.execute("UPDATE orders SET amount = 1 WHERE region = 'US'")
    assert rows(con, sql) == rows(con, reference) == []


def test_filter_call_is_left_to_the_inner_scope(con):
    policy = remove("COUNT(DISTINCT orders.user_id) FILTER (WHERE orders.amount > 25) >= 2")
    sql = rewritten([policy], BY_REGION)
    assert "__quorvel_filter_policy" not in sql and "HAVING" not in sql
    # Per group no region has two users with an amount over 25.
    reference = (
        "SELECT region, SUM(amount) FROM orders GROUP BY region "
        "HAVING COUNT(DISTINCT user_id) FILTER (WHERE amount > 25) >= 2"
    )
    assert rows(con, sql) == rows(con, reference) == []


def test_aggregating_inner_block_enforces_the_policy_itself(con):
    query = (
        "SELECT d.region, SUM(d.n) FROM (SELECT region, count(*) AS n FROM orders GROUP BY region) AS d "
        "GROUP BY d.region"
    )
    sql = rewritten([remove("SUM(orders.amount) >= 52")], query)
    reference = (
        "SELECT d.region, SUM(d.n) FROM (SELECT region, count(*) AS n FROM orders GROUP BY region "
        "HAVING SUM(amount) >= 52) AS d GROUP BY d.region"
    )
    assert rows(con, sql) == rows(con, reference) == [("US", 3)]
    assert rows(con, rewritten([remove("SUM(orders.amount) >= 1")], query)) == rows(con, query)


def test_distinct_inner_block_keeps_its_rows(con):
    con.execute("UPDATE orders SET user_id = 2 WHERE id = 3")
    query = "SELECT d.region, sum(d.amount) FROM (SELECT DISTINCT region, amount FROM orders) AS d GROUP BY d.region"
    # Every row passes the inner scope's row-level form; a hidden column would make EU 50.
    sql = rewritten([remove("SUM(orders.amount) >= 1")], query)
    assert "__quorvel_filter_policy" not in sql
    assert rows(con, sql) == rows(con, query) == [("EU", 30), ("US", 55)]
    failing = rewritten([remove("SUM(orders.amount) >= 20")], query)
    reference = (
        "SELECT d.region, sum(d.amount) FROM (SELECT DISTINCT region, amount FROM orders WHERE amount >= 20) AS d "
        "GROUP BY d.region"
    )
    assert rows(con, failing) == rows(con, reference) == [("EU", 20), ("US", 50)]


# ---- Partial-push GROUP BY keys.

UPPER_REGION = "SELECT upper(orders.region), SUM(orders.amount) FROM orders GROUP BY upper(orders.region)"


def test_computed_group_key_joins_on_its_alias(con):
    sql = rewritten([remove("COUNT(DISTINCT orders.user_id) >= 2")], UPPER_REGION, "partial_push_keys")
    assert "ON base_query.upper_orders_region = policy_eval.upper_orders_region" in sql
    reference = (
        "SELECT upper(region), SUM(amount) FROM orders GROUP BY upper(region) HAVING COUNT(DISTINCT user_id) >= 2"
    )
    assert rows(con, sql) == rows(con, reference) == [("US", 55)]
    passing = rewritten([remove("COUNT(DISTINCT orders.user_id) >= 1")], UPPER_REGION, "partial_push_keys")
    assert rows(con, passing) == rows(con, UPPER_REGION)


def test_two_keys_with_one_name_fail():
    out = run_tool(
        "partial_push_keys",
        ["SOURCES a CONSTRAINT COUNT(DISTINCT a.user_id) >= 2 ON FAIL REMOVE"],
        "SELECT a.region, b.region, SUM(a.x) FROM a JOIN b ON a.id = b.id GROUP BY a.region, b.region",
    )
    assert out == {
        "error": "unsupported query form: partial-push requires GROUP BY expressions to be projected in SELECT "
        "with stable output names",
        "kind": "unsupported_statement",
    }


def test_relation_policy_fails_under_partial_push():
    out = run_tool(
        "partial_push_keys",
        ["SOURCES orders CONSTRAINT SUM(orders.amount) < 100 ON FAIL RELATION UDF audit_batch"],
        "SELECT orders.region, SUM(orders.amount) FROM orders GROUP BY orders.region",
    )
    assert out["error"] == (
        "unsupported query form: relation UDF resolution is not supported with partial-push rewrites yet"
    )
