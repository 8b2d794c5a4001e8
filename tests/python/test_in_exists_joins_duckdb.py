"""IN and EXISTS subqueries turned into joins, run on a real DuckDB.

build/bin/sql-policy-predicate (operations "in_joins" and "exists_joins") registers the policies
and rewrites the query's SELECT body; the IN rewrite's filters are applied to the block. On data
that satisfies the policy the rewritten query returns the original's rows with their
multiplicities; on violating data it returns what the hand-written reference returns: the
subquery restricted to the keys whose group passes (GROUP BY key HAVING <constraint>). The
fixture has NULL keys on both sides, duplicate outer rows, duplicate subquery rows and several
subquery rows per key.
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
INSERT INTO items VALUES (1, 0, 10), (1, 1, 10), (1, 2, 10), (2, 5, 5), (3, 7, 60), (3, 7, 60), (4, 0, 1), (4, 1, 1),
  (4, 2, 1), (NULL, 3, 500);
CREATE TABLE customers (id INTEGER, name VARCHAR, region VARCHAR);
INSERT INTO customers VALUES (1, 'ann', 'US'), (2, 'bob', 'EU'), (3, 'cid', 'US');
CREATE TABLE sup (id INTEGER, ok BOOLEAN);
INSERT INTO sup VALUES (0, true), (1, true), (2, true), (3, true), (5, false), (7, true);
"""


@pytest.fixture(scope="module")
def con():
    con = duckdb.connect()
    con.execute(FIXTURE)
    return con


def tool(operation, constraints, sql):
    policies = [f"SOURCES items CONSTRAINT {c} ON FAIL REMOVE" for c in constraints]
    proc = subprocess.run(
        [str(TOOL)],
        input=json.dumps({"operation": operation, "policies": policies, "sql": sql}).encode(),
        capture_output=True,
        timeout=30,
    )
    assert proc.returncode in (0, 1), (proc.returncode, proc.stderr.decode())
    out = json.loads(proc.stdout)
    assert "sql" in out, out
    return out


def rows(con, sql):
    return sorted(con.execute(sql).fetchall(), key=repr)


# (operation, query, reference with {c} for the policy's constraint). The reference is the
# query with the subquery keeping only the keys whose group passes.
CASES = {
    "in_rows": (
        "in_joins",
        "SELECT o.id, o.amount FROM orders AS o WHERE o.id IN (SELECT order_ref FROM items)",
        "SELECT o.id, o.amount FROM orders AS o WHERE o.id IN "
        "(SELECT order_ref FROM items GROUP BY order_ref HAVING {c})",
    ),
    "in_grouped_outer": (
        "in_joins",
        "SELECT o.region, count(*), sum(o.amount) FROM orders AS o WHERE o.id IN (SELECT order_ref FROM items) "
        "GROUP BY o.region",
        "SELECT o.region, count(*), sum(o.amount) FROM orders AS o WHERE o.id IN "
        "(SELECT order_ref FROM items GROUP BY order_ref HAVING {c}) GROUP BY o.region",
    ),
    "in_null_keys": (
        "in_joins",
        "SELECT o.id FROM orders AS o WHERE o.user_id IN (SELECT order_ref FROM items WHERE qty > 0)",
        "SELECT o.id FROM orders AS o WHERE o.user_id IN "
        "(SELECT order_ref FROM items WHERE qty > 0 GROUP BY order_ref HAVING {c})",
    ),
    "in_correlated": (
        "in_joins",
        "SELECT o.id FROM orders AS o WHERE o.amount > 5 AND o.id IN "
        "(SELECT i.order_ref FROM items AS i WHERE i.qty < o.amount + 25)",
        "SELECT o.id FROM orders AS o WHERE o.amount > 5 AND o.id IN "
        "(SELECT i.order_ref FROM items AS i WHERE i.qty < o.amount + 25 GROUP BY i.order_ref HAVING {ci})",
    ),
    "in_aliased_item_two_entries": (
        "in_joins",
        "SELECT o.id, c.name FROM orders AS o, customers AS c WHERE c.id = o.cust_id AND o.id IN "
        "(SELECT DISTINCT order_ref AS k FROM items)",
        "SELECT o.id, c.name FROM orders AS o, customers AS c WHERE c.id = o.cust_id AND o.id IN "
        "(SELECT order_ref AS k FROM items GROUP BY order_ref HAVING {c})",
    ),
    "in_already_grouped": (
        "in_joins",
        "SELECT o.id FROM orders AS o WHERE o.id IN (SELECT order_ref FROM items GROUP BY order_ref "
        "HAVING count(*) >= 2)",
        "SELECT o.id FROM orders AS o WHERE o.id IN (SELECT order_ref FROM items GROUP BY order_ref "
        "HAVING count(*) >= 2 AND {c})",
    ),
    "exists_rows": (
        "exists_joins",
        "SELECT o.id FROM orders AS o WHERE EXISTS "
        "(SELECT 1 FROM items WHERE items.order_ref = o.id AND items.qty > 5)",
        "SELECT o.id FROM orders AS o WHERE EXISTS (SELECT 1 FROM items WHERE items.order_ref = o.id AND "
        "items.qty > 5 GROUP BY items.order_ref HAVING {c})",
    ),
    "exists_grouped_outer": (
        "exists_joins",
        "SELECT o.region, count(*) FROM orders AS o WHERE EXISTS "
        "(SELECT 1 FROM items WHERE items.order_ref = o.id AND items.qty > 0) GROUP BY o.region",
        "SELECT o.region, count(*) FROM orders AS o WHERE EXISTS (SELECT 1 FROM items WHERE "
        "items.order_ref = o.id AND items.qty > 0 GROUP BY items.order_ref HAVING {c}) GROUP BY o.region",
    ),
    "exists_null_keys": (
        "exists_joins",
        "SELECT o.id, o.user_id FROM orders AS o WHERE EXISTS (SELECT * FROM items WHERE o.user_id = items.order_ref)",
        "SELECT o.id, o.user_id FROM orders AS o WHERE EXISTS (SELECT 1 FROM items WHERE o.user_id = items.order_ref "
        "GROUP BY items.order_ref HAVING {c})",
    ),
    "exists_correlated_filter": (
        "exists_joins",
        "SELECT o.id FROM orders AS o WHERE o.amount < 45 AND EXISTS "
        "(SELECT 1 FROM items WHERE items.order_ref = o.id AND items.qty < o.amount)",
        "SELECT o.id FROM orders AS o WHERE o.amount < 45 AND EXISTS (SELECT 1 FROM items WHERE "
        "items.order_ref = o.id AND items.qty < o.amount GROUP BY items.order_ref HAVING {c})",
    ),
}

