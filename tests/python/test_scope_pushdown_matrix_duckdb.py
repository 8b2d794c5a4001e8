"""Rows of the resolution matrix around join pushdown, run on a real DuckDB.

build/bin/sql-policy-predicate (operation "scope_actions") plans and applies the scope. Each case
compares the enforced statement with a reference query that applies the policy by hand: Remove
pushed into a join condition or into a filtered table inside a GROUP BY scope, the table of a
RIGHT ANTI join, and Kill or tuple-UDF actions beside a pushed Remove filter. With compliant
data the enforced statement returns exactly the rows of the original.
"""

import json
import re
import subprocess

import pytest

from policy_tool import TOOL, require

require()
import duckdb  # noqa: E402
from duckdb.sqltypes import VARCHAR  # noqa: E402

KILL_TEXT = "quorvel_kill: policy violation"
FIXTURE = f"""
CREATE MACRO quorvel_kill() AS error('{KILL_TEXT}');
CREATE TABLE sales (id INTEGER, region VARCHAR, amount INTEGER, user_id INTEGER, status VARCHAR, nation_id INTEGER);
INSERT INTO sales VALUES (1, 'EU', 100, 1, 'closed', 1), (2, 'EU', 200, 2, 'closed', 1),
  (3, 'US', 300, 3, 'open', 2), (4, 'US', NULL, 4, 'closed', 2), (5, 'AP', 50, 5, 'closed', 3);
CREATE TABLE nation (id INTEGER, name VARCHAR, region_ok BOOLEAN);
INSERT INTO nation VALUES (1, 'FR', true), (2, 'USA', false), (3, 'JP', true), (4, 'DE', true);
"""
# Removes sales 3 and 4 (300 and NULL); with COMPLIANT every row passes.
REMOVE = "SOURCES sales CONSTRAINT sales.amount < 250 ON FAIL REMOVE"
COMPLIANT = "SOURCES sales CONSTRAINT sales.user_id < 100 ON FAIL REMOVE"
PASSING_SALES = "(SELECT * FROM sales WHERE amount < 250)"


@pytest.fixture
def con():
    con = duckdb.connect()
    con.execute(FIXTURE)
    con.create_function("mask_name", lambda name: "masked", [VARCHAR], VARCHAR)
    return con


def enforce(policies, sql):
    request = {"operation": "scope_actions", "policies": policies, "sql": sql}
    proc = subprocess.run([str(TOOL)], input=json.dumps(request).encode(), capture_output=True, timeout=30)
    assert proc.returncode == 0, (proc.returncode, proc.stdout.decode(), proc.stderr.decode())
    return json.loads(proc.stdout)["sql"]


def rows(con, sql):
    return sorted(con.execute(sql).fetchall(), key=repr)


# ---- Remove in a GROUP BY scope: ON pushdown and filtered tables -------------------------------

GROUPED_JOINS = [
    pytest.param(
        "SELECT n.name, count(s.id) AS n, sum(s.amount) AS total FROM nation AS n LEFT JOIN sales AS s "
        "ON s.nation_id = n.id GROUP BY n.name",
        "ON s.nation_id = n.id AND s.amount < 250",
        id="left-join-on",
    ),
    pytest.param(
        "SELECT n.name, count(*) AS n FROM nation AS n JOIN sales AS s ON s.nation_id = n.id GROUP BY n.name",
        "ON s.nation_id = n.id AND s.amount < 250",
        id="inner-join-on",
    ),
    pytest.param(
        "SELECT n.name, count(sales.id) AS n FROM sales RIGHT JOIN nation AS n ON sales.nation_id = n.id "
        "GROUP BY n.name",
        "ON sales.nation_id = n.id AND sales.amount < 250",
        id="right-join-on",
    ),
    pytest.param(
        "SELECT n.name, count(s.id) AS n FROM sales AS s FULL OUTER JOIN nation AS n ON s.nation_id = n.id "
        "GROUP BY n.name",
        "(SELECT * FROM sales AS s WHERE s.amount < 250) AS s",
        id="full-join-table",
    ),
    pytest.param(
        "SELECT n.region_ok, count(*) AS n FROM nation AS n ANTI JOIN sales AS s ON s.nation_id = n.id "
        "GROUP BY n.region_ok",
        "(SELECT * FROM sales AS s WHERE s.amount < 250) AS s",
        id="anti-join-table",
    ),
]


def reference_with_passing_sales(sql):
    """The query with the sales table replaced by its passing rows, by hand."""
    return re.sub(
        r"((?:FROM|JOIN) )sales(?: AS (s))?\b",
        lambda m: m.group(1) + PASSING_SALES + " AS " + (m.group(2) or "sales"),
        sql,
    )


@pytest.mark.parametrize("sql,where", GROUPED_JOINS)
def test_remove_pushed_in_a_grouped_scope(con, sql, where):
    enforced = enforce([REMOVE], sql)
    assert where in enforced
    assert "HAVING" not in enforced
    assert rows(con, enforced) == rows(con, reference_with_passing_sales(sql))
    assert rows(con, enforce([COMPLIANT], sql)) == rows(con, sql)


