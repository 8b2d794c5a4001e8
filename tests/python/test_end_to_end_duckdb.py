"""Enforcement as a user meets it: policies registered through PyPlanner over a catalog read from
the database itself, the rewritten SQL run on embedded DuckDB with the functions it calls
registered as Python functions.

For every case the original statement runs too, and:
- Remove: the rewritten statement gives the hand-computed enforced rows (in order where the
  caller's ORDER BY stays on top, as a multiset where the limit-first wrapper moves it inward);
- Kill: the statement aborts through quorvel_kill exactly when a failing row is read, and runs
  without calling it on data with no failing row;
- benign statements give the original's rows, and with only Remove policies of which none
  applies the text comes back byte for byte;
- values marked as violating never appear in what the rewritten statement returns.

The suite fails (never skips) when duckdb or numpy is missing: `make venv` installs them.
"""

import dataclasses
import json
import os
import pathlib
from collections import Counter
from decimal import Decimal

import pytest
from end_to_end_support import catalog_of, planner_for

try:
    import duckdb
    import numpy  # noqa: F401  (DuckDB's Python functions need it)
    from duckdb.sqltypes import BOOLEAN, INTEGER, VARCHAR
except ImportError as error:  # pragma: no cover - a broken environment
    raise RuntimeError(f"the end-to-end suite needs duckdb and numpy ({error}); run `make venv`") from error

KILL_TEXT = "quorvel_kill: policy violation"

FIXTURE = """
CREATE TABLE customers(id INTEGER PRIMARY KEY, name VARCHAR, region VARCHAR, vip BOOLEAN);
INSERT INTO customers VALUES (1,'ana','eu',false),(2,'ben','eu',true),(3,'cy','eu',false),
  (4,'dee','us',false),(5,'eli','us',true),(6,'fay','asia',false);
CREATE TABLE orders(id INTEGER PRIMARY KEY, customer_id INTEGER, region VARCHAR, status VARCHAR, amount INTEGER);
INSERT INTO orders VALUES (1,1,'eu','closed',100),(2,2,'eu','open',150),(3,3,'eu','closed',120),
  (4,4,'us','closed',90),(5,5,'us','open',40),(6,6,'asia','closed',5000),(7,1,'eu','closed',101),
  (8,NULL,NULL,'closed',70);
CREATE TABLE payroll(emp VARCHAR, dept VARCHAR, salary INTEGER);
INSERT INTO payroll VALUES ('ann','exec',300000),('bo','exec',250000),('cat','ops',60000),
  ('dan','ops',65000),('eve','ops',70000);
CREATE TABLE region_totals(region VARCHAR, total INTEGER);
"""


def policy(sources, constraint, on_fail, sink=None):
    record = {"sources": sources, "constraint": constraint, "on_fail": on_fail}
    if sink is not None:
        record["sink"] = sink
    return record


R1 = policy(["orders"], "orders.status = 'closed'", "REMOVE")
R2 = policy(["orders"], "count(DISTINCT orders.customer_id) >= 3", "REMOVE")
R3 = policy(["customers"], "customers.vip = false", "REMOVE")
K1 = policy(["payroll"], "payroll.salary < 200000", "KILL")
U1 = policy(["orders"], "orders.amount < 1000", "UDF cap_amount")
RU = policy(["orders"], "orders.amount < 1000", "RELATION UDF audit_batch")
UI = policy(["orders"], "orders.amount < 1000", "UI")
SK = policy(["orders"], "count(DISTINCT orders.customer_id) >= 2", "REMOVE", sink="region_totals")
MD = policy(["orders"], "median(orders.amount) < 1000", "REMOVE")
AV = policy(["orders"], "avg(orders.amount) > 100", "REMOVE")


