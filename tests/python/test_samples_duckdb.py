"""Sampled reads of protected tables on DuckDB, through PyPlanner.

A sample (USING SAMPLE after a block, TABLESAMPLE after a table) draws its rows anew wherever a
statement reads it. The rewrite keeps it where its filters act on the same rows the statement
returns, and refuses the rewrites that would read the sampled rows twice:
- Remove: no failing row is returned, the sample stays in the text, and with one thread and a
  seed the result is the original's sample without its failing rows;
- Kill: a sample holding the failing row aborts, an empty sample does not;
- an IN subquery that samples stays a subquery (its own block enforces its table);
- the limit-first wrapper refuses a sampled query rather than judge other rows.

Fails (never skips) when duckdb or numpy is missing: `make venv` installs them.
"""

import json

import pytest

try:
    import duckdb
    import numpy  # noqa: F401  (DuckDB's Python functions need it)
    from duckdb.sqltypes import BOOLEAN
except ImportError as error:  # pragma: no cover - a broken environment
    raise RuntimeError(f"the sample suite needs duckdb and numpy ({error}); run `make venv`") from error

KILL_TEXT = "quorvel_kill: policy violation"

# 400 orders: every fourth is open (a Remove policy drops it), one amount is far too high.
FIXTURE = """
CREATE TABLE customers(id INTEGER PRIMARY KEY, name VARCHAR);
INSERT INTO customers SELECT i, 'c' || i FROM range(1, 41) AS r(i);
CREATE TABLE orders(id INTEGER PRIMARY KEY, customer_id INTEGER, status VARCHAR, amount INTEGER);
INSERT INTO orders SELECT i, 1 + i % 40, CASE WHEN i % 4 = 0 THEN 'open' ELSE 'closed' END,
  CASE WHEN i = 7 THEN 5000 ELSE 10 + i % 90 END FROM range(1, 401) AS r(i);
"""

REMOVE_OPEN = {"sources": ["orders"], "constraint": "orders.status = 'closed'", "on_fail": "REMOVE"}
KILL_LARGE = {"sources": ["orders"], "constraint": "orders.amount < 1000", "on_fail": "KILL"}
COUNT_CUSTOMERS = {"sources": ["orders"], "constraint": "count(DISTINCT orders.customer_id) >= 3", "on_fail": "REMOVE"}


@pytest.fixture
def con():
    con = duckdb.connect(":memory:")
    con.execute("SET threads = 1")
    con.execute(FIXTURE)

    def kill():
        raise RuntimeError(KILL_TEXT)

    con.create_function("quorvel_kill", kill, [], BOOLEAN, side_effects=True)
    yield con
    con.close()


def planner_for(q, policies):
    planner = q.PyPlanner()
    planner.sync_catalog(
        json.dumps(
            {
                "dialect": "duckdb",
                "tables": {
                    "customers": {"columns": ["id", "name"]},
                    "orders": {"columns": ["id", "customer_id", "status", "amount"]},
                },
            }
        )
    )
    planner.register_policy_specs(json.dumps(policies))
    return planner


@pytest.mark.parametrize(
    "sql, sample",
    [
        ("SELECT o.id, o.status FROM orders AS o USING SAMPLE 50 PERCENT (bernoulli, 7)", "USING SAMPLE 50 PERCENT"),
        ("SELECT o.id, o.status FROM orders AS o TABLESAMPLE 30 PERCENT (bernoulli, 3)", "TABLESAMPLE 30 PERCENT"),
        (
            "SELECT o.id, o.status FROM orders AS o JOIN customers AS c ON c.id = o.customer_id "
            "USING SAMPLE reservoir(60 ROWS) REPEATABLE (11)",
            "USING SAMPLE reservoir(60 ROWS) REPEATABLE (11)",
        ),
    ],
)
def test_remove_keeps_the_sample_and_drops_failing_rows(q, con, sql, sample):
    rewritten = planner_for(q, [REMOVE_OPEN]).transform_query(sql)
    assert sample in rewritten
    rows = con.execute(rewritten).fetchall()
    original = con.execute(sql).fetchall()
    assert rows, rewritten
    assert all(status == "closed" for _, status in rows)
    # A share of the table, not all of it: the sample was not lost on the way.
    assert len(rows) < 300
    if "reservoir" not in sql:
        # Bernoulli with a seed picks the same rows before the filter as without it.
        assert sorted(rows) == sorted(row for row in original if row[1] == "closed")


