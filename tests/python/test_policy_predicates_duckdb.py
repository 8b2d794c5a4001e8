"""Policy pass predicates checked against a real DuckDB.

Each case hands a catalog, policies and one statement to build/bin/sql-policy-predicate, which
prints the predicate of every applicable policy and the statement with the predicates ANDed in.
The statement is run on a small fixture: it must return exactly the rows (or groups) the
policies allow. Where the block does not aggregate, every output row is a group of one, so the
rows must also equal those of the reference query that evaluates the constraint per row
(GROUP BY the row, HAVING the constraint). No violating row may survive, no compliant one may be
dropped, and no predicate may be SQL the database rejects.
"""

import json
import subprocess

import pytest

from policy_tool import TOOL, require

require(numpy=False)
import duckdb  # noqa: E402

ORDERS = """
CREATE TABLE orders (id INTEGER, cid INTEGER, status VARCHAR, amount INTEGER, prev_id INTEGER, note VARCHAR);
INSERT INTO orders VALUES (10, 1, 'closed', 100, NULL, 'x'), (11, 1, 'closed', 200, 10, NULL),
  (12, 2, 'open', 300, 11, 'y'), (13, 3, 'closed', 150, 12, 'z');
CREATE TABLE customers (id INTEGER, name VARCHAR, region VARCHAR);
INSERT INTO customers VALUES (1, 'ann', 'EU'), (2, 'bob', 'US'), (3, 'cy', 'EU');
"""
ORDERS_CATALOG = {
    "tables": {
        "orders": {"columns": ["id", "cid", "status", "amount", "prev_id", "note"]},
        "customers": {"columns": ["id", "name", "region"]},
        "staff": {"columns": ["id", "status"]},
    }
}
VISITS = """
CREATE TABLE visits (id INTEGER, user_id INTEGER);
INSERT INTO visits VALUES (1, 1), (2, 2), (3, 3), (4, 4), (5, 5), (6, NULL);
"""
U = "CREATE TABLE u (id INTEGER, c INTEGER); INSERT INTO u VALUES (1, 1), (2, 2), (3, NULL), (4, 7);"
PAY = """
CREATE TABLE pay (id INTEGER, kind VARCHAR, amount INTEGER);
INSERT INTO pay VALUES (1, 'salary', 50), (2, 'bonus', 500), (3, 'salary', 200);
"""
T10 = "CREATE TABLE t (id INTEGER, x INTEGER); INSERT INTO t SELECT i, i FROM range(1, 11) r(i);"
STAFF = "CREATE TABLE staff (id INTEGER, status VARCHAR); INSERT INTO staff VALUES (10, 'closed'), (11, 'closed'), (12, 'closed'), (13, 'open');"


def remove(source, constraint):
    return f"SOURCES {source} CONSTRAINT {constraint} ON FAIL REMOVE"


def run_tool(request):
    proc = subprocess.run(
        [str(TOOL)], input=json.dumps(request).encode(), capture_output=True, timeout=30
    )
    assert proc.returncode == 0, (proc.returncode, proc.stdout.decode(), proc.stderr.decode())
    return json.loads(proc.stdout)


def connect(setup):
    con = duckdb.connect()
    con.execute(setup)
    return con


def rows(con, sql):
    return sorted(con.execute(sql).fetchall(), key=repr)


def check(setup, policies, sql, expected, reference=None, catalog=None, validate=True, **extra):
    request = {"policies": policies, "sql": sql, "validate": validate, **extra}
    if catalog is not None:
        request["catalog"] = catalog
    out = run_tool(request)
    con = connect(setup)
    got = rows(con, out["sql"])
    assert got == sorted(expected, key=repr), out["sql"]
    if reference is not None:
        assert out["is_aggregate"] is False
        assert got == rows(con, reference), (out["sql"], reference)
    return out


# ---- Single-row forms (count family, FILTER, operators, list, averages next to counts)