class Recorder:
    """The database-side functions the rewritten SQL calls, recording every call."""

    def __init__(self):
        self.calls = []
        self.answers = {}

    def register(self, con):
        def kill():
            self.calls.append(("quorvel_kill",))
            raise RuntimeError(KILL_TEXT)

        def cap_amount(x):
            self.calls.append(("cap_amount", x))
            return self.answers.get("cap_amount", 999)

        def audit_batch(v):
            self.calls.append(("audit_batch", v))
            return True if v is None else not v

        con.create_function("quorvel_kill", kill, [], BOOLEAN, side_effects=True)
        con.create_function("cap_amount", cap_amount, [INTEGER], INTEGER, side_effects=True, null_handling="special")
        con.create_function("audit_batch", audit_batch, [BOOLEAN], BOOLEAN, side_effects=True, null_handling="special")

    def named(self, name):
        return [call for call in self.calls if call[0] == name]


@pytest.fixture
def db(q):
    con = duckdb.connect(":memory:")
    con.execute(FIXTURE)
    recorder = Recorder()
    recorder.register(con)
    yield con, recorder
    con.close()


@dataclasses.dataclass(frozen=True)
class Rows:
    rows: list
    ordered: bool = True


@dataclasses.dataclass(frozen=True)
class Written:
    query: str
    rows: list


@dataclasses.dataclass(frozen=True)
class Killed:
    pass


@dataclasses.dataclass(frozen=True)
class Refused:
    kind: str
    message: str = ""


@dataclasses.dataclass(frozen=True)
class Case:
    id: str
    policies: tuple
    sql: str
    expect: object
    original: object = None  # what the unenforced statement gives, to show the leak
    never: tuple = ()  # values that must not appear in any returned row
    options: dict = dataclasses.field(default_factory=dict)
    benign: bool = False  # every row read passes: the rewrite keeps the original's rows


TOTALS = "SELECT region, total FROM region_totals ORDER BY region NULLS LAST"
STATUSES = "SELECT id, status FROM orders ORDER BY id"
AMOUNTS = "SELECT id, amount FROM orders ORDER BY id"

