"""How fast DuckDB runs partial push's SQL against full push's, on TPC-H-like data. Outside the
test gate: run it by hand after `make build`.

    .venv/bin/python bench/partial_push_duckdb.py [--scale 1] [--threads 8]

The fixture is generated with SQL from hash() of row numbers, so it is the same on every run; at
scale 1 lineitem has 6.0M rows, orders 1.5M, customer 150k, part 200k, supplier 10k, nation 25
and region 5. Each statement is paired with a count(DISTINCT), median, string_agg and array_agg
policy on lineitem. Both texts come from build/bin/sql-rewrite: the pipeline with
--partial-push, and full push (the pipeline for the distributive policy, --engine full for the
others). Each runs seven times after one warm-up; the medians are compared. Target: geometric
mean of partial/full at most 1.5 and no pair above 2.0; exit 1 when missed, or when the two
texts return different rows.

The judged time is DuckDB running the statement to its materialized result. Turning that result
into Python tuples is shown beside it ("with fetch") but not judged: its cost depends on the
result layout DuckDB picks, not on the SQL's work. When a plan cannot keep insertion order
(array_agg(DISTINCT ...) under a CROSS JOIN does this), DuckDB collects the result unordered and
fetchall() of the same 423,750 scan rows takes about three times as long; the unrewritten scan
shows the same under SET preserve_insertion_order = false.
"""

import argparse
import math
import pathlib
import statistics
import subprocess
import sys
import time

import duckdb

REPO = pathlib.Path(__file__).resolve().parents[1]
TOOL = REPO / "build" / "bin" / "sql-rewrite"


def fixture(scale):
    n = lambda rows: max(1, int(rows * scale))  # noqa: E731
    li, orders, cust, part, supp = n(6_000_000), n(1_500_000), n(150_000), n(200_000), n(10_000)
    return f"""
CREATE MACRO h(i, s) AS CAST(hash(i, s) % 1000000007 AS BIGINT);
CREATE TABLE region AS SELECT i AS r_regionkey, ['AFRICA','AMERICA','ASIA','EUROPE','MIDDLE EAST'][i + 1] AS r_name
  FROM range(5) t(i);
CREATE TABLE nation AS SELECT i AS n_nationkey, 'NATION' || i AS n_name, i % 5 AS n_regionkey FROM range(25) t(i);
CREATE TABLE supplier AS SELECT i AS s_suppkey, h(i, 1) % 25 AS s_nationkey FROM range(1, {supp} + 1) t(i);
CREATE TABLE part AS SELECT i AS p_partkey, 'PART' || (h(i, 2) % 1000) AS p_name FROM range(1, {part} + 1) t(i);
CREATE TABLE customer AS SELECT i AS c_custkey, 'Customer' || i AS c_name, h(i, 3) % 25 AS c_nationkey,
  ['AUTOMOBILE','BUILDING','FURNITURE','HOUSEHOLD','MACHINERY'][h(i, 4) % 5 + 1] AS c_mktsegment,
  (h(i, 5) % 1000000) / 100.0 AS c_acctbal, 'addr' || i AS c_address, 'phone' || i AS c_phone,
  'comment' AS c_comment FROM range(1, {cust} + 1) t(i);
CREATE TABLE orders AS SELECT i AS o_orderkey, h(i, 6) % {cust} + 1 AS o_custkey,
  DATE '1992-01-01' + CAST(h(i, 7) % 2400 AS INTEGER) AS o_orderdate, CAST(h(i, 8) % 2 AS INTEGER) AS o_shippriority
  FROM range(1, {orders} + 1) t(i);
CREATE TABLE lineitem AS SELECT h(i, 9) % {orders} + 1 AS l_orderkey, h(i, 10) % {part} + 1 AS l_partkey,
  h(i, 11) % {supp} + 1 AS l_suppkey, CAST(h(i, 12) % 50 + 1 AS INTEGER) AS l_quantity,
  (h(i, 13) % 100000) / 10.0 AS l_extendedprice, (h(i, 14) % 11) / 100.0 AS l_discount,
  (h(i, 15) % 9) / 100.0 AS l_tax, ['A','N','R'][h(i, 16) % 3 + 1] AS l_returnflag,
  ['F','O'][h(i, 17) % 2 + 1] AS l_linestatus, DATE '1992-01-02' + CAST(h(i, 18) % 2520 AS INTEGER) AS l_shipdate,
  'MODE' || (h(i, 19) % 7) AS l_shipmode FROM range({li}) t(i);
"""