@pytest.mark.parametrize(
    "constraint",
    ["count(DISTINCT visits.user_id) >= 3", "main.count(DISTINCT visits.user_id) >= 3",
     "count(DISTINCT visits.user_id) BETWEEN 3 AND 10"],
)
def test_visits_count_family_keeps_no_row(constraint):
    check(VISITS, [remove("visits", constraint)], "SELECT id FROM visits", [],
          reference=f"SELECT id FROM visits GROUP BY id, user_id HAVING {constraint}")


@pytest.mark.parametrize("constraint", ["count(u.c) = 1", "count(u.c) >= 1 AND count(u.c) < 2"])
def test_u_single_row_counts(constraint):
    check(U, [remove("u", constraint)], "SELECT id FROM u", [(1,), (2,), (4,)],
          reference=f"SELECT id FROM u GROUP BY id, c HAVING {constraint}")


def test_u_unique_shorthand_keeps_its_whole_table_meaning():
    # The parenthesised distinct count that UNIQUE writes has no single-row form: it is judged
    # over the whole source table (three distinct values), so no row passes. Stricter than the
    # per-row reading, never looser.
    out = check(U, [remove("u", "UNIQUE u.c")], "SELECT id FROM u", [])
    assert out["policies"][0]["predicate"] == "(SELECT (COUNT(DISTINCT u.c) = 1) FROM u)"
    check(U, [remove("u", "(count(DISTINCT u.c) = 1)")], "SELECT id FROM u",
          rows(connect(U), "SELECT id FROM u WHERE (SELECT count(DISTINCT c) = 1 FROM u)"))


@pytest.mark.parametrize(
    "constraint, expected",
    [("sum(pay.amount) FILTER (WHERE pay.kind = 'salary') > 100", [(3,)]),
     ("count(*) FILTER (WHERE pay.kind = 'bonus') = 0", [(1,), (3,)])],
)
def test_pay_filter_clauses(constraint, expected):
    check(PAY, [remove("pay", constraint)], "SELECT id FROM pay", expected,
          reference=f"SELECT id FROM pay GROUP BY id, kind, amount HAVING {constraint}")


def test_count_and_average_together_keep_the_single_row_meaning():
    check(T10, [remove("t", "count(*) >= 5 AND avg(t.x) > 0")], "SELECT id FROM t", [],
          reference="SELECT id FROM t GROUP BY id, x HAVING count(*) >= 5 AND avg(t.x) > 0")


def test_list_compares_as_an_array():
    check(ORDERS, [remove("orders", "list(orders.amount) = [100]")], "SELECT id FROM orders", [(10,)],
          reference="SELECT id FROM orders GROUP BY id, cid, status, amount, prev_id, note "
                    "HAVING list(orders.amount) = [100]")


# ---- Join pushdown


def pushdown(policy, alias):
    target = {"table": "orders"}
    if alias is not None:
        target["alias"] = alias
    out = run_tool({"policies": [policy], "sql": "SELECT 1 FROM orders", "join_pushdown": target})
    assert len(out["join_pushdown"]) == 1
    return out["join_pushdown"][0]["predicate"]


def test_join_pushdown_into_on():
    pred = pushdown(remove("orders", "orders.status = 'closed'"), "o")
    assert pred == "o.status = 'closed'"
    con = connect(ORDERS)
    got = rows(con, f"SELECT o.id FROM customers AS c JOIN orders AS o ON o.cid = c.id AND {pred}")
    assert got == [(10,), (11,), (13,)]


def test_join_pushdown_into_full_outer_derived_table():
    pred = pushdown(remove("orders", "orders.status = 'closed'"), None)
    con = connect(ORDERS)
    got = rows(con, "SELECT orders.id, c.name FROM customers AS c FULL OUTER JOIN "
                    f"(SELECT * FROM orders WHERE {pred}) AS orders ON orders.cid = c.id")
    assert got == sorted([(10, "ann"), (11, "ann"), (13, "cy"), (None, "bob")], key=repr)