CASES = [
    Case("1-row-filter", (R1,), "SELECT o.id FROM orders AS o ORDER BY o.id",
         Rows([(1,), (3,), (4,), (6,), (7,), (8,)]), original=Rows([(i,) for i in range(1, 9)])),
    Case("2-group-threshold", (R2,),
         "SELECT o.region, sum(o.amount) AS total FROM orders AS o GROUP BY o.region ORDER BY o.region",
         Rows([("eu", 471)]), never=(5000, 130, 70)),
    Case("3-join", (R3,),
         "SELECT c.name, o.amount FROM orders AS o JOIN customers AS c ON c.id = o.customer_id ORDER BY o.id",
         Rows([("ana", 100), ("cy", 120), ("dee", 90), ("fay", 5000), ("ana", 101)]), never=("ben", "eli")),
    Case("4-in-subquery", (R3,),
         "SELECT o.id FROM orders AS o WHERE o.customer_id IN "
         "(SELECT c.id FROM customers AS c WHERE c.region = 'eu') ORDER BY o.id",
         Rows([(1,), (3,), (7,)]), never=(2,)),
    Case("5-derived", (R2,),
         "SELECT d.region, d.n FROM (SELECT o.region, count(*) AS n FROM orders AS o GROUP BY o.region) AS d "
         "ORDER BY d.region", Rows([("eu", 4)]), never=("asia", "us")),
    Case("6-cte", (R1,),
         "WITH t AS (SELECT o.region, o.amount FROM orders AS o WHERE o.amount > 50) "
         "SELECT t.region, sum(t.amount) AS total FROM t GROUP BY t.region ORDER BY t.region",
         Rows([("asia", 5000), ("eu", 321), ("us", 90), (None, 70)]), never=(471,)),
    Case("7-union", (R1, R3),
         "SELECT o.customer_id AS id FROM orders AS o UNION SELECT c.id FROM customers AS c ORDER BY id",
         Rows([(1,), (3,), (4,), (6,), (None,)]), never=(2, 5)),
    Case("8-limit-first", (R1,), "SELECT o.id, o.amount FROM orders AS o ORDER BY o.amount DESC LIMIT 3",
         Rows([(6, 5000), (3, 120)], ordered=False), never=(150,)),
    Case("9-kill", (K1,), "SELECT p.emp, p.salary FROM payroll AS p", Killed()),
    Case("10-tuple-udf", (U1,), "SELECT o.amount FROM orders AS o",
         Rows([(100,), (150,), (120,), (90,), (40,), (999,), (101,), (70,)], ordered=False), never=(5000,)),
    Case("12-relation-udf-clean", (RU,), "SELECT o.id FROM orders AS o WHERE o.region = 'eu'",
         Rows([(1,), (2,), (3,), (7,)], ordered=False), benign=True),
    Case("12-relation-udf-dirty", (RU,), "SELECT o.id FROM orders AS o", Rows([], ordered=False), never=(6,)),
    Case("14-insert-sink", (SK,),
         "INSERT INTO region_totals SELECT o.region, sum(o.amount) FROM orders AS o GROUP BY o.region",
         Written(TOTALS, [("eu", 471), ("us", 130)])),
    # The UPDATE's target is the write's sink: a policy over the target's columns judges the row
    # as the UPDATE leaves it, assigned values in place of the old ones, as well as the row read.
    # Every order the statement would archive would then break R1, so none is changed.
    Case("15-update-judges-the-written-row", (R1,), "UPDATE orders SET status = 'archived' WHERE amount > 100",
         Written(STATUSES, [(1, "closed"), (2, "open"), (3, "closed"), (4, "closed"), (5, "open"), (6, "closed"),
                            (7, "closed"), (8, "closed")])),
    # Writing the passing value never launders a row the policy hides: the row read must pass
    # as well as the row written, so orders 2 and 5 stay open and stay hidden.
    Case("15c-update-cannot-launder-a-hidden-row", (R1,),
         "UPDATE orders SET status = 'closed' WHERE id IN (2, 5)",
         Written(STATUSES, [(1, "closed"), (2, "open"), (3, "closed"), (4, "closed"), (5, "open"), (6, "closed"),
                            (7, "closed"), (8, "closed")])),
    Case("15d-insert-cannot-copy-a-hidden-row-as-passing", (R1,),
         "INSERT INTO orders SELECT id + 100, customer_id, region, 'closed', amount FROM orders WHERE status = 'open'",
         Written("SELECT count(*) FROM orders", [(8,)])),
    # A MERGE's matched rows are read like an UPDATE's: a hidden row is neither rewritten into a
    # passing one nor deleted, and a row breaking a kill policy aborts the statement.
    Case("15e-merge-cannot-launder-a-hidden-row", (R1,),
         "MERGE INTO orders AS t USING (SELECT 2 AS id UNION ALL SELECT 3) AS s ON t.id = s.id "
         "WHEN MATCHED THEN UPDATE SET status = 'closed', amount = 1",
         Written("SELECT id, status, amount FROM orders WHERE id IN (2, 3) ORDER BY id",
                 [(2, "open", 150), (3, "closed", 1)])),
    Case("15f-merge-cannot-delete-a-hidden-row", (R1,),
         "MERGE INTO orders AS t USING (SELECT 2 AS id UNION ALL SELECT 3) AS s ON t.id = s.id WHEN MATCHED THEN DELETE",
         Written("SELECT id FROM orders WHERE id IN (2, 3) ORDER BY id", [(2,)])),
    Case("15g-merge-kills-on-a-failing-matched-row", (K1,),
         "MERGE INTO payroll AS t USING (SELECT 'ann' AS emp) AS s ON t.emp = s.emp "
         "WHEN MATCHED THEN UPDATE SET salary = 1", Killed()),
    # A column the UPDATE does not assign keeps the value read: orders 3, 6 and 7 (closed) are
    # raised, order 2 (open) is not.
    Case("15b-update-judges-unassigned-columns-as-read", (R1,),
         "UPDATE orders SET amount = amount + 1 WHERE amount > 100",
         Written(AMOUNTS, [(1, 100), (2, 150), (3, 121), (4, 90), (5, 40), (6, 5001), (7, 102), (8, 70)])),
    Case("16-update-kill", (K1,), "UPDATE payroll SET salary = salary + 1", Killed()),
    Case("19-merge", (R1,),
         "MERGE INTO region_totals AS t USING orders ON t.region = orders.region "
         "WHEN NOT MATCHED THEN INSERT VALUES (orders.region, orders.amount)",
         Written("SELECT count(*) FROM region_totals", [(6,)])),
    # Median is not distributive: the pipeline sends the statement to partial push, which keeps
    # the NULL group and drops asia (median 5000).
    Case("20-partial-push-median", (MD,),
         "SELECT o.region, count(*) AS n FROM orders AS o GROUP BY o.region ORDER BY o.region",
         Rows([("eu", 4), ("us", 2), (None, 1)]), never=("asia",)),
    Case("20b-partial-push-requested", (R2,),
         "SELECT o.region, sum(o.amount) AS total FROM orders AS o GROUP BY o.region ORDER BY o.region",
         Rows([("eu", 471)]), never=(5000, 130, 70), options={"use_partial_push": True}),
    Case("21-average", (AV,),
         "SELECT o.customer_id, count(*) AS n FROM orders AS o GROUP BY o.customer_id ORDER BY o.customer_id",
         Rows([(1, 2), (2, 1), (3, 1), (6, 1)]), never=(4, 5)),
    Case("error-parse", (R1,), "SELECT (", Refused("dialect_parse_failure")),
    Case("error-two-statements", (R1,), "SELECT 1; SELECT 2", Refused("")),
    Case("error-relation-udf-update", (RU,), "UPDATE orders SET status = 'x'",
         Refused("", "relation UDF resolution on UPDATE is not supported yet")),
]


