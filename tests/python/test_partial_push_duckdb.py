"""The partial-push strategy run on DuckDB.

build/bin/sql-rewrite rewrites each statement: through the pipeline with --partial-push (or with
a policy aggregate full push cannot evaluate, which sends it there anyway), and, as the
reference, with --engine full, the full-push rewrite run directly.

Two parts:
- EVIDENCE: one statement each, with the rows the rewrite must give (or the error it must
  give): NULL groups survive, computed and GROUP BY ALL keys join, IN filters hold, nested
  policies are refused, OFFSET applies once, the caller's order is kept.
- The differential test: every statement of STATEMENTS under every policy of POLICIES on a
  violating and on a compliant dataset, against the unenforced input and against full push.
"""

import json
import subprocess
from collections import Counter

import pytest

from policy_tool import REPO, require

REWRITE = REPO / "build" / "bin" / "sql-rewrite"
PREDICATE_TOOL = REPO / "build" / "bin" / "sql-policy-predicate"

require(numpy=False, tool=REWRITE)
require(numpy=False, tool=PREDICATE_TOOL)
import duckdb  # noqa: E402

TIMEOUT = 20
KILL_TEXT = "quorvel_kill: policy violation"
NESTED = ("unsupported query form: partial-push rewrite cannot enforce policies of nested query blocks",
          "rewrite_strategy_unavailable")


def rewrite(sql, policies, partial=True, engine=None):
    """(True, sql) or (False, (message, kind))."""
    args = [str(REWRITE)]
    for policy in policies:
        args += ["--policy", policy]
    if partial:
        args.append("--partial-push")
    if engine:
        args += ["--engine", engine]
    done = subprocess.run(args, input=sql, capture_output=True, text=True, timeout=TIMEOUT, check=False)
    assert done.returncode in (0, 1), done.stderr
    if done.returncode == 0:
        return True, done.stdout.strip()
    message, kind = done.stdout.rstrip("\n").split("\t")
    return False, (message, kind)


def database(setup):
    con = duckdb.connect()
    con.execute(f"CREATE MACRO quorvel_kill() AS error('{KILL_TEXT}');")
    con.execute(setup)
    return con


def run(con, sql):
    """The rows, or "kill" when the statement aborted with the kill error."""
    try:
        return con.execute(sql).fetchall()
    except duckdb.Error as error:
        if KILL_TEXT in str(error):
            return "kill"
        raise


def bag(rows):
    return rows if rows == "kill" else Counter(rows)


# ---- The evidence ---------------------------------------------------------------------------

NULL_GROUPS = """
CREATE TABLE t (region VARCHAR, user_id INTEGER, amount INTEGER);
INSERT INTO t VALUES ('eu',1,10), ('eu',2,20), ('us',3,5), ('us',3,6), (NULL,4,7), (NULL,5,8),
  ('apac',6,1), ('apac',7,2), ('latam',8,3), ('latam',9,4);
"""
USERS_T = "SOURCES t CONSTRAINT count(DISTINCT t.user_id) >= 2 ON FAIL REMOVE"
ORDERS_ITEMS = """
CREATE TABLE orders (id INTEGER, region VARCHAR);
INSERT INTO orders VALUES (1,'eu'), (2,'eu'), (3,'us');
CREATE TABLE items (order_ref INTEGER, qty INTEGER);
INSERT INTO items VALUES (1,5), (1,3), (2,7);
"""
ITEMS = "SOURCES items CONSTRAINT max(items.qty) > 10 ON FAIL REMOVE"
NESTED_DATA = """
CREATE TABLE t (a INTEGER, user_id INTEGER);
INSERT INTO t VALUES (1,10), (2,20), (3,30);
CREATE TABLE s (k INTEGER, level INTEGER);
INSERT INTO s VALUES (1,0), (2,2), (3,1);
"""
LEVEL_S = "SOURCES s CONSTRAINT s.level <= 1 ON FAIL REMOVE"