def test_join_pushdown_of_an_average_runs():
    pred = pushdown(remove("orders", "avg(orders.amount) > 50"), "o")
    con = connect(ORDERS)
    got = rows(con, f"SELECT o.id FROM customers AS c JOIN orders AS o ON o.cid = c.id AND {pred}")
    assert got == [(10,), (11,), (12,), (13,)]


# ---- Scopes that aggregate


@pytest.mark.parametrize("extra, expected", [("", [(1, 2), (3, 1)]),
                                             ("INSERT INTO orders VALUES (14, 3, NULL, 10, NULL, NULL);",
                                              [(1, 2)])])
def test_bare_column_policy_in_a_grouped_scope(extra, expected):
    out = check(ORDERS + extra, [remove("orders", "orders.status = 'closed'")],
                "SELECT o.cid, count(*) FROM orders AS o GROUP BY o.cid", expected)
    assert out["is_aggregate"] is True
    assert out["policies"][0]["predicate"] == "min(CASE WHEN o.status = 'closed' THEN 1 ELSE 0 END) = 1"


def test_like_for_like_dominance_on_a_join():
    setup = """
    CREATE TABLE orders_u (id INTEGER, cid INTEGER, user_id INTEGER);
    INSERT INTO orders_u SELECT i, 1, 10 + i FROM range(1, 6) r(i);
    INSERT INTO orders_u SELECT 10 + i, 2, 20 + i FROM range(1, 6) r(i);
    CREATE TABLE payroll (id INTEGER, cid INTEGER, user_id INTEGER, salary INTEGER);
    INSERT INTO payroll VALUES (1, 1, 100, 9000), (2, 2, 200, 5000), (3, 2, 201, 6000), (4, 2, 202, 7000);
    """
    out = check(setup, ["SOURCES orders_u t CONSTRAINT count(DISTINCT t.user_id) >= 5 ON FAIL REMOVE",
                        "SOURCES payroll t CONSTRAINT count(DISTINCT t.user_id) >= 3 ON FAIL REMOVE"],
                "SELECT o.cid, sum(p.salary) FROM orders_u AS o JOIN payroll AS p ON p.cid = o.cid GROUP BY o.cid",
                [(2, 90000)])
    assert out["diagnostics"]["dominated_policies"] == 0
    assert out["diagnostics"]["applicable_policies"] == 2


def test_equalities_are_never_pruned():
    setup = """
    CREATE TABLE ev (g VARCHAR, x INTEGER, user_id INTEGER);
    INSERT INTO ev SELECT 'g3', i, i FROM range(3) r(i);
    INSERT INTO ev SELECT 'g5', i, i FROM range(5) r(i);
    """
    out = check(setup, [remove("ev", "count(ev.x) = 3"), remove("ev", "count(ev.x) = 5")],
                "SELECT ev.g, count(*) FROM ev GROUP BY ev.g", [])
    assert out["diagnostics"]["dominated_policies"] == 0


def test_user_aggregate_declared_before_the_snapshot():
    setup = """
    CREATE TABLE sales (id INTEGER, amount INTEGER);
    INSERT INTO sales VALUES (1, 400), (2, 500), (3, 600);
    CREATE MACRO fsum(v) AS sum(v);
    """
    out = check(setup, [remove("sales", "sum(sales.amount) < 1000")], "SELECT fsum(sales.amount) FROM sales", [],
                catalog={"tables": {"sales": {"columns": ["id", "amount"]}}},
                user_aggregates=[{"name": "fsum", "classification": "distributive_inline"}])
    assert out["is_aggregate"] is True


# ---- Which blocks aggregate: a window call does not, an aggregate under any operator does

SALES_400_500_600 = """
CREATE TABLE sales (id INTEGER, amount INTEGER, user_id INTEGER);
INSERT INTO sales VALUES (1, 400, 1), (2, 500, 2), (3, 600, 3);
"""