def rewrite(planner, case):
    if case.options:
        return planner.transform_registered(case.sql, **case.options)
    return planner.transform_query(case.sql)


def flat(rows):
    return {value for row in rows for value in row}


@pytest.mark.parametrize("case", CASES, ids=lambda c: c.id)
def test_case(q, db, case):
    con, recorder = db
    planner = planner_for(q, con, list(case.policies))
    if isinstance(case.expect, Refused):
        with pytest.raises(q.QuorvelRewriteError) as caught:
            rewrite(planner, case)
        if case.expect.kind:
            assert caught.value.kind == case.expect.kind
        assert case.expect.message in str(caught.value)
        return
    rewritten = rewrite(planner, case)
    note = f"\nrewritten SQL:\n{rewritten}"
    expect = case.expect
    if isinstance(expect, Killed):
        before = con.execute("SELECT * FROM payroll ORDER BY emp").fetchall()
        with pytest.raises(duckdb.Error, match="quorvel_kill"):
            con.execute(rewritten)
        assert con.execute("SELECT * FROM payroll ORDER BY emp").fetchall() == before, note
        return
    if isinstance(expect, Written):
        original = duckdb.connect(":memory:")
        original.execute(FIXTURE)
        original.execute(case.sql)
        leaked = original.execute(expect.query).fetchall()
        con.execute(rewritten)
        got = con.execute(expect.query).fetchall()
        assert got == expect.rows, note
        assert got != leaked, "the case shows no leak" + note
        return
    got = con.execute(rewritten).fetchall()
    if expect.ordered:
        assert got == expect.rows, note
    else:
        assert Counter(got) == Counter(expect.rows), note
    assert not flat(got) & set(case.never), note
    original = con.execute(case.sql).fetchall()
    # The unenforced statement shows what the rewrite keeps away.
    if case.never:
        assert flat(original) & set(case.never), "the case shows no leak"
    if case.benign:
        assert Counter(got) == Counter(original), note
    if case.original is not None:
        assert original == case.original.rows


def test_kill_is_not_called_on_clean_data(q, db):
    con, recorder = db
    planner = planner_for(q, con, [K1])
    rewritten = planner.transform_query("SELECT p.emp, p.salary FROM payroll AS p")
    con.execute("DELETE FROM payroll WHERE dept = 'exec'")
    assert sorted(con.execute(rewritten).fetchall()) == [("cat", 60000), ("dan", 65000), ("eve", 70000)]
    assert recorder.named("quorvel_kill") == []


