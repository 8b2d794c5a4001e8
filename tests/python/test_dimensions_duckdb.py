"""Dimension joins run on a real DuckDB.

build/bin/sql-policy-predicate joins a policy's dimension tables into the query's SELECT block
(operation "dimensions", printed for the goldens) or plans and applies the whole scope
(operation "scope_actions"), where the dimension joins come with the policy's action. The
rewritten statement runs on the fixture and is compared with a hand-written reference: the
original query restricted to the rows or groups that pass, the passing keys computed by a
separate subquery that joins the dimension by hand, so the user's rows are never joined to it.
On data that satisfies every policy the rewritten statement returns the original's rows.

The dimension keys are unique in the data and marked unique in the catalog; a key that is not
unique still multiplies rows, which the rewriter can only warn about.
"""

import json
import subprocess

import pytest

from policy_tool import TOOL, require

require()
import duckdb  # noqa: E402
from duckdb.sqltypes import BOOLEAN  # noqa: E402

KILL_TEXT = "quorvel_kill: policy violation"

SUPPLIERS = """
CREATE TABLE supplier (id INTEGER, region VARCHAR, nation_id INTEGER, amount INTEGER);
INSERT INTO supplier VALUES (1, 'EU', 1, 10), (2, 'EU', 2, 20), (3, 'EU', 3, 30), (4, 'US', 1, 40),
  (5, 'US', NULL, 50), (6, 'US', 2, 60);
CREATE TABLE nation (id INTEGER, name VARCHAR, region_id INTEGER);
INSERT INTO nation VALUES (1, 'FR', 1), (2, 'DE', 1), (3, 'IT', 2);
CREATE TABLE region (id INTEGER, name VARCHAR);
INSERT INTO region VALUES (1, 'west'), (2, 'south');
CREATE TABLE part (id INTEGER);
INSERT INTO part VALUES (7);
CREATE TABLE settings (max_amount INTEGER);
"""
CATALOG = {
    "tables": {
        "supplier": {"columns": ["id", "region", "nation_id", "amount"]},
        "nation": {"columns": ["id", "name", "region_id"]},
        "region": {"columns": ["id", "name"]},
        "part": {"columns": ["id"]},
        "settings": {"columns": ["max_amount"], "row_count": 1},
    },
    "unique_columns": [["nation", "id"], ["region", "id"]],
}

NATION_COUNT = (
    "SOURCES supplier DIMENSIONS nation CONSTRAINT COUNT(DISTINCT nation.name) >= 2 "
    "AND nation.id = supplier.nation_id ON FAIL REMOVE"
)
GROUPED = "SELECT s.region, count(*), sum(s.amount) FROM supplier AS s GROUP BY s.region"
# The groups whose suppliers all link to a nation and name at least two nations.
GROUPED_REFERENCE = (
    GROUPED.replace(" GROUP BY", " WHERE s.region IN (SELECT s2.region FROM supplier AS s2 LEFT JOIN nation ON "
                    "nation.id = s2.nation_id GROUP BY s2.region HAVING COUNT(DISTINCT nation.name) >= 2 AND "
                    "min(CASE WHEN nation.id = s2.nation_id THEN 1 ELSE 0 END) = 1) GROUP BY")
)


def quorvel_kill():
    raise RuntimeError(KILL_TEXT)


@pytest.fixture
def con():
    con = duckdb.connect()
    con.execute(SUPPLIERS)
    con.create_function("quorvel_kill", quorvel_kill, [], BOOLEAN, side_effects=True)
    return con


def run_tool(request):
    proc = subprocess.run([str(TOOL)], input=json.dumps(request).encode(), capture_output=True, timeout=30)
    assert proc.returncode == 0, (proc.returncode, proc.stdout.decode(), proc.stderr.decode())
    return json.loads(proc.stdout)


# Policies register without catalog validation, which would refuse the row-level ones.
def injected(policy, sql, catalog=CATALOG):
    """The block with the policy's dimensions joined, its warnings and what was left out."""
    request = {"catalog": catalog, "validate": False, "policies": [policy], "sql": sql}
    return run_tool(dict(request, operation="dimensions", policy_id=0))


def enforced(policies, sql, catalog=CATALOG):
    request = {"catalog": catalog, "validate": False, "policies": policies, "sql": sql}
    return run_tool(dict(request, operation="scope_actions"))["sql"]


def rows(con, sql):
    return sorted(con.execute(sql).fetchall(), key=repr)


def joined_warning(name):
    return (
        f"Dimension '{name}' is joined for policy evaluation; query output multiplicity may increase if dimension "
        "cardinality or key relationships change"
    )