STATEMENTS = {
    "Q1": "SELECT lineitem.l_returnflag, lineitem.l_linestatus, sum(lineitem.l_quantity) AS sum_qty, "
          "sum(lineitem.l_extendedprice) AS sum_base_price, avg(lineitem.l_discount) AS avg_disc, count(*) AS "
          "count_order FROM lineitem WHERE lineitem.l_shipdate <= DATE '1998-09-02' GROUP BY lineitem.l_returnflag, "
          "lineitem.l_linestatus ORDER BY lineitem.l_returnflag, lineitem.l_linestatus",
    "Q3": "SELECT l.l_orderkey, sum(l.l_extendedprice * (1 - l.l_discount)) AS revenue, o.o_orderdate, "
          "o.o_shippriority FROM customer AS c JOIN orders AS o ON c.c_custkey = o.o_custkey JOIN lineitem AS l ON "
          "l.l_orderkey = o.o_orderkey WHERE c.c_mktsegment = 'BUILDING' AND o.o_orderdate < DATE '1995-03-15' AND "
          "l.l_shipdate > DATE '1995-03-15' GROUP BY l.l_orderkey, o.o_orderdate, o.o_shippriority",
    "Q3 LIMIT 10": "SELECT l.l_orderkey, sum(l.l_extendedprice * (1 - l.l_discount)) AS revenue, o.o_orderdate, "
                   "o.o_shippriority FROM customer AS c JOIN orders AS o ON c.c_custkey = o.o_custkey JOIN lineitem "
                   "AS l ON l.l_orderkey = o.o_orderkey WHERE c.c_mktsegment = 'BUILDING' AND o.o_orderdate < DATE "
                   "'1995-03-15' AND l.l_shipdate > DATE '1995-03-15' GROUP BY l.l_orderkey, o.o_orderdate, "
                   "o.o_shippriority ORDER BY revenue DESC, o.o_orderdate LIMIT 10",
    "Q5": "SELECT n.n_name, sum(l.l_extendedprice * (1 - l.l_discount)) AS revenue FROM customer AS c JOIN orders AS o "
          "ON c.c_custkey = o.o_custkey JOIN lineitem AS l ON l.l_orderkey = o.o_orderkey JOIN supplier AS s ON "
          "l.l_suppkey = s.s_suppkey AND c.c_nationkey = s.s_nationkey JOIN nation AS n ON s.s_nationkey = "
          "n.n_nationkey JOIN region AS r ON n.n_regionkey = r.r_regionkey WHERE r.r_name = 'ASIA' AND "
          "o.o_orderdate >= DATE '1994-01-01' AND o.o_orderdate < DATE '1995-01-01' GROUP BY n.n_name "
          "ORDER BY revenue DESC",
    "Q6": "SELECT sum(lineitem.l_extendedprice * lineitem.l_discount) AS revenue FROM lineitem WHERE "
          "lineitem.l_shipdate >= DATE '1994-01-01' AND lineitem.l_shipdate < DATE '1995-01-01' AND "
          "lineitem.l_discount BETWEEN 0.05 AND 0.07 AND lineitem.l_quantity < 24",
    "Q10": "SELECT c.c_custkey, c.c_name, sum(l.l_extendedprice * (1 - l.l_discount)) AS revenue, c.c_acctbal, "
           "n.n_name FROM customer AS c JOIN orders AS o ON c.c_custkey = o.o_custkey JOIN lineitem AS l ON "
           "l.l_orderkey = o.o_orderkey JOIN nation AS n ON c.c_nationkey = n.n_nationkey WHERE o.o_orderdate >= "
           "DATE '1993-10-01' AND o.o_orderdate < DATE '1994-01-01' AND l.l_returnflag = 'R' GROUP BY c.c_custkey, "
           "c.c_name, c.c_acctbal, n.n_name",
    "scan": "SELECT lineitem.l_orderkey, lineitem.l_extendedprice FROM lineitem WHERE lineitem.l_shipdate >= "
            "DATE '1998-06-01'",
}