# (violating constraint, the same written for the alias i, passing constraint)
CONSTRAINTS = {
    "sum": ("SUM(items.qty) > 50", "SUM(i.qty) > 50", "SUM(items.qty) > 0"),
    "distinct": ("COUNT(DISTINCT items.supplier) >= 3", "COUNT(DISTINCT i.supplier) >= 3", "count(*) >= 1"),
}


@pytest.mark.parametrize("constraint", CONSTRAINTS)
@pytest.mark.parametrize("case", CASES)
def test_matches_reference(con, case, constraint):
    operation, sql, reference = CASES[case]
    violating, violating_alias, passing = CONSTRAINTS[constraint]
    out = tool(operation, [violating], sql)
    assert out["replacements"] and out["handled"] == [0], out
    expected = rows(con, reference.format(c=violating, ci=violating_alias))
    assert rows(con, out["sql"]) == expected
    assert expected != rows(con, sql), "the violating data must remove something"

    out = tool(operation, [passing], sql)
    assert out["replacements"], out
    assert rows(con, out["sql"]) == rows(con, sql)


# Subqueries whose join would change the result stay as written, and so does what they return
# (the measured cases of the IN and EXISTS applicability rules).
UNCHANGED = [
    (
        "in_joins",
        "SELECT o.id FROM orders AS o WHERE o.id IN (SELECT order_ref FROM items GROUP BY order_ref, supplier)",
    ),
    (
        "in_joins",
        "SELECT o.id FROM orders AS o WHERE o.amount IN (SELECT max(items.qty) FROM items WHERE items.qty < 20)",
    ),
    ("in_joins", "SELECT o.id FROM orders AS o WHERE o.id IN (SELECT order_ref FROM items ORDER BY qty DESC LIMIT 2)"),
    (
        "in_joins",
        "SELECT o.id FROM orders AS o WHERE o.id IN (SELECT order_ref FROM items QUALIFY "
        "row_number() OVER (PARTITION BY supplier ORDER BY qty DESC) = 1)",
    ),
    (
        "exists_joins",
        "SELECT o.id FROM orders AS o WHERE EXISTS (SELECT 1 FROM items JOIN sup ON sup.id = items.supplier AND sup.ok "
        "WHERE items.order_ref = o.id)",
    ),
    (
        "exists_joins",
        "SELECT o.id FROM orders AS o WHERE EXISTS (SELECT 1 FROM items WHERE items.order_ref = o.id GROUP BY "
        "items.supplier HAVING count(*) >= 2)",
    ),
    (
        "exists_joins",
        "SELECT o.id FROM orders AS o WHERE EXISTS (SELECT count(*) FROM items WHERE items.order_ref = o.id)",
    ),
]


@pytest.mark.parametrize("operation, sql", UNCHANGED)
def test_unchanged_conjuncts(con, operation, sql):
    out = tool(operation, ["COUNT(DISTINCT items.supplier) >= 3"], sql)
    assert out == {"sql": sql, "handled": [], "replacements": []}
    con.execute(sql).fetchall()


def test_outer_source_qualifies_bare_join_column(con):
    # The policy also reads orders, so it is not handled; the bare id of the outer WHERE, which
    # the join would make ambiguous, is read from orders under its alias.
    policy = "SOURCES orders, items CONSTRAINT SUM(items.qty) > 50 ON FAIL REMOVE"
    sql = "SELECT o.id FROM orders AS o WHERE id > 1 AND o.id IN (SELECT order_ref AS id FROM items)"
    proc = subprocess.run(
        [str(TOOL)],
        input=json.dumps({"operation": "in_joins", "policies": [policy], "sql": sql}).encode(),
        capture_output=True,
        timeout=30,
    )
    out = json.loads(proc.stdout)
    assert out["handled"] == [] and len(out["replacements"]) == 1, out
    assert "WHERE o.id > 1 AND" in out["sql"]
    reference = (
        "SELECT o.id FROM orders AS o WHERE id > 1 AND o.id IN "
        "(SELECT order_ref AS id FROM items GROUP BY order_ref HAVING SUM(items.qty) > 50)"
    )
    assert rows(con, out["sql"]) == rows(con, reference) == [(3,)]