# (name, setup, policies, statement, expected rows as a multiset, or an error pair)
EVIDENCE = [
    ("null group kept", NULL_GROUPS, [USERS_T], "SELECT t.region, SUM(t.amount) FROM t GROUP BY t.region",
     [(None, 15), ("apac", 3), ("eu", 30), ("latam", 7)]),
    ("null group kept under LIMIT", NULL_GROUPS, [USERS_T],
     "SELECT t.region, SUM(t.amount) AS s FROM t GROUP BY t.region ORDER BY region NULLS FIRST LIMIT 2",
     [(None, 15), ("apac", 3)]),
    ("computed key", NULL_GROUPS, [USERS_T], "SELECT upper(t.region), SUM(t.amount) FROM t GROUP BY upper(t.region)",
     [(None, 15), ("APAC", 3), ("EU", 30), ("LATAM", 7)]),
    ("two keys under one name",
     "CREATE TABLE a (id INTEGER, region VARCHAR, x INTEGER, user_id INTEGER);"
     "INSERT INTO a VALUES (1,'eu',1,1), (2,'eu',2,2), (3,'eu',4,3);"
     "CREATE TABLE b (id INTEGER, region VARCHAR); INSERT INTO b VALUES (1,'n'), (2,'n'), (3,'s');",
     ["SOURCES a CONSTRAINT count(DISTINCT a.user_id) >= 2 ON FAIL REMOVE"],
     "SELECT a.region, b.region, SUM(a.x) FROM a JOIN b ON a.id = b.id GROUP BY a.region, b.region",
     ("unsupported query form: partial-push requires GROUP BY expressions to be projected in SELECT with stable "
      "output names", "unsupported_statement")),
    ("GROUP BY ALL groups per key",
     "CREATE TABLE sales (region VARCHAR, amount INTEGER);"
     "INSERT INTO sales VALUES ('eu',10), ('eu',20), ('eu',30), ('us',1), ('us',2);",
     ["SOURCES sales CONSTRAINT median(sales.amount) > 5 ON FAIL REMOVE"],
     "SELECT sales.region, sum(sales.amount) AS total FROM sales GROUP BY ALL", [("eu", 60)]),
    ("IN filter holds in the scan", ORDERS_ITEMS, [ITEMS],
     "SELECT o.id FROM orders AS o WHERE o.id IN (SELECT order_ref FROM items)", []),
    ("IN filter passes when the maximum passes", ORDERS_ITEMS + "INSERT INTO items VALUES (2, 50);", [ITEMS],
     "SELECT o.id FROM orders AS o WHERE o.id IN (SELECT order_ref FROM items)", [(1,), (2,)]),
    ("IN on an aggregation is refused", ORDERS_ITEMS, [ITEMS],
     "SELECT o.region, count(*) AS n FROM orders AS o WHERE o.id IN (SELECT order_ref FROM items) GROUP BY o.region",
     NESTED),
    ("the body block under a WITH",
     "CREATE TABLE t (region VARCHAR, k INTEGER, x INTEGER);"
     "INSERT INTO t VALUES ('eu',1,5), ('eu',2,6), ('eu',3,7), ('us',4,1), ('us',5,2);"
     "CREATE TABLE s (k INTEGER); INSERT INTO s SELECT range FROM range(1, 6);",
     ["SOURCES t CONSTRAINT median(t.x) > 3 ON FAIL REMOVE"],
     "WITH c AS (SELECT s.k FROM s) SELECT t.region, count(*) AS n FROM t WHERE t.k IN (SELECT c.k FROM c) "
     "GROUP BY t.region", [("eu", 3)]),
    ("derived table refused", NESTED_DATA, [USERS_T, LEVEL_S],
     "SELECT t.a FROM t JOIN (SELECT s.k FROM s) AS d ON d.k = t.a", NESTED),
    ("CTE refused", NESTED_DATA, [USERS_T, LEVEL_S],
     "WITH d AS (SELECT s.k FROM s) SELECT t.a FROM t JOIN d ON d.k = t.a", NESTED),
    ("scalar subquery refused", NESTED_DATA, [USERS_T, LEVEL_S],
     "SELECT t.a, (SELECT max(s.k) FROM s) AS m FROM t", NESTED),
    ("NOT IN refused", NESTED_DATA, [USERS_T, LEVEL_S], "SELECT t.a FROM t WHERE t.a NOT IN (SELECT s.k FROM s)",
     NESTED),
    ("IN inside OR refused", NESTED_DATA, [USERS_T, LEVEL_S],
     "SELECT t.a FROM t WHERE t.a = 9 OR t.a IN (SELECT s.k FROM s)", NESTED),
    ("derived table under LIMIT refused", NESTED_DATA, [USERS_T, LEVEL_S],
     "SELECT t.a FROM t JOIN (SELECT s.k FROM s) AS d ON d.k = t.a ORDER BY t.a LIMIT 2", NESTED),
    ("relation UDF refused", NESTED_DATA, ["SOURCES t CONSTRAINT count(DISTINCT t.user_id) >= 2 ON FAIL RELATION UDF "
                                           "audit"], "SELECT t.a FROM t",
     ("unsupported query form: relation UDF resolution is not supported with partial-push rewrites yet",
      "unsupported_statement")),
    ("tuple UDF refused",
     "CREATE TABLE t (region VARCHAR, amount INTEGER); INSERT INTO t VALUES ('eu',10), ('eu',20), ('us',1), ('us',2);",
     ["SOURCES t CONSTRAINT median(t.amount) > 5 ON FAIL UDF mask_row"],
     "SELECT t.region, SUM(t.amount) AS total FROM t GROUP BY t.region",
     ("unsupported query form: tuple UDF resolution is not supported with partial-push rewrites yet",
      "unsupported_statement")),
    ("KILL without keys keeps the rows once",
     "CREATE TABLE t (a INTEGER, level INTEGER); INSERT INTO t VALUES (1,1), (2,1), (3,1);",
     ["SOURCES t CONSTRAINT t.level <= 5 ON FAIL KILL"], "SELECT t.a FROM t", [(1,), (2,), (3,)]),
    ("KILL without keys aborts",
     "CREATE TABLE t (a INTEGER, level INTEGER); INSERT INTO t VALUES (1,1), (2,1), (3,9);",
     ["SOURCES t CONSTRAINT t.level <= 5 ON FAIL KILL"], "SELECT t.a FROM t", "kill"),
    ("KILL per group aborts", NULL_GROUPS, ["SOURCES t CONSTRAINT count(DISTINCT t.user_id) >= 2 ON FAIL KILL"],
     "SELECT t.region, SUM(t.amount) FROM t GROUP BY t.region", "kill"),
    ("OFFSET once", NULL_GROUPS, [USERS_T],
     "SELECT t.region, SUM(t.amount) AS s FROM t GROUP BY t.region ORDER BY region LIMIT 2 OFFSET 1",
     [("eu", 30), ("latam", 7)]),
    ("FETCH once", NULL_GROUPS, [USERS_T],
     "SELECT t.region, SUM(t.amount) AS s FROM t GROUP BY t.region ORDER BY region OFFSET 1 ROWS FETCH FIRST 2 ROWS "
     "ONLY", [("eu", 30), ("latam", 7)]),
]


