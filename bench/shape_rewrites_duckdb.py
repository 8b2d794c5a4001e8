"""How fast DuckDB runs the SQL the shape-changing rewrites produce, against the query with the
policy written in by hand. Outside the test gate: run it by hand after `make build`.

    .venv/bin/python bench/shape_rewrites_duckdb.py

The fixture has 1M outer rows and 4M subquery rows; DuckDB runs with 4 threads; each query's
time is the median of 5 runs. Targets: the rewritten SQL at most 1.5x the hand-written reference;
the limit-first wrapper at most 2.5x the original query (its reference is only checked for rows).
Each case prints its times and ratio; the run fails (exit 1) when a case misses its target or
the rewritten SQL returns other rows than the reference.
"""

import json
import pathlib
import statistics
import subprocess
import sys
import time

import duckdb

REPO = pathlib.Path(__file__).resolve().parents[1]
TOOL = REPO / "build" / "bin" / "sql-policy-predicate"

FIXTURE = """
SET threads = 4;
CREATE TABLE orders AS
  SELECT i AS id, CASE WHEN i % 2 = 0 THEN 'EU' ELSE 'US' END AS region, i % 1000 AS user_id, i % 97 AS amount
  FROM range(1, 1000001) t(i);
CREATE TABLE items AS
  SELECT CASE WHEN i % 1000 = 0 THEN NULL ELSE (i * 7919) % 1000000 + 1 END AS order_ref,
         i % 10 AS supplier, i % 100 AS qty
  FROM range(0, 4000000) t(i);
CREATE TABLE suppliers AS
  SELECT i AS id, CASE WHEN i = 3 THEN 'XX' ELSE 'FR' END AS country FROM range(0, 10) t(i);
"""

# The dimension's key is unique, as a deployment's catalog states it.
CATALOG = {
    "tables": {
        "items": {"columns": ["order_ref", "supplier", "qty"]},
        "suppliers": {"columns": ["id", "country"]},
    },
    "unique_columns": [["suppliers", "id"]],
}

# name -> (operation, policy constraint on items, query, reference)
CASES = {
    "IN": (
        "in_joins",
        "SUM(items.qty) > 150",
        "SELECT o.region, count(*), sum(o.amount) FROM orders AS o WHERE o.id IN "
        "(SELECT order_ref FROM items WHERE qty > 5) GROUP BY o.region",
        "SELECT o.region, count(*), sum(o.amount) FROM orders AS o WHERE o.id IN "
        "(SELECT order_ref FROM items WHERE qty > 5 GROUP BY order_ref HAVING SUM(items.qty) > 150) GROUP BY o.region",
    ),
    "EXISTS": (
        "exists_joins",
        "COUNT(DISTINCT items.supplier) >= 3",
        "SELECT o.region, count(*), sum(o.amount) FROM orders AS o WHERE EXISTS "
        "(SELECT 1 FROM items WHERE items.order_ref = o.id AND items.qty > 5) GROUP BY o.region",
        "SELECT o.region, count(*), sum(o.amount) FROM orders AS o WHERE EXISTS "
        "(SELECT 1 FROM items WHERE items.order_ref = o.id AND items.qty > 5 GROUP BY items.order_ref "
        "HAVING COUNT(DISTINCT items.supplier) >= 3) GROUP BY o.region",
    ),
    # Suppliers 6-9 sum more than 20M; the others' groups go.
    "derived": (
        "derived_propagation",
        "SUM(items.qty) > 20000000",
        "SELECT d.supplier, count(*), sum(d.qty) FROM (SELECT supplier, qty FROM items WHERE qty > 5) AS d "
        "GROUP BY d.supplier",
        "SELECT d.supplier, count(*), sum(d.qty) FROM (SELECT supplier, qty FROM items WHERE qty > 5) AS d "
        "GROUP BY d.supplier HAVING sum(d.qty) > 20000000",
    ),
    # Supplier 3's country is excluded; the reference judges each group as the policy does, over
    # the dimension joined as an inner join.
    "dimensions": (
        "scope_actions",
        ("DIMENSIONS suppliers", "suppliers.country <> 'XX' AND suppliers.id = items.supplier"),
        "SELECT i.supplier, count(*), sum(i.qty) FROM items AS i GROUP BY i.supplier",
        "SELECT i.supplier, count(*), sum(i.qty) FROM items AS i JOIN suppliers AS s ON s.id = i.supplier "
        "GROUP BY i.supplier HAVING min(CASE WHEN s.country <> 'XX' THEN 1 ELSE 0 END) = 1",
    ),
}
TARGET = 1.5

# Limit-first, timed against the original query: (operation, policy constraint on orders, query,
# reference for the rows).
LIMIT_FIRST = (
    "limit_first",
    "orders.amount < 90",
    "SELECT o.id, o.amount FROM orders AS o ORDER BY o.amount DESC, o.id LIMIT 100",
    "SELECT id, amount FROM (SELECT o.id, o.amount FROM orders AS o ORDER BY o.amount DESC, o.id LIMIT 100) "
    "WHERE amount < 90 ORDER BY amount DESC, id",
)
LIMIT_FIRST_TARGET = 2.5


def rewritten(operation, constraint, sql, source="items"):
    # A (clause, constraint) pair puts a clause such as DIMENSIONS before the constraint.
    clause, constraint = constraint if isinstance(constraint, tuple) else ("", constraint)
    policy = f"SOURCES {source} {clause + ' ' if clause else ''}CONSTRAINT {constraint} ON FAIL REMOVE"
    request = {"operation": operation, "policies": [policy], "sql": sql}
    if clause:
        request.update(catalog=CATALOG, validate=False)
    proc = subprocess.run([str(TOOL)], input=json.dumps(request).encode(), capture_output=True, check=True)
    return json.loads(proc.stdout)["sql"]


def median_seconds(con, sql, runs=5):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        con.execute(sql).fetchall()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main():
    con = duckdb.connect()
    con.execute(FIXTURE)
    failed = False
    for name, (operation, constraint, sql, reference) in CASES.items():
        sql_out = rewritten(operation, constraint, sql)
        if sorted(con.execute(sql_out).fetchall()) != sorted(con.execute(reference).fetchall()):
            print(f"{name}: rewritten SQL returns other rows than the reference")
            failed = True
            continue
        ours = median_seconds(con, sql_out)
        theirs = median_seconds(con, reference)
        ratio = ours / theirs
        print(f"{name}: rewritten {ours * 1000:.1f} ms, reference {theirs * 1000:.1f} ms, ratio {ratio:.2f}")
        failed |= ratio > TARGET
    operation, constraint, sql, reference = LIMIT_FIRST
    sql_out = rewritten(operation, constraint, sql, source="orders")
    if con.execute(sql_out).fetchall() != con.execute(reference).fetchall():
        print("limit-first: rewritten SQL returns other rows than the reference")
        return 1
    ours = median_seconds(con, sql_out)
    original = median_seconds(con, sql)
    ratio = ours / original
    print(f"limit-first: rewritten {ours * 1000:.1f} ms, original {original * 1000:.1f} ms, ratio {ratio:.2f}")
    failed |= ratio > LIMIT_FIRST_TARGET
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