def test_aliased_source_golden():
    out = injected(NATION_COUNT, GROUPED)
    assert out["sql"] == (
        "SELECT s.region, count(*), sum(s.amount) FROM supplier AS s LEFT JOIN nation ON nation.id = s.nation_id "
        "GROUP BY s.region"
    )
    assert out["warnings"] == [joined_warning("nation")]
    assert out["not_joined"] == []


def test_null_link_key_removes_its_group(con):
    # Supplier 5 has no nation: its group fails the link instead of silently losing the row.
    sql = enforced([NATION_COUNT], GROUPED)
    assert rows(con, sql) == rows(con, GROUPED_REFERENCE) == [("EU", 3, 60)]
    # Every supplier linked: both groups pass with the user's own aggregates.
    con.execute("UPDATE supplier SET nation_id = 3 WHERE id = 5")
    assert rows(con, sql) == rows(con, GROUPED) == [("EU", 3, 60), ("US", 3, 150)]


ROW_POLICY = "SOURCES supplier DIMENSIONS nation CONSTRAINT nation.name <> 'XX' AND nation.id = supplier.nation_id"
ROWS = "SELECT s.id, s.amount FROM supplier AS s"


def test_null_link_key_in_a_row_scope(con):
    # Remove drops the unlinked row, Kill aborts on it.
    removed = enforced([ROW_POLICY + " ON FAIL REMOVE"], ROWS)
    assert rows(con, removed) == rows(con, ROWS + " WHERE s.nation_id IN (SELECT id FROM nation)")
    assert len(rows(con, removed)) == 5
    killed = enforced([ROW_POLICY + " ON FAIL KILL"], ROWS)
    with pytest.raises(duckdb.Error, match=KILL_TEXT):
        con.execute(killed).fetchall()
    con.execute("DELETE FROM supplier WHERE id = 5")
    assert rows(con, removed) == rows(con, ROWS)
    assert rows(con, killed) == rows(con, ROWS)


def test_violating_dimension_rows_are_removed(con):
    policy = "SOURCES supplier DIMENSIONS nation CONSTRAINT nation.name <> 'DE' AND nation.id = supplier.nation_id"
    reference = (
        ROWS + " WHERE s.id IN (SELECT s2.id FROM supplier AS s2 JOIN nation ON nation.id = s2.nation_id "
        "WHERE nation.name <> 'DE')"
    )
    expected = [(1, 10), (3, 30), (4, 40)]
    assert rows(con, enforced([policy + " ON FAIL REMOVE"], ROWS)) == rows(con, reference) == expected


CHAIN = (
    "SOURCES supplier DIMENSIONS region, nation CONSTRAINT region.name = 'west' AND region.id = nation.region_id "
    "AND nation.id = supplier.nation_id ON FAIL REMOVE"
)


def test_region_nation_chain(con):
    out = injected(CHAIN, ROWS)
    assert out["sql"] == (
        "SELECT s.id, s.amount FROM supplier AS s LEFT JOIN nation ON nation.id = s.nation_id "
        "LEFT JOIN region ON region.id = nation.region_id"
    )
    assert out["warnings"] == [joined_warning("nation"), joined_warning("region")]
    reference = (
        ROWS + " WHERE s.nation_id IN (SELECT nation.id FROM nation JOIN region ON region.id = nation.region_id "
        "WHERE region.name = 'west')"
    )
    assert rows(con, enforced([CHAIN], ROWS)) == rows(con, reference) == [(1, 10), (2, 20), (4, 40), (6, 60)]
    con.execute("UPDATE nation SET region_id = 1; DELETE FROM supplier WHERE nation_id IS NULL")
    assert rows(con, enforced([CHAIN], ROWS)) == rows(con, ROWS)


def test_one_row_dimension_keeps_rows_when_empty(con):
    # The catalog counts one settings row; at run time the table is empty. The join must not
    # take the rows with it: the constraint alone decides.
    policy = (
        "SOURCES supplier DIMENSIONS settings CONSTRAINT coalesce(supplier.amount <= settings.max_amount, true) "
        "ON FAIL REMOVE"
    )
    out = injected(policy, ROWS)
    assert out["sql"] == "SELECT s.id, s.amount FROM supplier AS s LEFT JOIN settings ON true"
    assert out["warnings"] == [joined_warning("settings")]
    sql = enforced([policy], ROWS)
    assert rows(con, sql) == rows(con, ROWS)
    con.execute("INSERT INTO settings VALUES (35)")
    assert rows(con, sql) == rows(con, ROWS + " WHERE s.amount <= 35")