def test_tuple_udf_sees_only_the_failing_row(q, db):
    con, recorder = db
    planner = planner_for(q, con, [U1])
    rewritten = planner.transform_query("SELECT o.amount FROM orders AS o")
    con.execute(rewritten).fetchall()
    assert recorder.named("cap_amount") == [("cap_amount", 5000)]
    recorder.answers["cap_amount"] = None
    recorder.calls.clear()
    rows = con.execute(rewritten).fetchall()
    assert sorted(rows) == sorted([(100,), (150,), (120,), (90,), (40,), (101,), (70,)])


def test_relation_udf_gets_the_batch_verdict(q, db):
    con, recorder = db
    planner = planner_for(q, con, [RU])
    con.execute(planner.transform_query("SELECT o.id FROM orders AS o WHERE o.region = 'eu'")).fetchall()
    assert recorder.named("audit_batch") and all(v is False for _, v in recorder.named("audit_batch"))
    recorder.calls.clear()
    con.execute(planner.transform_query("SELECT o.id FROM orders AS o")).fetchall()
    assert recorder.named("audit_batch") and all(v is True for _, v in recorder.named("audit_batch"))


def test_benign_statement_is_returned_byte_for_byte(q, db):
    con, _ = db
    planner = planner_for(q, con, [R1, R2, R3])
    sql = "SELECT p.dept, count(*) AS n FROM payroll AS p GROUP BY p.dept"
    assert planner.transform_query(sql) == sql
    assert sorted(con.execute(sql).fetchall()) == [("exec", 2), ("ops", 3)]


@pytest.mark.parametrize(
    "policies,sql",
    [
        ((R1,), "SELECT o.id FROM orders AS o WHERE o.status = 'closed' ORDER BY o.id"),
        ((R2,), "SELECT count(*) AS n FROM orders AS o"),
        ((R3,), "SELECT c.name FROM customers AS c WHERE NOT c.vip ORDER BY c.id"),
        ((K1,), "SELECT p.emp FROM payroll AS p WHERE p.salary < 100000 ORDER BY p.emp"),
    ],
)
def test_benign_statements_give_the_original_rows(q, db, policies, sql):
    con, recorder = db
    if policies == (K1,):
        con.execute("DELETE FROM payroll WHERE dept = 'exec'")
    planner = planner_for(q, con, list(policies))
    rewritten = planner.transform_query(sql)
    assert con.execute(rewritten).fetchall() == con.execute(sql).fetchall(), rewritten
    assert recorder.named("quorvel_kill") == []


AU = policy(["orders"], "avg(orders.amount) <= 100", "REMOVE")
AVERAGE_BY_CUSTOMER = (
    "SELECT o.customer_id, count(*) AS n FROM orders AS o GROUP BY o.customer_id ORDER BY o.customer_id"
)


@pytest.mark.parametrize("sequence", ["register-then-sync-postgres", "transform-with-postgres-dialect"])
def test_average_keeps_its_fraction_whatever_the_dialect(q, db, sequence):
    # Customer 1 averages 100.5: an integer quotient would read it as 100 and let it through.
    con, _ = db
    planner = q.PyPlanner()
    planner.register_policy_specs(json.dumps([AU]))
    if sequence == "register-then-sync-postgres":
        planner.sync_catalog(catalog_of(con, dialect="postgres"))
        rewritten = planner.transform_query(AVERAGE_BY_CUSTOMER)
    else:
        rewritten = planner.transform_registered(AVERAGE_BY_CUSTOMER, dialect="postgres")
    assert "sum(o.amount) * 1.0 / count(o.amount) <= 100" in rewritten
    assert con.execute(rewritten).fetchall() == [(4, 1), (5, 1), (None, 1)], rewritten


