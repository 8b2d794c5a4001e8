"""Whole statements rewritten by the pipeline and run on DuckDB.

build/bin/sql-rewrite registers the policies of a case (ids 0, 1, ... in order), optionally with
a catalog, and rewrites the statement as a planner does. Each case then runs the original and the
rewritten statement on fresh in-memory databases holding a small fixture and the helper macros
(`quorvel_kill()`, which raises, and `audit_batch(v)`):

- on the violating fixture the rewritten statement gives the expected rows (violating rows or
  groups gone), aborts with the kill error, or is refused by the rewriter; the original must give
  something else, so every case shows a leak that the rewrite closes;
- on the benign fixture, where nothing violates, the rewritten statement gives the original's rows;
- write statements are compared on the tables they write.

A new case is one row in CASES; a new fixture one entry in FIXTURES.
"""

import dataclasses
import json
import subprocess

import pytest

from policy_tool import REPO, require

REWRITE = REPO / "build" / "bin" / "sql-rewrite"

require(numpy=False, tool=REWRITE)
import duckdb  # noqa: E402

TIMEOUT = 20
KILL_TEXT = "quorvel_kill: policy violation"

MACROS = f"""
CREATE MACRO quorvel_kill() AS error('{KILL_TEXT}');
CREATE MACRO audit_batch(v) AS coalesce(NOT v, true);
"""

# Salaries: two execs (too few to reveal a statistic over them), two engineers.
SALARIES = """
CREATE TABLE s (emp INTEGER, dept VARCHAR, salary INTEGER);
INSERT INTO s VALUES (1, 'exec', 500), (2, 'exec', 400), (3, 'eng', 100), (4, 'eng', 90);
CREATE TABLE t (id INTEGER, v INTEGER);
INSERT INTO t VALUES (1, 500), (2, 2000), (3, 1);
CREATE TABLE pub (k INTEGER, dept VARCHAR, v INTEGER);
INSERT INTO pub VALUES (1, 'exec', 0), (2, 'eng', 0);
CREATE TABLE scratch (k INTEGER);
INSERT INTO scratch VALUES (1), (2), (3), (4);
"""

FIXTURES = {
    "salaries": SALARIES,
    # Three people in every department: every statistic may be shown.
    "salaries_ok": SALARIES + "INSERT INTO s VALUES (5, 'exec', 450), (6, 'eng', 95);",
    # No executive at all: a row-level policy against them keeps every row.
    "salaries_no_exec": SALARIES + "DELETE FROM s WHERE dept = 'exec';",
    "medians": """
        CREATE TABLE t (region VARCHAR, x INTEGER);
        INSERT INTO t VALUES ('eu', 5), ('eu', 6), ('eu', 7), ('us', 1), ('us', 2), ('us', 3);
    """,
}

COUNT_EXECS = "SOURCES s CONSTRAINT count(DISTINCT s.emp) >= 3 ON FAIL REMOVE"
NO_EXEC_ROWS = "SOURCES s CONSTRAINT s.dept <> 'exec' ON FAIL REMOVE"
KILL_EXEC_ROWS = "SOURCES s CONSTRAINT s.dept <> 'exec' ON FAIL KILL"
PUB_SINK = "SOURCES s SINK pub CONSTRAINT _OUTPUT_.v < 450 ON FAIL REMOVE"
MEDIAN = "SOURCES t CONSTRAINT median(t.x) > 3 ON FAIL REMOVE"

# The statistic over the two execs that policy COUNT_EXECS keeps from view.
X = "(SELECT max(s.salary) FROM s WHERE s.dept = 'exec')"


@dataclasses.dataclass(frozen=True)
class Rows:
    """The rows a query gives, compared as a sorted list."""

    rows: list


@dataclasses.dataclass(frozen=True)
class Written:
    """The rows `query` reads after the write statement ran."""

    query: str
    rows: list


@dataclasses.dataclass(frozen=True)
class Killed:
    """The rewritten statement aborts through quorvel_kill()."""


@dataclasses.dataclass(frozen=True)
class Refused:
    """The rewriter refuses the statement with this error kind (and message part)."""

    kind: str
    message: str = ""