def test_postgres_joins_on_the_entry_holding_the_source(con):
    catalog = dict(CATALOG, dialect="postgres")
    sql = "SELECT supplier.id, part.id FROM supplier, part"
    out = injected(ROW_POLICY + " ON FAIL REMOVE", sql, catalog)
    assert out["sql"] == (
        "SELECT supplier.id, part.id FROM supplier LEFT JOIN nation ON nation.id = supplier.nation_id, part"
    )
    enforced_sql = enforced([ROW_POLICY + " ON FAIL REMOVE"], sql, catalog)
    assert rows(con, enforced_sql) == rows(con, sql + " WHERE supplier.nation_id IS NOT NULL")


def test_duplicate_key_warns(con):
    catalog = dict(CATALOG, unique_columns=[["region", "id"]])
    out = injected(NATION_COUNT, GROUPED, catalog)
    assert out["warnings"] == [
        "Dimension 'nation' join uses constraint equality but the dimension key column is not marked unique in the "
        "catalog; rows may duplicate if the relationship is not one-to-one",
        joined_warning("nation"),
    ]


def test_unlinked_dimension_passes_nothing(con):
    policy = "SOURCES supplier DIMENSIONS region CONSTRAINT region.name = 'west' ON FAIL REMOVE"
    out = injected(policy, ROWS)
    assert out["not_joined"] == ["region"]
    assert rows(con, enforced([policy], ROWS)) == []


# ---- the scope plan with dimension policies ------------------------------------------------------

SALES = """
CREATE TABLE sales (id INTEGER, region VARCHAR, amount INTEGER, user_id INTEGER, status VARCHAR, nation_id INTEGER);
INSERT INTO sales VALUES (1, 'EU', 100, 1, 'closed', 1), (2, 'EU', 200, 2, 'closed', 1),
  (3, 'US', 300, 3, 'open', 2), (4, 'US', NULL, 4, 'closed', 2), (5, 'AP', 50, 5, 'closed', 3);
CREATE TABLE nation (id INTEGER, name VARCHAR, region_ok BOOLEAN);
INSERT INTO nation VALUES (1, 'FR', true), (2, 'USA', false), (3, 'JP', true);
"""
SALES_CATALOG = {
    "tables": {
        "sales": {"columns": ["id", "region", "amount", "user_id", "status", "nation_id"]},
        "nation": {"columns": ["id", "name", "region_ok"]},
    },
    "unique_columns": [["nation", "id"]],
}


def test_dimension_policy_is_an_action_that_joins_its_dimension():
    con = duckdb.connect()
    con.execute(SALES)
    policy = (
        "SOURCES sales DIMENSIONS nation CONSTRAINT nation.region_ok = true AND nation.id = sales.nation_id "
        "ON FAIL REMOVE"
    )
    # The join would let a single-source policy be pushed into it; this one waits for its action.
    sql = (
        "SELECT s.region FROM sales AS s JOIN (SELECT DISTINCT nation_id FROM sales) AS k "
        "ON k.nation_id = s.nation_id"
    )
    out = enforced([policy], sql, SALES_CATALOG)
    assert out == (
        sql + " LEFT JOIN nation ON nation.id = s.nation_id WHERE nation.region_ok = true AND nation.id = s.nation_id"
    )
    assert rows(con, out) == [("AP",), ("EU",), ("EU",)]


def test_scan_filter_stays_on_its_join_when_a_dimension_is_appended():
    con = duckdb.connect()
    con.execute(
        "CREATE TABLE orders (id INTEGER, cid INTEGER, amount INTEGER);"
        "INSERT INTO orders VALUES (1, 1, 100), (2, 2, 300);"
        "CREATE TABLE customers (id INTEGER); INSERT INTO customers VALUES (1), (2);"
        "CREATE TABLE settings (max_amount INTEGER); INSERT INTO settings VALUES (1000);"
    )
    catalog = {
        "tables": {
            "orders": {"columns": ["id", "cid", "amount"]},
            "customers": {"columns": ["id"]},
            "settings": {"columns": ["max_amount"], "row_count": 1},
        }
    }
    scan = "SOURCES orders, customers CONSTRAINT max(orders.amount) < 250 AND min(customers.id) >= 1 ON FAIL REMOVE"
    dimension = "SOURCES orders DIMENSIONS settings CONSTRAINT orders.amount <= settings.max_amount ON FAIL REMOVE"
    sql = "SELECT o.id, o.amount FROM orders AS o JOIN customers AS c ON o.cid = c.id"
    out = enforced([scan, dimension], sql, catalog)
    assert out == (
        "SELECT o.id, o.amount FROM orders AS o JOIN customers AS c ON o.cid = c.id AND o.amount < 250 AND c.id >= 1 "
        "LEFT JOIN settings ON true WHERE o.amount <= settings.max_amount"
    )
    assert rows(con, out) == [(1, 100)]