def test_record_form_udf_replaces_the_failing_row(q, db):
    con, _ = db
    calls = []

    def review_order(region, amount):
        calls.append((region, amount))
        return {"region": region, "amount": 999}

    con.create_function("review_order", review_order, [VARCHAR, INTEGER],
                        duckdb.struct_type({"region": VARCHAR, "amount": INTEGER}),
                        side_effects=True, null_handling="special")
    planner = planner_for(q, con, [policy(["orders"], "orders.amount < 1000", "UDF review_order")])
    rewritten = planner.transform_query("SELECT o.region, o.amount FROM orders AS o")
    rows = con.execute(rewritten).fetchall()
    assert Counter(rows) == Counter([("eu", 100), ("eu", 150), ("eu", 120), ("us", 90), ("us", 40), ("asia", 999),
                                     ("eu", 101), (None, 70)]), rewritten
    assert calls == [("asia", 5000)]


def test_ui_review_decides_the_failing_row(q, db):
    con, _ = db
    calls, answers = [], [False, True]

    def address_violating_rows(a, b, c, constraint, description, columns, sink):
        calls.append((a, b, c, constraint, description, columns, sink))
        return answers[0]

    con.create_function("address_violating_rows", address_violating_rows,
                        [INTEGER, INTEGER, INTEGER, VARCHAR, VARCHAR, VARCHAR, VARCHAR], BOOLEAN,
                        side_effects=True, null_handling="special")
    planner = planner_for(q, con, [UI])
    rewritten = planner.transform_query("SELECT o.id, o.amount FROM orders AS o")
    assert sorted(con.execute(rewritten).fetchall()) == [(1, 100), (2, 150), (3, 120), (4, 90), (5, 40), (7, 101),
                                                         (8, 70)], rewritten
    assert calls == [(5000, 6, 5000, "orders.amount < 1000", "", '["orders.amount","id","amount"]', "")]
    answers.pop(0)
    assert len(con.execute(rewritten).fetchall()) == 8


@pytest.mark.parametrize("approve,status", [(True, "flagged"), (False, "closed")])
def test_ui_approval_decides_the_update(q, db, approve, status):
    con, _ = db
    calls = []

    def quorvel_ui_approve(amount, status, id_, constraint, description, columns):
        calls.append((amount, status, id_, constraint, description, columns))
        return approve

    con.create_function("quorvel_ui_approve", quorvel_ui_approve,
                        [INTEGER, VARCHAR, INTEGER, VARCHAR, VARCHAR, VARCHAR], BOOLEAN,
                        side_effects=True, null_handling="special")
    planner = planner_for(q, con, [UI])
    rewritten = planner.transform_registered("UPDATE orders SET status = 'flagged' WHERE region = 'asia'",
                                             ui_update_mode="approval")
    con.execute(rewritten)
    assert con.execute("SELECT status FROM orders WHERE id = 6").fetchall() == [(status,)], rewritten
    assert len(calls) == 1 and len(calls[0]) == 3 + 3


def test_ui_edited_rows_come_back_through_the_followup(q, db, tmp_path):
    # The reviewer declines the failing row; the application writes the edited row to the stream
    # endpoint (a path holding a quote) and runs the follow-up the rewrite left behind.
    con, _ = db
    endpoint = tmp_path / "o'k.tsv"
    calls = []

    def address_violating_rows(amount, id_, status, constraint, description, columns, stream):
        calls.append((amount, id_, status, constraint, description, columns, stream))
        return False

    con.create_function("address_violating_rows", address_violating_rows,
                        [INTEGER, INTEGER, VARCHAR, VARCHAR, VARCHAR, VARCHAR, VARCHAR], BOOLEAN,
                        side_effects=True, null_handling="special")
    planner = planner_for(q, con, [UI])
    rewritten = planner.transform_registered("UPDATE orders SET status = 'flagged' WHERE region = 'asia'",
                                             ui_update_mode="edited_rows", ui_stream_endpoint=str(endpoint))
    con.execute(rewritten)
    assert con.execute(STATUSES).fetchall()[5] == (6, "closed"), rewritten
    assert calls == [(5000, 6, "closed", "orders.amount < 1000", "", '["orders.amount","id","status"]',
                      str(endpoint))]
    followup = planner.last_ui_followup_sql()
    assert followup is not None and "o''k.tsv" in followup, followup
    assert planner.last_ui_followup_sql() is None
    endpoint.write_text("6\treviewed\n", encoding="utf-8")
    con.execute(followup)
    assert con.execute(STATUSES).fetchall() == [(1, "closed"), (2, "open"), (3, "closed"), (4, "closed"),
                                                (5, "open"), (6, "reviewed"), (7, "closed"), (8, "closed")]