@dataclasses.dataclass(frozen=True)
class Case:
    id: str
    policies: tuple
    sql: str
    expect: object
    fixture: str = "salaries"
    benign: str = None  # a fixture on which the rewrite must not change the result
    catalog: dict = None


def refused_form(label):
    return Refused("unsupported_statement", f"unsupported statement form with registered policies: {label}")


NO_STRATEGY = Refused("rewrite_strategy_unavailable", "no rewrite strategy can enforce the policies")
PUB_ROWS = "SELECT k, dept, v FROM pub ORDER BY k"
SCRATCH_ROWS = "SELECT k FROM scratch ORDER BY k"
PUB_CATALOG = {"tables": {"pub": {"columns": ["k", "dept", "v"]}, "s": {"columns": ["emp", "dept", "salary"]}}}

CASES = [
    # --- Subqueries in every position of a query reach their scope.
    Case("cast", (COUNT_EXECS,), f"SELECT CAST({X} AS VARCHAR)", Rows([(None,)]), benign="salaries_ok"),
    Case("in-list", (COUNT_EXECS,), f"SELECT t.id FROM t WHERE t.v IN (1, {X})", Rows([(3,)]), benign="salaries_ok"),
    Case("between", (COUNT_EXECS,), f"SELECT t.id FROM t WHERE t.v BETWEEN {X} AND 1000", Rows([]),
         benign="salaries_ok"),
    Case("like", (COUNT_EXECS,),
         f"SELECT t.id FROM t WHERE CAST(t.v AS VARCHAR) LIKE CAST({X} AS VARCHAR) || '%'", Rows([]),
         benign="salaries_ok"),
    Case("in-left-operand", (COUNT_EXECS,),
         f"SELECT t.id FROM t WHERE {X} IN (SELECT t2.v FROM t AS t2 WHERE t2.id = t.id)", Rows([]),
         benign="salaries_ok"),
    Case("join-on", (COUNT_EXECS,), f"SELECT a.id FROM t AS a JOIN t AS b ON a.id = b.id AND a.v = {X}", Rows([]),
         benign="salaries_ok"),
    Case("limit", (COUNT_EXECS,), f"SELECT t.id FROM t ORDER BY t.id LIMIT ({X} / 250)", Rows([(1,), (2,), (3,)]),
         benign="salaries_ok"),
    Case("qualify", (COUNT_EXECS,),
         f"SELECT t.id FROM t QUALIFY row_number() OVER (ORDER BY t.id) = 1 AND t.v = {X}", Rows([]),
         benign="salaries_ok"),
    Case("group-by", (COUNT_EXECS,), f"SELECT count(*) FROM t GROUP BY t.v = {X}", Rows([(3,)]),
         benign="salaries_ok"),
    Case("values", (COUNT_EXECS,), f"VALUES ({X})", Rows([(None,)]), benign="salaries_ok"),
    Case("unnest", (COUNT_EXECS,), f"SELECT u.x FROM unnest([{X}]) AS u(x)", Rows([(None,)]), benign="salaries_ok"),
    Case("case", (COUNT_EXECS,), f"SELECT CASE WHEN true THEN {X} END", Rows([(None,)]), benign="salaries_ok"),
    Case("kill-in-subquery", (KILL_EXEC_ROWS,), "SELECT t.id FROM t WHERE t.id IN (SELECT s.emp FROM s)", Killed(),
         benign="salaries_no_exec"),
    # --- Write statements.
    Case("insert-select-sink", (PUB_SINK,), "INSERT INTO pub SELECT s.emp, s.dept, s.salary FROM s",
         Written(PUB_ROWS, [(1, "exec", 0), (2, "eng", 0), (2, "exec", 400), (3, "eng", 100), (4, "eng", 90)]),
         catalog=PUB_CATALOG),
    Case("insert-values-subquery", (COUNT_EXECS,), f"INSERT INTO pub VALUES (5, 'y', {X})",
         Written(PUB_ROWS, [(1, "exec", 0), (2, "eng", 0), (5, "y", None)]), benign="salaries_ok"),
    Case("update-set-subquery", (COUNT_EXECS,),
         "UPDATE pub SET v = (SELECT max(s.salary) FROM s WHERE s.dept = pub.dept)",
         Written(PUB_ROWS, [(1, "exec", None), (2, "eng", None)]), benign="salaries_ok"),
    Case("update-where-subquery", (COUNT_EXECS,),
         "UPDATE pub SET v = 7 WHERE (SELECT max(s.salary) FROM s WHERE s.dept = pub.dept) > 450",
         Written(PUB_ROWS, [(1, "exec", 0), (2, "eng", 0)]), benign="salaries_ok"),
    Case("update-from", (NO_EXEC_ROWS,), "UPDATE pub SET v = s.salary FROM s WHERE pub.k = s.emp",
         Written(PUB_ROWS, [(1, "exec", 0), (2, "eng", 0)]), benign="salaries_no_exec"),
    # The derived table enforces its own table's policy; the UPDATE's own filter names only
    # what the UPDATE reads directly.
    Case("update-from-derived", (NO_EXEC_ROWS,),
         "UPDATE pub SET v = d.salary FROM (SELECT s.emp, s.salary FROM s) AS d WHERE pub.k = d.emp",
         Written(PUB_ROWS, [(1, "exec", 0), (2, "eng", 0)]), benign="salaries_no_exec"),
    Case("insert-values-sink", ("SINK pub CONSTRAINT _OUTPUT_.v < 450 ON FAIL REMOVE",),
         "INSERT INTO pub VALUES (9, 'x', 999)", refused_form("insert"),
         catalog=PUB_CATALOG),
    Case("merge-derived-source", (COUNT_EXECS,),
         "MERGE INTO pub USING (SELECT s.dept, max(s.salary) AS m FROM s GROUP BY s.dept) AS src "
         "ON pub.dept = src.dept WHEN MATCHED THEN UPDATE SET v = src.m",
         Written(PUB_ROWS, [(1, "exec", 0), (2, "eng", 0)]), benign="salaries_ok"),
    Case("merge-when-condition", (COUNT_EXECS,),
         f"MERGE INTO pub USING (SELECT 1 AS k) AS src ON pub.k = src.k WHEN MATCHED AND {X} > 450 "
         "THEN UPDATE SET v = 1",
         Written(PUB_ROWS, [(1, "exec", 0), (2, "eng", 0)]), benign="salaries_ok"),
    Case("merge-on", (COUNT_EXECS,),
         f"MERGE INTO pub USING (SELECT 1 AS k) AS src ON pub.k = src.k AND {X} > 450 "
         "WHEN MATCHED THEN UPDATE SET v = 1",
         Written(PUB_ROWS, [(1, "exec", 0), (2, "eng", 0)]), benign="salaries_ok"),
    Case("merge-insert-values", (COUNT_EXECS,),
         f"MERGE INTO pub USING (SELECT 3 AS k) AS src ON pub.k = src.k "
         f"WHEN NOT MATCHED THEN INSERT VALUES (src.k, 'x', {X})",
         Written(PUB_ROWS, [(1, "exec", 0), (2, "eng", 0), (3, "x", None)]), benign="salaries_ok"),
    Case("merge-plain-source", (NO_EXEC_ROWS,),
         "MERGE INTO pub USING s ON pub.k = s.emp WHEN MATCHED THEN UPDATE SET v = s.salary",
         Written(PUB_ROWS, [(1, "exec", 0), (2, "eng", 0)]), benign="salaries_no_exec"),
    Case("delete-where-subquery", (NO_EXEC_ROWS,),
         "DELETE FROM scratch WHERE scratch.k IN (SELECT s.emp FROM s WHERE s.salary > 100)",
         Written(SCRATCH_ROWS, [(1,), (2,), (3,), (4,)]), benign="salaries_no_exec"),
    Case("delete-returning", (NO_EXEC_ROWS,), "DELETE FROM s WHERE s.salary > 100 RETURNING emp, salary",
         refused_form("delete")),
    Case("delete-using", (NO_EXEC_ROWS,), "DELETE FROM scratch USING s WHERE scratch.k = s.emp AND s.salary > 100",
         refused_form("delete")),
    Case("insert-returning", (NO_EXEC_ROWS,), "INSERT INTO s VALUES (9, 'exec', 1) RETURNING emp",
         refused_form("insert")),
    Case("update-returning", (NO_EXEC_ROWS,), "UPDATE s SET salary = 1 RETURNING emp", refused_form("update")),
    # --- TABLE bodies: read as SELECT * FROM t is, and enforced as that block.
    Case("table-body", (NO_EXEC_ROWS,), "TABLE s", Rows([(3, "eng", 100), (4, "eng", 90)])),
    Case("table-in-derived", (NO_EXEC_ROWS,), "SELECT * FROM (TABLE s) AS x WHERE x.dept = 'exec'", Rows([])),
    Case("table-in-cte", (COUNT_EXECS,), "WITH x AS (TABLE s) SELECT max(salary) FROM x", Rows([(None,)])),
    Case("table-in-union", (NO_EXEC_ROWS,), "SELECT 0, 'none', 0 UNION TABLE s",
         Rows([(0, "none", 0), (3, "eng", 100), (4, "eng", 90)])),
    Case("table-insert-source", (NO_EXEC_ROWS,), "INSERT INTO scratch SELECT emp FROM (TABLE s)",
         Written(SCRATCH_ROWS, [(1,), (2,), (3,), (3,), (4,), (4,)])),
    Case("summarize", (NO_EXEC_ROWS,), "SUMMARIZE s", refused_form("other")),
    Case("pivot", (NO_EXEC_ROWS,), "PIVOT s ON dept USING sum(salary)", refused_form("other")),
    Case("explain-analyze", (NO_EXEC_ROWS,), "EXPLAIN ANALYZE SELECT * FROM s WHERE salary > 450",
         refused_form("explain")),
    Case("create-table-as", (NO_EXEC_ROWS,), "CREATE TABLE t2 AS SELECT * FROM s", refused_form("create_table")),
    # --- A median policy full push cannot evaluate, where partial push cannot either: refused,
    # never passed through.
    Case("median-derived", (MEDIAN,),
         "SELECT d.region, d.n FROM (SELECT t.region, count(*) AS n FROM t GROUP BY t.region) AS d",
         Refused("rewrite_strategy_unavailable", "partial-push rewrite cannot enforce policies of nested query blocks"),
         fixture="medians"),
    Case("median-union", (MEDIAN,),
         "SELECT t.region, count(*) AS n FROM t WHERE t.region = 'eu' GROUP BY t.region UNION ALL "
         "SELECT t.region, count(*) AS n FROM t WHERE t.region = 'us' GROUP BY t.region", NO_STRATEGY,
         fixture="medians"),
]