@pytest.mark.parametrize("case", EVIDENCE, ids=[c[0] for c in EVIDENCE])
def test_evidence(case):
    _, setup, policies, statement, expected = case
    ok, out = rewrite(statement, policies)
    if isinstance(expected, tuple):
        assert not ok and out == expected, out
        return
    assert ok, out
    result = run(database(setup), out)
    assert bag(result) == bag(expected), out


def test_the_callers_order_survives_the_join():
    setup = ("SET threads = 8; CREATE TABLE t AS SELECT (i*7919) % 200000 AS k, i % 13 AS user_id, i AS amount "
             "FROM range(200000) r(i);")
    statement = "SELECT t.k, sum(t.amount) AS s FROM t GROUP BY t.k ORDER BY s DESC"
    ok, out = rewrite(statement, ["SOURCES t CONSTRAINT count(DISTINCT t.user_id) >= 1 ON FAIL REMOVE"])
    assert ok, out
    assert out.endswith("ORDER BY 2 DESC"), out
    con = database(setup)
    rows = run(con, out)
    assert rows == run(con, statement)


def test_goldens_run():
    ok, out = rewrite("SELECT t.region, SUM(t.amount) FROM t GROUP BY t.region ORDER BY region LIMIT 10",
                      ["SOURCES t CONSTRAINT COUNT(DISTINCT t.user_id) >= 5 ON FAIL REMOVE"])
    assert ok, out
    # The limit-first wrapper serves the engine's LIMIT path; the LIMIT aggregation form is
    # proven by its golden (C++) run here by hand.
    limited = ("WITH base_query AS (SELECT t.region, SUM(t.amount) AS sum_t_amount FROM t GROUP BY t.region ORDER BY "
               "region LIMIT 10), policy_eval AS (SELECT t.region AS region, COUNT(DISTINCT t.user_id) AS vkt FROM t "
               "GROUP BY t.region HAVING COUNT(DISTINCT t.user_id) >= 5), cte AS (SELECT base_query.*, policy_eval.vkt "
               "AS vkt FROM base_query JOIN policy_eval ON base_query.region IS NOT DISTINCT FROM policy_eval.region "
               "ORDER BY region) SELECT region, sum_t_amount FROM cte WHERE vkt >= 5")
    setup = ("CREATE TABLE t (region VARCHAR, user_id INTEGER, amount INTEGER);"
             "INSERT INTO t SELECT CASE WHEN i % 3 = 0 THEN 'eu' WHEN i % 3 = 1 THEN 'us' ELSE NULL END, "
             "CASE WHEN i % 3 = 1 THEN i % 2 ELSE i END, i FROM range(30) r(i);")
    con = database(setup)
    ok, reference = rewrite("SELECT t.region, SUM(t.amount) FROM t GROUP BY t.region ORDER BY region LIMIT 10",
                            ["SOURCES t CONSTRAINT COUNT(DISTINCT t.user_id) >= 5 ON FAIL REMOVE"], partial=False,
                            engine="full")
    assert ok, reference
    assert run(con, limited) == run(con, out) == run(con, reference)
    # The us group has two users and is gone; the others keep their place.
    assert len(run(con, limited)) == 2