def test_kill_judges_the_sampled_rows(q, con):
    planner = planner_for(q, [KILL_LARGE])
    everything = planner.transform_query("SELECT o.id FROM orders AS o TABLESAMPLE 100%")
    assert "TABLESAMPLE 100%" in everything
    with pytest.raises(duckdb.Error, match="quorvel_kill"):
        con.execute(everything).fetchall()
    nothing = planner.transform_query("SELECT o.id FROM orders AS o TABLESAMPLE 0%")
    assert con.execute(nothing).fetchall() == []


def test_kill_on_the_nullable_side_keeps_the_sample_inside_the_filtered_table(q, con):
    planner = planner_for(q, [KILL_LARGE])
    sql = "SELECT c.id, o.id FROM customers AS c LEFT JOIN orders AS o TABLESAMPLE 0% ON o.customer_id = c.id"
    rewritten = planner.transform_query(sql)
    assert "TABLESAMPLE 0%" in rewritten
    assert len(con.execute(rewritten).fetchall()) == 40
    full = planner.transform_query(sql.replace("0%", "100%"))
    with pytest.raises(duckdb.Error, match="quorvel_kill"):
        con.execute(full).fetchall()


def test_sampled_in_subquery_stays_and_enforces_its_table(q, con):
    sql = "SELECT c.id FROM customers AS c WHERE c.id IN (SELECT o.customer_id FROM orders AS o USING SAMPLE 100%)"
    rewritten = planner_for(q, [REMOVE_OPEN]).transform_query(sql)
    assert "IN (SELECT" in rewritten and "USING SAMPLE 100%" in rewritten
    expected = con.execute(
        "SELECT c.id FROM customers AS c WHERE c.id IN (SELECT customer_id FROM orders WHERE status = 'closed')"
    ).fetchall()
    assert sorted(con.execute(rewritten).fetchall()) == sorted(expected)


def test_limit_first_refuses_a_sampled_query(q):
    planner = planner_for(q, [COUNT_CUSTOMERS])
    assert "LIMIT 5" in planner.transform_query("SELECT o.customer_id FROM orders AS o ORDER BY o.customer_id LIMIT 5")
    with pytest.raises(q.QuorvelRewriteError, match="sampled reads"):
        planner.transform_query("SELECT o.customer_id FROM orders AS o USING SAMPLE 50% ORDER BY o.customer_id LIMIT 5")


AUDIT_BATCH = {"sources": ["orders"], "constraint": "orders.amount < 1000", "on_fail": "RELATION UDF audit_batch"}
MEDIAN_AMOUNT = {"sources": ["orders"], "constraint": "median(orders.amount) < 1000", "on_fail": "REMOVE"}


@pytest.mark.parametrize(
    "policy, sql",
    [
        # The batch check and the result each read the wrapped query.
        (AUDIT_BATCH, "SELECT o.id FROM orders AS o USING SAMPLE 50%"),
        (AUDIT_BATCH, "SELECT o.id FROM orders AS o TABLESAMPLE 50%"),
        # Partial push reads its base query from more than one place.
        (MEDIAN_AMOUNT, "SELECT o.customer_id, count(*) FROM orders AS o GROUP BY o.customer_id USING SAMPLE 50%"),
    ],
)
def test_rewrites_that_read_the_sample_twice_refuse_it(q, policy, sql):
    planner = planner_for(q, [policy])
    unsampled = sql.replace(" USING SAMPLE 50%", "").replace(" TABLESAMPLE 50%", "")
    assert planner.transform_query(unsampled) != unsampled
    with pytest.raises(q.QuorvelRewriteError, match="sampled reads"):
        planner.transform_query(sql)


def test_update_from_a_sampled_table_is_refused(q):
    # The UPDATE plan's predicates may read the table again, apart from the sample.
    planner = planner_for(q, [REMOVE_OPEN])
    sql = "UPDATE customers SET name = 'x' FROM orders AS o WHERE o.customer_id = customers.id"
    assert planner.transform_query(sql) != sql
    with pytest.raises(q.QuorvelRewriteError, match="sampled reads"):
        planner.transform_query(sql.replace("AS o", "AS o TABLESAMPLE 50%"))