# --- The query walk: derived tables, set operations, outer-join splits, propagation, limit-first
# and relation policies, each with the evidence of the leak it closes.

ORDERS_ITEMS = """
CREATE TABLE orders (id INTEGER);
INSERT INTO orders VALUES (1), (2);
CREATE TABLE items (order_ref INTEGER, supplier VARCHAR, qty INTEGER);
"""
ORDERS_REFUNDS = """
CREATE TABLE orders (id INTEGER, region VARCHAR, status VARCHAR, amount INTEGER);
INSERT INTO orders VALUES (1, 'eu', 'closed', 100), (2, 'eu', 'open', 50), (3, 'us', 'open', 30);
CREATE TABLE refunds (id INTEGER, region VARCHAR, amount INTEGER);
INSERT INTO refunds VALUES (3, 'us', 10), (4, 'eu', 20);
"""
VIP_ORDERS = """
CREATE TABLE orders (id INTEGER, cid INTEGER, amount INTEGER);
INSERT INTO orders VALUES (1, 1, 10), (2, 2, 20), (3, 9, 30);
CREATE TABLE customers (id INTEGER, vip BOOLEAN);
CREATE TABLE refunds (id INTEGER, amount INTEGER);
INSERT INTO refunds VALUES (7, 5);
CREATE TABLE pub (k INTEGER);
"""
OUTER_JOIN = """
CREATE TABLE orders (id INTEGER, uid INTEGER, region VARCHAR);
INSERT INTO orders VALUES (1, 1, 'eu'), (2, 1, 'us'), (3, 2, 'us'), (4, 3, 'us'), (5, 1, 'apac'), (6, 2, 'apac');
CREATE TABLE users (id INTEGER);
INSERT INTO users VALUES (1), (2), (3);
CREATE TABLE sales (region VARCHAR, amount INTEGER);
"""
LEVELS = """
CREATE TABLE t (id INTEGER, visible INTEGER, k INTEGER);
INSERT INTO t VALUES (1, 1, 10), (2, 1, 10), (3, 0, 10);
CREATE TABLE s (k INTEGER, val INTEGER, level INTEGER);
CREATE TABLE pub (k INTEGER, v INTEGER);
"""
FIXTURES.update({
    "items": ORDERS_ITEMS + "INSERT INTO items VALUES (1, 'a', 500), (2, 'b', 10);",
    "items_ok": ORDERS_ITEMS + "INSERT INTO items VALUES (1, 'a', 50), (2, 'b', 10);",
    "items_salaries": SALARIES + ORDERS_ITEMS + "INSERT INTO items VALUES (1, 'a', 450), (2, 'b', 10);",
    "refunds": ORDERS_REFUNDS,
    "refunds_closed": ORDERS_REFUNDS + "UPDATE orders SET status = 'closed';",
    "vip": VIP_ORDERS + "INSERT INTO customers VALUES (1, false), (2, true);",
    "vip_none": VIP_ORDERS + "INSERT INTO customers VALUES (1, false), (2, false);",
    "outer_join": OUTER_JOIN + "INSERT INTO sales VALUES ('eu', 200), ('us', 500), ('apac', 10);",
    "outer_join_ok": OUTER_JOIN + "INSERT INTO sales VALUES ('eu', 200), ('us', 500), ('apac', 100);",
    "eu_us": """
        CREATE TABLE orders (region VARCHAR, amount INTEGER);
        INSERT INTO orders VALUES ('eu', 60), ('eu', 50), ('us', 5);
    """,
    "levels": LEVELS + "INSERT INTO s VALUES (1, 100, 1), (2, 999, 2), (3, 300, 0);",
    "levels_ok": LEVELS + "INSERT INTO s VALUES (1, 100, 1), (2, 999, 1), (3, 300, 0); UPDATE t SET visible = 1;",
})