# ---- The LIMIT aggregation form, called directly ----------------------------------------------

# Through the pipeline a LIMIT query goes to the limit-first wrapper, and the LIMIT aggregation
# form is reached only when that wrapper declines, which it never does while a policy applies.
# build/bin/sql-policy-predicate calls the form directly so that its SQL runs here.


def limit_aggregation(sql, policies):
    """(True, sql) or (False, (message, kind))."""
    request = {"operation": "partial_push_limit_aggregation", "policies": policies, "sql": sql}
    done = subprocess.run([str(PREDICATE_TOOL)], input=json.dumps(request), capture_output=True, text=True,
                          timeout=TIMEOUT, check=False)
    assert done.returncode in (0, 1), done.stderr
    out = json.loads(done.stdout)
    return ("sql" in out), out.get("sql", (out.get("error"), out.get("kind")))


GROUPS_BY_REGION = "SELECT t.region, SUM(t.amount) AS s FROM t GROUP BY t.region "


@pytest.mark.parametrize("clause", [
    "ORDER BY region LIMIT 2 OFFSET 1",
    "ORDER BY region OFFSET 1 ROWS FETCH FIRST 2 ROWS ONLY",
    "ORDER BY region LIMIT 60%",
])
def test_limit_aggregation_skips_and_shares_once(clause):
    # The rows the caller's limit keeps all pass (us, the failing group, sorts after them), so
    # the form must return exactly the input's rows: OFFSET, FETCH and a share of the rows are
    # applied once, inside base_query, never again on the join.
    statement = GROUPS_BY_REGION + clause
    ok, out = limit_aggregation(statement, [USERS_T])
    assert ok, out
    assert "cte AS (SELECT base_query.*, policy_eval.vkt AS vkt FROM base_query JOIN policy_eval ON " in out, out
    con = database(NULL_GROUPS)
    want = run(con, statement)
    assert len(want) in (2, 3) and ("us", 11) not in want
    assert bag(run(con, out)) == bag(want), out