@pytest.mark.parametrize(
    "sql",
    ["SELECT CAST(sum(sales.amount) AS INTEGER) FROM sales", "SELECT sum(sales.amount)::INTEGER FROM sales",
     "SELECT [sum(sales.amount)] FROM sales", "SELECT sum(sales.amount) IS NULL FROM sales",
     "SELECT struct_pack(s := sum(sales.amount)) FROM sales"],
)
def test_an_aggregate_under_any_operator_makes_the_block_aggregate(sql):
    # As a row filter the policy would let every row into the sum (1500); over the group it fails.
    out = check(SALES_400_500_600, [remove("sales", "sum(sales.amount) < 1000")], sql, [])
    assert out["is_aggregate"] is True


def test_a_window_call_does_not_make_the_block_aggregate():
    # Each output row comes from one row with one user, so no row has two distinct users; in
    # HAVING the window query would have collapsed into one row holding 1.
    out = check(SALES_400_500_600, [remove("sales", "count(DISTINCT sales.user_id) >= 2")],
                "SELECT count(*) OVER () AS n FROM sales", [])
    assert out["is_aggregate"] is False
    out = check(SALES_400_500_600, [remove("sales", "sales.amount < 550")],
                "SELECT sales.id, sum(sales.amount) OVER () AS total FROM sales", [(1, 900), (2, 900)])
    assert out["is_aggregate"] is False


# ---- Every occurrence of a source, aliases as written, columns inside every operator

CLOSED = remove("orders", "orders.status = 'closed'")


@pytest.mark.parametrize(
    "sql, expected",
    [
        ("SELECT orders.id, orders.status, o2.id FROM orders, orders AS o2 WHERE o2.id = orders.prev_id",
         [(11, "closed", 10)]),
        ("SELECT orders.id, orders.status FROM orders JOIN staff AS x ON x.id = orders.id "
         "JOIN (SELECT * FROM orders AS x) AS d ON d.id = orders.id", [(10, "closed"), (11, "closed"), (13, "closed")]),
        ('SELECT "my o".id FROM orders AS "my o"', [(10,), (11,), (13,)]),
        ("SELECT o1.id, o2.id FROM orders AS o1 JOIN orders AS o2 ON o2.id = o1.prev_id", [(11, 10)]),
    ],
)
def test_every_occurrence_is_checked(sql, expected):
    check(ORDERS + STAFF, [CLOSED], sql, expected, catalog=ORDERS_CATALOG)


def test_two_source_policy_over_a_self_join():
    check(ORDERS, ["SOURCES orders, customers CONSTRAINT orders.cid = customers.id AND customers.region = 'EU' "
                   "ON FAIL REMOVE"],
          "SELECT o1.id, o2.id, c.name FROM orders AS o1, orders AS o2, customers AS c "
          "WHERE o2.id = o1.prev_id AND o2.cid = c.id", [(11, 10, "ann")])


OPERATOR_CONSTRAINTS = [
    "orders.status IN ('closed', 'shipped')",
    "orders.amount BETWEEN 0 AND 250",
    "orders.status LIKE 'clo%'",
    "CAST(orders.amount AS VARCHAR) <> '300'",
]


@pytest.mark.parametrize("constraint", OPERATOR_CONSTRAINTS)
def test_operators_on_an_aliased_source(constraint):
    con = connect(ORDERS)
    expected = rows(con, f"SELECT id FROM (SELECT * FROM orders GROUP BY ALL HAVING {constraint})")
    check(ORDERS, [remove("orders", constraint)], "SELECT o.id FROM orders AS o", expected,
          reference=f"SELECT id FROM (SELECT * FROM orders GROUP BY ALL HAVING {constraint})")