SUPPLIERS = "SOURCES items CONSTRAINT count(DISTINCT items.supplier) >= 1 ON FAIL REMOVE"
SMALL_QTY = "SOURCES items CONSTRAINT max(items.qty) < 100 ON FAIL REMOVE"
CROSS_SUM = "SOURCES orders, refunds CONSTRAINT abs(sum(orders.amount)) > abs(sum(refunds.amount)) ON FAIL REMOVE"
CLOSED = "SOURCES orders CONSTRAINT orders.status = 'closed' ON FAIL REMOVE"
SPLIT_MAX = "SOURCES orders, refunds CONSTRAINT max(orders.amount) < 1000 AND max(refunds.amount) < 1000 ON FAIL REMOVE"
NO_VIP = "SOURCES customers CONSTRAINT customers.vip = false ON FAIL KILL"
SALES_SUM = "SOURCES sales CONSTRAINT SUM(sales.amount) >= 100 ON FAIL REMOVE"
ORDERS_USERS = ("SOURCES orders, users CONSTRAINT count(DISTINCT orders.id) >= 2 AND count(DISTINCT users.id) >= 1 "
                "ON FAIL REMOVE")
ORDERS_SUM = "SOURCES orders CONSTRAINT SUM(orders.amount) >= 100 ON FAIL REMOVE"
VISIBLE = "SOURCES t CONSTRAINT t.visible = 1 ON FAIL REMOVE"
LOW_LEVEL = "SOURCES s CONSTRAINT s.level <= 1 ON FAIL REMOVE"
AUDIT = "SOURCES s CONSTRAINT max(s.level) <= 1 ON FAIL RELATION UDF audit_batch"
OUTER_JOIN_SQL = ("SELECT o.region, count(*) AS n FROM orders AS o LEFT JOIN users AS u ON o.uid = u.id "
                  "JOIN (SELECT region, amount FROM sales) AS d ON d.region = o.region GROUP BY o.region")