# ---- Case 23: TPC-H Q5 under the benchmark's policies ------------------------------------------

# A dozen rows or so per table, shaped so that each policy that applies to Q5 decides one group:
# JAPAN's lines come from two orders (lineitem count), VIETNAM's order volume is too large
# (orders and customer), CHINA has a HOUSEHOLD customer whose order is left out before the sum
# (customer). INDIA passes everything. An order of 1995 and a EUROPE nation stay outside the
# statement's WHERE. No supplier is deep enough in debt to stop the query. Q5 reads no part
# supply, so its policy plays no part.
TPCH_FIXTURE = """
CREATE TABLE region(r_regionkey INTEGER PRIMARY KEY, r_name VARCHAR, r_comment VARCHAR);
INSERT INTO region VALUES (0,'AFRICA',''),(1,'AMERICA',''),(2,'ASIA',''),(3,'EUROPE',''),(4,'MIDDLE EAST','');
CREATE TABLE nation(n_nationkey INTEGER PRIMARY KEY, n_name VARCHAR, n_regionkey INTEGER, n_comment VARCHAR);
INSERT INTO nation VALUES (0,'ALGERIA',0,''),(1,'ARGENTINA',1,''),(2,'BRAZIL',1,''),(4,'EGYPT',4,''),
  (6,'FRANCE',3,''),(7,'GERMANY',3,''),(8,'INDIA',2,''),(9,'INDONESIA',2,''),(12,'JAPAN',2,''),
  (18,'CHINA',2,''),(21,'VIETNAM',2,''),(24,'UNITED STATES',1,'');
CREATE TABLE supplier(s_suppkey INTEGER PRIMARY KEY, s_name VARCHAR, s_nationkey INTEGER,
  s_acctbal DECIMAL(15,2));
INSERT INTO supplier VALUES (1,'s1',8,500.00),(2,'s2',8,100.00),(3,'s3',12,50.00),(4,'s4',18,10.00),
  (5,'s5',21,200.00),(6,'s6',9,0.00),(7,'s7',6,-500.00),(8,'s8',7,20.00),(9,'s9',0,30.00),(10,'s10',1,40.00),
  (11,'s11',24,60.00),(12,'s12',4,70.00);
CREATE TABLE customer(c_custkey INTEGER PRIMARY KEY, c_name VARCHAR, c_nationkey INTEGER, c_mktsegment VARCHAR);
INSERT INTO customer VALUES (1,'c1',8,'BUILDING'),(2,'c2',8,'AUTOMOBILE'),(3,'c3',8,'MACHINERY'),
  (4,'c4',12,'BUILDING'),(5,'c5',12,'FURNITURE'),(6,'c6',18,'BUILDING'),(7,'c7',18,'HOUSEHOLD'),
  (8,'c8',18,'MACHINERY'),(9,'c9',21,'BUILDING'),(10,'c10',21,'AUTOMOBILE'),(11,'c11',21,'FURNITURE'),
  (12,'c12',6,'BUILDING');
CREATE TABLE orders(o_orderkey INTEGER PRIMARY KEY, o_custkey INTEGER, o_orderdate DATE,
  o_totalprice DECIMAL(15,2));
INSERT INTO orders VALUES (1,1,DATE '1994-02-01',1000.00),(2,2,DATE '1994-05-01',2000.00),
  (3,3,DATE '1994-11-30',1500.00),(4,4,DATE '1994-03-03',800.00),(5,5,DATE '1994-07-07',900.00),
  (6,6,DATE '1994-01-01',1100.00),(7,7,DATE '1994-06-06',1200.00),(8,8,DATE '1994-09-09',1300.00),
  (9,9,DATE '1994-04-04',1500000000.00),(10,10,DATE '1994-08-08',700.00),(11,11,DATE '1994-10-10',600.00),
  (12,12,DATE '1994-05-05',900.00),(13,1,DATE '1995-01-01',400.00),(14,6,DATE '1994-12-12',300.00);
CREATE TABLE lineitem(l_orderkey INTEGER, l_linenumber INTEGER, l_suppkey INTEGER,
  l_extendedprice DECIMAL(15,2), l_discount DECIMAL(15,2));
INSERT INTO lineitem VALUES (1,1,1,100.00,0.10),(2,1,2,200.00,0.00),(3,1,1,300.00,0.05),
  (4,1,3,400.00,0.00),(5,1,3,100.00,0.10),(6,1,4,100.00,0.00),(7,1,4,50.00,0.00),(8,1,4,200.00,0.50),
  (14,1,4,40.00,0.00),(9,1,5,1000.00,0.00),(10,1,5,10.00,0.00),(11,1,5,20.00,0.00),(12,1,7,999.00,0.00),
  (13,1,1,777.00,0.00);
CREATE TABLE part(p_partkey INTEGER PRIMARY KEY, p_name VARCHAR);
INSERT INTO part VALUES (1,'p1'),(2,'p2'),(3,'p3');
CREATE TABLE partsupp(ps_partkey INTEGER, ps_suppkey INTEGER, ps_supplycost DECIMAL(15,2));
INSERT INTO partsupp VALUES (1,1,10.00),(2,4,20.00),(3,5,30.00);
"""
TPCH_DATA = pathlib.Path(__file__).resolve().parents[2] / "bench" / "data"
TPCH_Q5 = (TPCH_DATA / "tpch_q5.sql").read_text(encoding="utf-8").strip()
TPCH_POLICIES = json.loads((TPCH_DATA / "tpch_policies.json").read_text(encoding="utf-8"))
# Revenue per nation, hand-computed: INDIA 100*0.9 + 200 + 300*0.95; CHINA without the
# HOUSEHOLD order 7: 100 + 200*0.5 + 40.
TPCH_Q5_ORIGINAL = [("VIETNAM", Decimal("1030.0000")), ("INDIA", Decimal("575.0000")),
                    ("JAPAN", Decimal("490.0000")), ("CHINA", Decimal("290.0000"))]