@pytest.mark.parametrize("constraint", OPERATOR_CONSTRAINTS)
def test_operators_on_a_self_join(constraint):
    con = connect(ORDERS)
    allowed = {r[0] for r in rows(con, f"SELECT id FROM orders WHERE {constraint}")}
    pairs = rows(con, "SELECT orders.id, o2.id FROM orders, orders AS o2 WHERE o2.id = orders.prev_id")
    expected = [(o2,) for (o1, o2) in pairs if o1 in allowed and o2 in allowed]
    check(ORDERS, [remove("orders", constraint)],
          "SELECT o2.id FROM orders, orders AS o2 WHERE o2.id = orders.prev_id", expected)


# ---- Output columns


@pytest.mark.parametrize(
    "constraint, sql, expected",
    [
        ("_OUTPUT_.note IS NOT NULL", "SELECT o.id, o.note FROM orders AS o", [(10, "x"), (12, "y"), (13, "z")]),
        ("_OUTPUT_.amount < 250", "SELECT o.* FROM orders AS o", None),
        ("_OUTPUT_.amount < 1000", "SELECT * REPLACE (amount + 1000 AS amount) FROM orders", []),
    ],
)
def test_output_columns(constraint, sql, expected):
    if expected is None:
        expected = rows(connect(ORDERS), "SELECT * FROM orders WHERE amount < 250")
    check(ORDERS, [remove("orders", constraint)], sql, expected, catalog=ORDERS_CATALOG, validate=False)


def test_quoted_alias_names_its_own_relation():
    setup = """
    CREATE TABLE payroll (id INTEGER, salary INTEGER); INSERT INTO payroll VALUES (1, 50), (2, 500);
    CREATE TABLE other (id INTEGER, salary INTEGER); INSERT INTO other VALUES (7, 1);
    """
    out = check(setup, [remove("payroll", "payroll.salary < 100")],
                'SELECT * FROM payroll AS """x""" CROSS JOIN other AS x', [(1, 50, 7, 1)])
    assert out["policies"][0]["predicate"] == '"""x""".salary < 100'


# ---- UPDATE

ACCT = """
CREATE TABLE acct (id INTEGER, balance INTEGER, note VARCHAR);
INSERT INTO acct VALUES (1, 500, ''), (2, NULL, ''), (3, 5000, '');
CREATE MACRO quorvel_kill() AS error('quorvel_kill');
"""


def update_sql(where, resolution="KILL"):
    out = run_tool({"policies": [], "sql": f"UPDATE acct SET note = 'x' WHERE {where}",
                    "predicate": "acct.balance < 1000", "resolution": resolution})
    return out["sql"]


def test_update_kill_aborts_on_a_null_predicate():
    sql = update_sql("id IN (1, 2)")
    assert sql == ("UPDATE acct SET note = 'x' WHERE id IN (1, 2) AND (acct.balance < 1000 OR CASE WHEN NOT "
                   "coalesce(acct.balance < 1000, false) THEN quorvel_kill() ELSE true END)")
    con = connect(ACCT)
    with pytest.raises(duckdb.Error, match="quorvel_kill"):
        con.execute(sql)
    assert rows(con, "SELECT id, note FROM acct") == [(1, ""), (2, ""), (3, "")]


def test_update_kill_passes_compliant_rows():
    con = connect(ACCT)
    con.execute(update_sql("id IN (1)"))
    assert rows(con, "SELECT id, note FROM acct") == [(1, "x"), (2, ""), (3, "")]


def test_update_remove_skips_failing_rows():
    con = connect(ACCT)
    con.execute(update_sql("id IN (1, 2, 3)", "REMOVE"))
    assert rows(con, "SELECT id, note FROM acct") == [(1, "x"), (2, ""), (3, "")]