RELATION_BODY = Refused("unsupported_statement", "relation UDF resolution requires a SELECT query body")


@dataclasses.dataclass(frozen=True)
class DatabaseError:
    """The rewritten statement is refused by DuckDB with this message part."""

    message: str


CASES += [
    Case("user-alias-exists-subquery", (COUNT_EXECS,),
         "SELECT exists_subquery.salary FROM (SELECT s.salary FROM s WHERE s.dept = 'exec') AS exists_subquery",
         Rows([])),
    Case("exists-join-block-planned", (SUPPLIERS, SMALL_QTY),
         "SELECT count(*) AS n FROM orders AS o WHERE EXISTS "
         "(SELECT 1 FROM items WHERE items.order_ref = o.id AND items.qty > 5)",
         Rows([(1,)]), fixture="items", benign="items_ok"),
    Case("exists-join-scalar-subquery", (SUPPLIERS, SMALL_QTY.replace("100", "1000"), COUNT_EXECS),
         f"SELECT count(*) AS n FROM orders AS o WHERE EXISTS "
         f"(SELECT 1 FROM items WHERE items.order_ref = o.id AND items.qty < {X})",
         Rows([(0,)]), fixture="items_salaries"),
    Case("union-unsplittable", (CROSS_SUM, CLOSED), "SELECT o.id FROM orders AS o UNION SELECT r.id FROM refunds AS r",
         Rows([(1,), (3,), (4,)]), fixture="refunds", benign="refunds_closed"),
    Case("intersect-unsplittable", (CROSS_SUM, CLOSED),
         "SELECT o.id FROM orders AS o INTERSECT SELECT r.id FROM refunds AS r", Rows([]), fixture="refunds"),
    Case("except-fallback-single-source", (CROSS_SUM, CLOSED),
         "SELECT o.id FROM orders AS o EXCEPT SELECT r.id FROM refunds AS r", Rows([(1,)]), fixture="refunds",
         benign="refunds_closed"),
    Case("union-cross-conjunct", ("SOURCES orders, refunds CONSTRAINT orders.region = refunds.region ON FAIL REMOVE",),
         "SELECT o.id FROM orders AS o UNION SELECT r.id FROM refunds AS r",
         DatabaseError('Referenced table "refunds" not found'), fixture="refunds"),
    Case("split-branch-subquery-kill", (SPLIT_MAX, NO_VIP),
         "SELECT o.id FROM orders AS o WHERE o.cid IN (SELECT c.id FROM customers AS c) "
         "UNION SELECT r.id FROM refunds AS r",
         Killed(), fixture="vip", benign="vip_none"),
    Case("split-branch-sink-policy",
         (SPLIT_MAX, "SOURCES orders SINK pub CONSTRAINT orders.amount < 15 ON FAIL REMOVE"),
         "INSERT INTO pub SELECT o.id FROM orders AS o UNION SELECT r.id FROM refunds AS r",
         Written("SELECT k FROM pub", [(1,), (7,)]), fixture="vip"),
    Case("split-branch-relation", ("SOURCES orders, refunds CONSTRAINT max(orders.amount) < abs(sum(refunds.amount)) "
                                   "ON FAIL RELATION UDF audit_batch",),
         "SELECT o.id FROM orders AS o UNION SELECT r.id FROM refunds AS r", RELATION_BODY, fixture="refunds"),
    Case("outer-join-split-once", (SALES_SUM, ORDERS_USERS), OUTER_JOIN_SQL, Rows([("us", 3)]),
         fixture="outer_join"),
    Case("outer-join-split-once-reordered", (ORDERS_USERS, SALES_SUM), OUTER_JOIN_SQL, Rows([("us", 3)]),
         fixture="outer_join"),
    Case("second-derived-table", (ORDERS_SUM,),
         "SELECT d.region, SUM(d2.amount) AS s2 FROM (SELECT region, amount FROM orders WHERE region = 'eu') AS d "
         "JOIN (SELECT region, amount FROM orders WHERE region = 'us') AS d2 ON d.region <> d2.region "
         "GROUP BY d.region", Rows([]), fixture="eu_us"),
    Case("propagated-id-not-in-having-subquery", (ORDERS_SUM,),
         "SELECT d.region, SUM(d.amount) AS s FROM (SELECT region, amount FROM orders WHERE region = 'eu') AS d "
         "GROUP BY d.region HAVING SUM(d.amount) > "
         "(SELECT SUM(o2.amount) * 10 FROM orders AS o2 WHERE o2.region = 'us')", Rows([]), fixture="eu_us"),
    Case("limit-with-derived-table", (VISIBLE, LOW_LEVEL),
         "SELECT t.id, d.val FROM t JOIN (SELECT s.k, s.val FROM s) AS d ON d.k = t.id ORDER BY t.id LIMIT 5",
         Rows([(1, 100)]), fixture="levels", benign="levels_ok"),
    Case("order-by-after-kill", ("SOURCES t CONSTRAINT t.visible = 1 ON FAIL KILL",),
         "SELECT t.id FROM t ORDER BY t.id", Killed(), fixture="levels", benign="levels_ok"),
    Case("relation-plain", (AUDIT,), "SELECT s.k FROM s", Rows([]), fixture="levels", benign="levels_ok"),
    Case("relation-union-refused", (AUDIT,), "SELECT s.k FROM s UNION SELECT t.k FROM t", RELATION_BODY,
         fixture="levels"),
    Case("relation-parenthesised-branch", (AUDIT,), "(SELECT s.k FROM s) UNION SELECT t.k FROM t", Rows([(10,)]),
         fixture="levels", benign="levels_ok"),
    Case("relation-insert-nested", (AUDIT,), "INSERT INTO pub SELECT 1, (SELECT max(s.val) FROM s)",
         Written("SELECT k, v FROM pub", [(1, None)]), fixture="levels", benign="levels_ok"),
]