def test_grouped_reference_differs_from_the_original(con):
    # The fixture makes every case above show the policy: the violating rows change the groups.
    for param in GROUPED_JOINS:
        sql = param.values[0]
        assert rows(con, reference_with_passing_sales(sql)) != rows(con, sql), sql


# ---- RIGHT ANTI joins ----------------------------------------------------------------------------


def as_left_anti(sql):
    """DuckDB has no RIGHT ANTI syntax: `X RIGHT ANTI JOIN Y ON c` is `Y ANTI JOIN X ON c`."""
    match = re.fullmatch(r"(SELECT .*? FROM )(.*) RIGHT ANTI JOIN (\S+(?: AS \S+)?) (ON .*?)( GROUP BY .*)?", sql)
    assert match, sql
    head, left, right, on, tail = match.groups()
    return f"{head}{right} ANTI JOIN {left} {on}{tail or ''}"


@pytest.mark.parametrize(
    "sql",
    [
        "SELECT n.name FROM sales AS s RIGHT ANTI JOIN nation AS n ON s.nation_id = n.id",
        "SELECT nation.name FROM sales RIGHT ANTI JOIN nation ON sales.nation_id = nation.id",
        "SELECT n.region_ok, count(*) AS n FROM sales AS s RIGHT ANTI JOIN nation AS n ON s.nation_id = n.id "
        "GROUP BY n.region_ok",
    ],
)
def test_right_anti_join_filters_the_anti_side(con, sql):
    enforced = enforce([REMOVE], sql)
    assert re.search(r"\(SELECT \* FROM sales( AS s)? WHERE (s|sales)\.amount < 250\) AS (s|sales) RIGHT ANTI", enforced)
    reference = reference_with_passing_sales(as_left_anti(sql))
    assert rows(con, as_left_anti(enforced)) == rows(con, reference)
    # USA's sales all fail the policy, so USA has no passing sale to match.
    assert rows(con, as_left_anti(enforced)) != rows(con, as_left_anti(sql))
    assert rows(con, as_left_anti(enforce([COMPLIANT], sql))) == rows(con, as_left_anti(sql))


# ---- Kill and tuple UDFs beside pushdown -------------------------------------------------------

JOINED = "SELECT n.name, s.amount FROM nation AS n JOIN sales AS s ON s.nation_id = n.id"
JOINED_GROUPED = (
    "SELECT n.name, sum(s.amount) AS total FROM nation AS n LEFT JOIN sales AS s ON s.nation_id = n.id GROUP BY n.name"
)


@pytest.mark.parametrize("sql", [JOINED, JOINED_GROUPED], ids=["rows", "grouped"])
def test_kill_beside_a_pushed_remove(con, sql):
    # JP's sale passes the Remove policy, so JP reaches the Kill check.
    kill = "SOURCES nation CONSTRAINT nation.name <> 'JP' ON FAIL KILL"
    enforced = enforce([REMOVE, kill], sql)
    assert "s.amount < 250" in enforced and "quorvel_kill()" in enforced
    with pytest.raises(duckdb.Error, match=KILL_TEXT):
        con.execute(enforced).fetchall()
    # Without the violating nation only the Remove policy shows.
    con.execute("DELETE FROM nation WHERE name = 'JP'")
    assert rows(con, enforced) == rows(con, reference_with_passing_sales(sql))
    assert rows(con, enforce([COMPLIANT, kill], sql)) == rows(con, sql)


def test_kill_of_the_pushed_table_itself(con):
    # The Remove filter is pushed into the join; the Kill policy of the same table checks the
    # rows it lets through, and sale 5 fails it.
    kill = "SOURCES sales CONSTRAINT sales.user_id <> 5 ON FAIL KILL"
    enforced = enforce([REMOVE, kill], JOINED)
    with pytest.raises(duckdb.Error, match=KILL_TEXT):
        con.execute(enforced).fetchall()
    con.execute("DELETE FROM sales WHERE user_id = 5")
    assert rows(con, enforced) == rows(con, reference_with_passing_sales(JOINED))


def test_tuple_udf_beside_a_pushed_remove(con):
    udf = "SOURCES nation CONSTRAINT nation.region_ok ON FAIL UDF mask_name"
    sql = "SELECT n.name FROM nation AS n JOIN sales AS s ON s.nation_id = n.id"
    enforced = enforce([REMOVE, udf], sql)
    assert "s.amount < 250" in enforced
    # Sales 3 and 4 (USA) are removed by the pushed filter; no USA row is left to mask.
    assert rows(con, enforced) == [("FR",), ("FR",), ("JP",)]
    compliant = enforce([COMPLIANT, udf], sql)
    assert rows(con, compliant) == [("FR",), ("FR",), ("JP",), ("masked",), ("masked",)]