def test_limit_aggregation_drops_a_failing_group_inside_the_share():
    # 80% of the five groups reaches us, whose single user fails the policy: it is dropped and
    # the share is not refilled from the groups after it.
    statement = GROUPS_BY_REGION + "ORDER BY region LIMIT 80%"
    ok, out = limit_aggregation(statement, [USERS_T])
    assert ok, out
    con = database(NULL_GROUPS)
    assert run(con, statement) == [("apac", 3), ("eu", 30), ("latam", 7), ("us", 11)]
    assert bag(run(con, out)) == bag([("apac", 3), ("eu", 30), ("latam", 7)]), out


TWO_REGIONS = ("CREATE TABLE a (id INTEGER, region VARCHAR, x INTEGER, user_id INTEGER);"
               "INSERT INTO a VALUES (1,'eu',1,1), (2,'eu',2,2), (3,'eu',4,3);"
               "CREATE TABLE b (id INTEGER, region VARCHAR); INSERT INTO b VALUES (1,'n'), (2,'n'), (3,'s');")
USERS_A = "SOURCES a CONSTRAINT count(DISTINCT a.user_id) >= 2 ON FAIL REMOVE"
STABLE_NAMES = ("unsupported query form: partial-push requires GROUP BY expressions to be projected in SELECT with "
                "stable output names", "unsupported_statement")


@pytest.mark.parametrize("statement,expected", [
    # Two keys under one output name: refused, on both paths.
    ("SELECT a.region, b.region, SUM(a.x) FROM a JOIN b ON a.id = b.id GROUP BY a.region, b.region", STABLE_NAMES),
    # A wildcard item hides the output names the keys would need.
    ("SELECT *, count(*) AS n FROM a GROUP BY ALL", STABLE_NAMES),
    # Each key under a name of its own: the groups are told apart and (eu, s), one user, is gone.
    ("SELECT a.region AS a_region, b.region AS b_region, SUM(a.x) AS x FROM a JOIN b ON a.id = b.id "
     "GROUP BY a.region, b.region", [("eu", "n", 3)]),
])
def test_key_names_must_name_one_column(statement, expected):
    ok, out = rewrite(statement, [USERS_A])
    if isinstance(expected, tuple):
        assert (ok, out) == (False, expected)
        ok, out = limit_aggregation(statement + " ORDER BY 1 LIMIT 5", [USERS_A])
        assert (ok, out) == (False, expected)
        return
    assert ok, out
    con = database(TWO_REGIONS)
    assert bag(run(con, out)) == bag(expected), out
    ok_ref, reference = rewrite(statement, [USERS_A], partial=False, engine="full")
    assert ok_ref, reference
    assert bag(run(con, reference)) == bag(expected), reference
    ok, limited = limit_aggregation(statement + " ORDER BY 1, 2 LIMIT 5", [USERS_A])
    assert ok, limited
    assert bag(run(con, limited)) == bag(expected), limited


# ---- The differential test ------------------------------------------------------------------

# Violating: every policy fails for some group; a NULL region group, NULL products, duplicates.
VIOLATING = """
CREATE TABLE sales (region VARCHAR, product VARCHAR, user_id INTEGER, amount INTEGER, tag VARCHAR, order_id INTEGER);
INSERT INTO sales VALUES
  ('eu','a',1,10,'x',1), ('eu','a',2,20,'y',2), ('eu','b',3,30,'z',3), ('eu','b',3,30,'z',3),
  ('us','a',4,1,'longtagvalue',4), ('us','a',4,2,'w',5),
  (NULL,NULL,5,8,'q',6), (NULL,NULL,6,9,'r',7),
  ('apac','c',7,60,'s',8), ('apac','c',8,70,'t',9);
CREATE TABLE items (order_ref INTEGER, qty INTEGER);
INSERT INTO items VALUES (1,50), (2,3), (3,20), (4,1), (6,30);
CREATE TABLE allow (region VARCHAR);
INSERT INTO allow VALUES ('eu'), ('us'), ('apac');
"""
# Compliant: every group and the whole table pass every policy.
COMPLIANT = """
CREATE TABLE sales (region VARCHAR, product VARCHAR, user_id INTEGER, amount INTEGER, tag VARCHAR, order_id INTEGER);
INSERT INTO sales VALUES
  ('eu','a',1,10,'x',1), ('eu','a',2,20,'y',2), ('eu','a',2,20,'y',2),
  (NULL,NULL,5,8,'q',3), (NULL,NULL,6,9,'r',4),
  ('us','b',3,6,'z',5), ('us','b',4,7,'w',6);
CREATE TABLE items (order_ref INTEGER, qty INTEGER);
INSERT INTO items VALUES (1,50), (2,30), (3,20), (4,11), (5,12), (6,13);
CREATE TABLE allow (region VARCHAR);
INSERT INTO allow VALUES ('eu'), ('us');
"""

