"""tessaline from Python: rewrite SQL so that the database itself enforces data-flow policies.

We make a small DuckDB database, hand its catalog and two policies to a planner, and run the
statements the planner returns next to the originals.
"""

import json

import duckdb
from duckdb.sqltypes import BOOLEAN

from tessaline import _quorvel as quorvel

con = duckdb.connect(":memory:")
con.execute("""
CREATE TABLE orders(id INTEGER PRIMARY KEY, customer_id INTEGER, region VARCHAR, amount INTEGER);
INSERT INTO orders VALUES (1, 1, 'eu', 100), (2, 2, 'eu', 150), (3, 3, 'eu', 120),
  (4, 4, 'us', 90), (5, 5, 'us', 40), (6, 6, 'asia', 5000);
""")


def section(title):
    print(f"\n== {title}")


def catalog_of(con):
    """The tables and columns as the database describes them."""
    tables = {}
    for table, column in con.execute(
        "SELECT table_name, column_name FROM information_schema.columns ORDER BY table_name, ordinal_position"
    ).fetchall():
        tables.setdefault(table, {"columns": []})["columns"].append(column)
    return json.dumps({"dialect": "duckdb", "tables": tables})


# The planner: sync the catalog first, then register policies.
planner = quorvel.PyPlanner()
planner.sync_catalog(catalog_of(con))
planner.register_policy_specs(json.dumps([{
    "sources": ["orders"],
    "constraint": "count(DISTINCT orders.customer_id) >= 3",
    "on_fail": "REMOVE",
    "description": "every reported group stands for at least three customers",
}]))

section("1. A Remove policy: small groups drop out of the result")
query = "SELECT region, sum(amount) AS total FROM orders GROUP BY region ORDER BY region"
rewritten = planner.transform_query(query)
print(query)
print("->")
print(rewritten)
before = con.execute(query).fetchall()
after = con.execute(rewritten).fetchall()
print(f"\n{'original':<24}| enforced")
for i in range(max(len(before), len(after))):
    left = str(before[i]) if i < len(before) else ""
    right = str(after[i]) if i < len(after) else ""
    print(f"{left:<24}| {right}")


section("2. A Kill policy: the database aborts a statement that reads a failing row")


def quorvel_kill():
    raise RuntimeError("quorvel_kill: policy violation")


# The application defines the functions the rewritten SQL calls; side_effects=True makes DuckDB
# call it only for rows that reach it.
con.create_function("quorvel_kill", quorvel_kill, [], BOOLEAN, side_effects=True)
planner = quorvel.PyPlanner()
planner.sync_catalog(catalog_of(con))
planner.register_policy_specs(json.dumps([
    {"sources": ["orders"], "constraint": "orders.amount < 1000", "on_fail": "KILL"},
]))
query = "SELECT o.id, o.amount FROM orders AS o ORDER BY o.id"
rewritten = planner.transform_query(query)
print(query)
print("->")
print(rewritten)


def run(note):
    try:
        print(f"{note}: rows", con.execute(rewritten).fetchall())
    except duckdb.Error as error:
        reason = next(line for line in str(error).splitlines() if "quorvel_kill:" in line)
        print(f"{note}: stopped ({reason.strip()})")


run("with order 6 (amount 5000)")
con.execute("DELETE FROM orders WHERE id = 6")
run("without it")