def rewrite(case, tmp_path):
    """(exit code, output line) of sql-rewrite for the case."""
    args = [str(REWRITE)]
    for text in case.policies:
        args += ["--policy", text]
    if case.catalog is not None:
        catalog = tmp_path / "catalog.json"
        catalog.write_text(json.dumps(case.catalog))
        args += ["--catalog", str(catalog)]
    proc = subprocess.run(args, input=case.sql.encode("utf-8"), capture_output=True, timeout=TIMEOUT)
    out = proc.stdout.decode("utf-8")
    assert proc.returncode in (0, 1), f"sql-rewrite exit {proc.returncode}: {out!r} {proc.stderr!r}"
    assert out.endswith("\n")
    return proc.returncode, out[:-1]


def database(fixture):
    con = duckdb.connect()
    con.execute(MACROS)
    con.execute(FIXTURES[fixture])
    return con


def outcome(fixture, sql, expect):
    """What running `sql` on a fresh copy of the fixture gives, in the form `expect` compares."""
    con = database(fixture)
    try:
        result = con.execute(sql)
        if isinstance(expect, Written):
            return sorted(con.execute(expect.query).fetchall(), key=repr)
        return sorted(result.fetchall(), key=repr)
    except duckdb.Error as error:
        return f"error: {error}"
    finally:
        con.close()