MEDIAN = "SOURCES sales CONSTRAINT median(sales.amount) > 5 ON FAIL REMOVE"
POLICIES = {
    "median": (MEDIAN, "median(sales.amount) > 5", "full"),
    "string_agg": ("SOURCES sales CONSTRAINT length(string_agg(DISTINCT sales.tag, ',')) < 12 ON FAIL REMOVE",
                   "length(string_agg(DISTINCT sales.tag, ',')) < 12", "full"),
    "array_agg": ("SOURCES sales CONSTRAINT len(array_agg(DISTINCT sales.user_id)) >= 2 ON FAIL REMOVE",
                  "len(array_agg(DISTINCT sales.user_id)) >= 2", "full"),
    "count_distinct": ("SOURCES sales CONSTRAINT count(DISTINCT sales.user_id) >= 2 ON FAIL REMOVE",
                       "count(DISTINCT sales.user_id) >= 2", None),
    "sum": ("SOURCES sales CONSTRAINT sum(sales.amount) < 100 ON FAIL REMOVE", "sum(sales.amount) < 100", None),
    "median_kill": ("SOURCES sales CONSTRAINT median(sales.amount) > 5 ON FAIL KILL", "median(sales.amount) > 5",
                    "full"),
}
ITEMS_POLICY = "SOURCES items CONSTRAINT max(items.qty) > 10 ON FAIL REMOVE"

# (name, statement, kind): kind "agg", "scan", "limit", "in_agg" (refused), "scan_in"
STATEMENTS = [
    ("one key", "SELECT sales.region, sum(sales.amount) AS total FROM sales GROUP BY sales.region", "agg"),
    ("two keys", "SELECT sales.region, sales.product, count(*) AS n FROM sales GROUP BY sales.region, sales.product",
     "agg"),
    ("computed key", "SELECT upper(sales.region), sum(sales.amount) FROM sales GROUP BY upper(sales.region)", "agg"),
    ("aliased key with HAVING",
     "SELECT sales.region AS r, count(*) AS n FROM sales GROUP BY r HAVING count(*) > 1", "agg"),
    ("GROUP BY ALL", "SELECT sales.region, sum(sales.amount) AS total FROM sales GROUP BY ALL", "agg"),
    ("no GROUP BY", "SELECT count(*) AS n, sum(sales.amount) AS total FROM sales", "agg"),
    ("ordered by key", "SELECT sales.region, sum(sales.amount) AS total FROM sales GROUP BY sales.region "
     "ORDER BY sales.region DESC NULLS FIRST", "agg"),
    ("ordered by aggregate alias", "SELECT sales.region, sum(sales.amount) AS total FROM sales GROUP BY sales.region "
     "ORDER BY total DESC NULLS FIRST", "agg"),
    ("WITH over allow", "WITH a AS (SELECT allow.region FROM allow) SELECT sales.region, count(*) AS n FROM sales "
     "WHERE sales.region IN (SELECT a.region FROM a) GROUP BY sales.region", "agg"),
    ("IN over items, aggregating", "SELECT sales.region, count(*) AS n FROM sales WHERE sales.order_id IN "
     "(SELECT order_ref FROM items) GROUP BY sales.region", "in_agg"),
    ("IN over items, scan", "SELECT sales.order_id FROM sales WHERE sales.order_id IN (SELECT order_ref FROM items)",
     "scan_in"),
    ("correlated EXISTS over items, scan", "SELECT sales.order_id FROM sales WHERE EXISTS (SELECT 1 FROM items "
     "WHERE items.order_ref = sales.order_id)", "exists_scan"),
    ("correlated EXISTS over items, aggregating", "SELECT sales.region, count(*) AS n FROM sales WHERE EXISTS "
     "(SELECT 1 FROM items WHERE items.order_ref = sales.order_id) GROUP BY sales.region", "in_agg"),
    ("scan", "SELECT sales.region, sales.amount FROM sales WHERE sales.amount > 1", "scan"),
    ("scan ordered", "SELECT sales.order_id, sales.amount FROM sales ORDER BY sales.order_id DESC", "scan"),
    ("LIMIT", "SELECT sales.region, sum(sales.amount) AS total FROM sales GROUP BY sales.region "
     "ORDER BY sales.region NULLS FIRST LIMIT 2", "limit"),
    ("LIMIT OFFSET", "SELECT sales.region, sum(sales.amount) AS total FROM sales GROUP BY sales.region "
     "ORDER BY sales.region NULLS FIRST LIMIT 2 OFFSET 1", "limit"),
    ("FETCH", "SELECT sales.region, sum(sales.amount) AS total FROM sales GROUP BY sales.region "
     "ORDER BY sales.region NULLS FIRST OFFSET 1 ROWS FETCH FIRST 2 ROWS ONLY", "limit"),
    ("scan LIMIT", "SELECT sales.order_id, sales.amount FROM sales ORDER BY sales.order_id LIMIT 2", "limit"),
]