# name -> (policy, whether full push serves it through the pipeline)
POLICIES = {
    "count_distinct": ("SOURCES lineitem CONSTRAINT count(DISTINCT lineitem.l_suppkey) >= 2 ON FAIL REMOVE", True),
    "median": ("SOURCES lineitem CONSTRAINT median(lineitem.l_quantity) > 1 ON FAIL REMOVE", False),
    "string_agg": ("SOURCES lineitem CONSTRAINT length(string_agg(DISTINCT lineitem.l_shipmode, ',')) < 100 "
                   "ON FAIL REMOVE", False),
    "array_agg": ("SOURCES lineitem CONSTRAINT len(array_agg(DISTINCT lineitem.l_returnflag)) >= 1 ON FAIL REMOVE",
                  False),
}


def rewrite(sql, policy, *flags):
    done = subprocess.run([str(TOOL), "--policy", policy, *flags], input=sql, capture_output=True, text=True,
                          check=False)
    if done.returncode != 0:
        raise SystemExit(f"rewrite failed: {done.stdout}{done.stderr}")
    return done.stdout.strip()


def same_rows(con, left, right):
    """Equal multisets of rows, doubles compared to a relative 1e-9."""
    def key(row):
        return tuple(str(v) if not isinstance(v, float) else "" for v in row)

    a = sorted(con.execute(left).fetchall(), key=key)
    b = sorted(con.execute(right).fetchall(), key=key)
    if len(a) != len(b):
        return False
    for x, y in zip(a, b):
        for u, v in zip(x, y):
            if isinstance(u, float) and isinstance(v, float):
                if not math.isclose(u, v, rel_tol=1e-9):
                    return False
            elif u != v:
                return False
    return True


def timed(con, sql, runs):
    """Median seconds to the materialized result, and median seconds including fetchall()."""
    con.execute(sql).fetchall()
    executed, fetched = [], []
    for _ in range(runs):
        start = time.perf_counter()
        result = con.execute(sql)
        middle = time.perf_counter()
        result.fetchall()
        executed.append(middle - start)
        fetched.append(time.perf_counter() - start)
    return statistics.median(executed), statistics.median(fetched)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--scale", type=float, default=1.0)
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--runs", type=int, default=7)
    args = parser.parse_args()
    con = duckdb.connect()
    con.execute(f"SET threads = {args.threads}")
    con.execute(fixture(args.scale))

    ratios, failed = [], False
    print(f"{'statement':<14}{'policy':<16}{'full ms':>10}{'partial ms':>12}{'ratio':>8}"
          f"{'with fetch':>12}")
    for name, sql in STATEMENTS.items():
        for policy_name, (policy, pipeline_full) in POLICIES.items():
            partial = rewrite(sql, policy, "--partial-push")
            full = rewrite(sql, policy) if pipeline_full else rewrite(sql, policy, "--engine", "full")
            # A scan is judged per row by full push and as a whole by partial push: their rows
            # differ by design. Sums of doubles differ in their last bits between plans.
            if name != "scan" and not same_rows(con, partial, full):
                print(f"{name:<14}{policy_name:<16} rows differ")
                failed = True
                continue
            full_s, full_all = timed(con, full, args.runs)
            partial_s, partial_all = timed(con, partial, args.runs)
            ratio = partial_s / full_s if full_s > 0 else 1.0
            fetch_ratio = f"{partial_all / full_all:>12.2f}" if full_all > 0 else f"{'-':>12}"
            if name == "scan" and pipeline_full:
                # Full push judges each row by the one-row form of a distributive aggregate and
                # may keep none; the two do different work, so the ratio is shown, not judged.
                print(f"{name:<14}{policy_name:<16}{full_s * 1000:>10.1f}{partial_s * 1000:>12.1f}{ratio:>8.2f}"
                      f"{fetch_ratio} (not judged)")
                continue
            ratios.append(ratio)
            failed |= ratio > 2.0
            print(f"{name:<14}{policy_name:<16}{full_s * 1000:>10.1f}{partial_s * 1000:>12.1f}{ratio:>8.2f}"
                  f"{fetch_ratio}")
    geomean = math.exp(sum(math.log(r) for r in ratios) / len(ratios)) if ratios else 1.0
    print(f"geometric mean partial/full: {geomean:.2f} (target <= 1.5, no pair above 2.0)")
    failed |= geomean > 1.5
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