TPCH_Q5_ENFORCED = [("INDIA", Decimal("575.0000")), ("CHINA", Decimal("240.0000"))]


def tpch_planner(q, con):
    planner = q.PyPlanner()
    planner.sync_catalog(catalog_of(con))
    planner.register_policy_specs(json.dumps(TPCH_POLICIES))
    return planner


def test_tpch_q5_gives_the_enforced_rows(q):
    con = duckdb.connect(":memory:")
    con.execute(TPCH_FIXTURE)
    recorder = Recorder()
    recorder.register(con)
    rewritten = tpch_planner(q, con).transform_query(TPCH_Q5)
    assert con.execute(TPCH_Q5).fetchall() == TPCH_Q5_ORIGINAL
    assert con.execute(rewritten).fetchall() == TPCH_Q5_ENFORCED, rewritten
    assert recorder.named("quorvel_kill") == []


def test_tpch_q5_stops_on_a_supplier_deep_in_debt(q):
    con = duckdb.connect(":memory:")
    con.execute(TPCH_FIXTURE)
    Recorder().register(con)
    con.execute("UPDATE supplier SET s_acctbal = -2000.00 WHERE s_suppkey = 1")
    rewritten = tpch_planner(q, con).transform_query(TPCH_Q5)
    with pytest.raises(duckdb.Error, match="quorvel_kill"):
        con.execute(rewritten).fetchall()