# Orders with duplicate rows and NULL keys, their customers and line items.
SHOP = """
CREATE TABLE orders (id INTEGER, region VARCHAR, user_id INTEGER, amount INTEGER, cust_id INTEGER);
INSERT INTO orders VALUES (1, 'EU', 1, 10, 1), (2, 'EU', 1, 20, 2), (3, 'US', 2, 30, 2), (4, 'US', 3, 40, 3),
    (5, 'US', NULL, 50, NULL), (4, 'US', 3, 40, 3);
CREATE TABLE items (order_ref INTEGER, supplier INTEGER, qty INTEGER);
INSERT INTO items VALUES (1, 0, 10), (1, 1, 10), (1, 2, 10), (2, 5, 5), (3, 7, 60), (3, 7, 60), (4, 0, 1),
    (4, 1, 1), (4, 2, 1), (NULL, 3, 500);
CREATE TABLE customers (id INTEGER, name VARCHAR, region VARCHAR);
"""
FIXTURES.update({
    "shop": SHOP + "INSERT INTO customers VALUES (1, 'ann', 'US'), (2, 'bob', 'EU'), (3, 'cid', 'US');",
    "shop_ok": SHOP + "INSERT INTO customers VALUES (1, 'ann', 'US'), (2, 'bob', 'US'), (3, 'cid', 'US');",
})
SMALL_AMOUNT = "SOURCES orders CONSTRAINT orders.amount < 100 ON FAIL REMOVE"
NOT_EU = "SOURCES customers CONSTRAINT customers.region <> 'EU' ON FAIL REMOVE"
ITEM_QTY = "SOURCES items CONSTRAINT SUM(items.qty) > 25 ON FAIL REMOVE"