def ordered(statement):
    return "ORDER BY" in statement


def cases():
    for statement_name, statement, kind in STATEMENTS:
        policies = ["items"] if kind in ("in_agg", "scan_in", "exists_scan") else list(POLICIES)
        for policy_name in policies:
            yield pytest.param(statement, kind, policy_name, id=f"{statement_name}-{policy_name}")


@pytest.mark.parametrize("statement,kind,policy_name", list(cases()))
def test_differential(statement, kind, policy_name):
    if policy_name == "items":
        policy, reference_engine = ITEMS_POLICY, None
        constraint = "max(items.qty) > 10"
    else:
        policy, constraint, reference_engine = POLICIES[policy_name]
    ok, out = rewrite(statement, [policy])
    if kind == "in_agg":
        assert (ok, out) == (False, NESTED)
        return
    if kind == "exists_scan":
        # The EXISTS join filters rows, so policy_eval keeps one row per joined row: refused
        # before the CROSS JOIN could repeat the caller's rows.
        assert (ok, out) == (False, (
            "unsupported query form: partial-push rewrite requires aggregate policy predicates when the query has no "
            "GROUP BY keys", "rewrite_strategy_unavailable"))
        return
    assert ok, out
    for name, setup in (("compliant", COMPLIANT), ("violating", VIOLATING)):
        con = database(setup)
        got = run(con, out)
        if name == "compliant":
            # (a) with every policy passing, the rewrite returns what the caller's query does.
            want = run(con, statement)
            if kind == "limit" and "GROUP BY" not in statement and reference_engine is None:
                # The limit-first wrapper judges a scan row by row, where a distributive
                # aggregate takes its one-row form: not a property of the whole input.
                continue
            assert bag(got) == bag(want), (name, out)
            if ordered(statement) and got != "kill":
                assert got == want, (name, out)
            continue
        if kind in ("agg", "limit"):
            # (b) both strategies drop the same groups (or both abort).
            ok_ref, reference = rewrite(statement, [policy], partial=False, engine=reference_engine)
            assert ok_ref, reference
            want = run(con, reference)
            assert bag(got) == bag(want), (name, out, reference)
        else:
            # (c) a scan without LIMIT keeps all of its rows or none, judged over its input.
            if kind == "scan_in":
                source = "sales JOIN items ON sales.order_id = items.order_ref"
            else:
                source = statement.split(" FROM ", 1)[1].split(" ORDER BY ")[0]
            passes = con.execute(f"SELECT {constraint} FROM {source}").fetchone()[0]
            if policy_name == "median_kill" and not passes:
                assert got == "kill", out
            else:
                want = run(con, statement) if passes else []
                assert bag(got) == bag(want), (name, out)