def test_errors_are_reported_as_json():
    proc = subprocess.run([str(TOOL)], input=json.dumps(
        {"policies": [remove("t", "median(t.x) > t.y")], "sql": "SELECT t.id FROM t", "validate": False}).encode(),
        capture_output=True, timeout=30)
    assert proc.returncode == 1
    out = json.loads(proc.stdout)
    assert out["kind"] == "unsupported_statement"
    assert out["error"].startswith("unsupported query form: non-distributive policy aggregate(s) require Partial-Push")
    bad = subprocess.run([str(TOOL)], input=b"{", capture_output=True, timeout=30)
    assert bad.returncode == 2


# ---- The predicate examples of the single-source and two-source constraints, as mended

WIDE = """
CREATE TABLE t (id INTEGER, amount INTEGER, region VARCHAR, user_id INTEGER, c INTEGER, flagged BOOLEAN,
                x INTEGER, y INTEGER, a BOOLEAN, b INTEGER);
INSERT INTO t VALUES (1, 500, 'EU', 1, 1, false, 1, 2, true, 1), (2, 1500, 'EU', 2, 1, true, 5, 1, false, -9),
  (3, 200, 'US', 3, 2, false, 9, 9, NULL, 2), (4, 900, 'EU', NULL, NULL, NULL, 4, 7, true, 0);
CREATE TABLE a (id INTEGER, x INTEGER); INSERT INTO a VALUES (1, 1), (2, 5);
CREATE TABLE b (id INTEGER, y INTEGER); INSERT INTO b VALUES (1, 2), (2, 4);
"""
PER_ROW = "SELECT id FROM t GROUP BY id, amount, region, user_id, c, flagged, x, y, a, b HAVING {}"
WHOLE_TABLE = "SELECT id FROM t WHERE (SELECT {} FROM t)"


@pytest.mark.parametrize(
    "constraint, reference",
    [
        ("sum(t.amount) < 1000 AND t.region = 'EU'", PER_ROW),
        ("count(DISTINCT t.user_id) >= 3", PER_ROW),
        ("count(DISTINCT t.user_id) >= 1", PER_ROW),
        ("count_if(t.flagged) = 0", PER_ROW),
        ("count_if(t.flagged) = 0 AND count(t.flagged) = 1", PER_ROW),
        ("count(*) >= 5", PER_ROW),
        ("sum(t.amount) < 1000 OR max(t.x) > 4", PER_ROW),
        ("CAST(sum(t.amount) AS BIGINT) > 100", PER_ROW),
        ("sum(t.amount) IN (500, 900)", PER_ROW),
        ("(COUNT(DISTINCT t.c) != 1)", "SELECT id FROM t WHERE false"),
        ("(COUNT(DISTINCT t.c) = 1)", WHOLE_TABLE),
        ("median(t.x) > 3", WHOLE_TABLE),
        ("count_if(t.a) + abs(sum(t.b)) > 3", WHOLE_TABLE),
        ("avg(t.x) > 4", WHOLE_TABLE),
    ],
)
def test_single_source_examples(constraint, reference):
    check(WIDE, [remove("t", constraint)], "SELECT id FROM t",
          rows(connect(WIDE), reference.format(constraint)))


def test_two_source_example_compares_row_by_row():
    check(WIDE, [remove("a, b", "sum(a.x) > sum(b.y)")], "SELECT a.id, b.id FROM a, b",
          rows(connect(WIDE), "SELECT a.id, b.id FROM a, b GROUP BY a.id, b.id, a.x, b.y HAVING sum(a.x) > sum(b.y)"))


def test_insert_select_maps_the_sink_columns():
    setup = ORDERS + "CREATE TABLE audit (id INTEGER, total INTEGER);"
    out = run_tool({"policies": ["SOURCES orders SINK audit CONSTRAINT audit.total < 250 ON FAIL REMOVE"],
                    "sql": "INSERT INTO audit (id, total) SELECT o.id, o.amount FROM orders AS o"})
    assert out["policies"][0]["predicate"] == "o.amount < 250"
    con = connect(setup)
    con.execute(out["sql"])
    assert rows(con, "SELECT id FROM audit") == [(10,), (11,), (13,)]