# A policy on the outer table sends a LIMIT query through the limit-first wrapper; the scopes
# nested in it still enforce their own tables' policies.
CASES += [
    Case("limit-first-derived", (SMALL_AMOUNT, NOT_EU),
         "SELECT o.id, d.name FROM orders AS o JOIN (SELECT customers.id, customers.name FROM customers) AS d "
         "ON d.id = o.cust_id ORDER BY o.id LIMIT 3",
         Rows([(1, "ann"), (4, "cid"), (4, "cid")]), fixture="shop", benign="shop_ok"),
    Case("limit-first-scalar-subquery", (SMALL_AMOUNT, NOT_EU),
         "SELECT o.id, (SELECT c.name FROM customers AS c WHERE c.id = o.cust_id) AS name FROM orders AS o "
         "ORDER BY o.id LIMIT 3",
         Rows([(1, "ann"), (2, None), (3, None)]), fixture="shop", benign="shop_ok"),
    Case("limit-first-in-subquery", (SMALL_AMOUNT, ITEM_QTY),
         "SELECT o.id FROM orders AS o WHERE o.id IN (SELECT order_ref FROM items) ORDER BY o.id LIMIT 2",
         Rows([(1,), (3,)]), fixture="shop"),
]


@pytest.mark.parametrize("case", CASES, ids=lambda c: c.id)
def test_rewrite_on_duckdb(case, tmp_path):
    code, text = rewrite(case, tmp_path)
    if isinstance(case.expect, Refused):
        assert code == 1, f"not refused: {text}"
        message, kind = text.rsplit("\t", 1)
        assert kind == case.expect.kind, text
        assert case.expect.message in message, text
        return
    assert code == 0, f"rewrite failed: {text}"
    original = outcome(case.fixture, case.sql, case.expect)
    rewritten = outcome(case.fixture, text, case.expect)
    if isinstance(case.expect, Killed):
        assert isinstance(rewritten, str) and KILL_TEXT in rewritten, f"{text}\n-> {rewritten}"
    elif isinstance(case.expect, DatabaseError):
        assert isinstance(rewritten, str) and case.expect.message in rewritten, f"{text}\n-> {rewritten}"
    else:
        assert rewritten == sorted(case.expect.rows, key=repr), f"{text}\n-> {rewritten}"
    assert original != rewritten, f"the original already gives {original}: the case shows no leak"
    if case.benign is not None:
        assert outcome(case.benign, text, case.expect) == outcome(case.benign, case.sql, case.expect), text


def test_tool_interface(tmp_path):
    """Exit codes and outputs of the tool itself."""

    def run(*args, sql="SELECT 1"):
        proc = subprocess.run([str(REWRITE), *args], input=sql.encode(), capture_output=True, timeout=TIMEOUT)
        return proc.returncode, proc.stdout.decode()

    assert run() == (0, "SELECT 1\n")
    assert run("--bogus")[0] == 2
    assert run("--dialect", "no-such-dialect")[0] == 2
    assert run("--policy", "SOURCES s CONSTRAINT ON FAIL REMOVE") == (
        3,
        "invalid policy syntax: expected on_fail_boundary or raw_until_on_fail\tpolicy_parse\n",
    )
    catalog = tmp_path / "catalog.json"
    catalog.write_text(json.dumps({"tables": {"t": {"columns": ["id"]}}}))
    code, out = run("--catalog", str(catalog), "--policy", "SOURCES s CONSTRAINT s.x > 1 ON FAIL REMOVE")
    assert code == 3 and out.endswith("\tunknown_table\n"), out
    code, out = run("--policy", "SOURCES s CONSTRAINT s.x > 1 ON FAIL REMOVE", sql="SELECT 1; SELECT 2")
    assert (code, out) == (1, "expected exactly one SQL statement\tparse\n")
    statement = tmp_path / "q.sql"
    statement.write_text("select  t.id from t")
    assert run("--policy", "SOURCES s CONSTRAINT s.x > 1 ON FAIL REMOVE", str(statement), sql="") == (
        0,
        "select  t.id from t\n",
    )
