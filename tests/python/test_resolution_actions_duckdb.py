"""Resolution actions of one SELECT scope run on a real DuckDB.

build/bin/sql-policy-predicate (operation "scope_actions") registers the policies, plans the
actions of the query's SELECT body and applies them (into HAVING when the block aggregates). The
result runs on the fixture: Remove drops the violating rows or groups, Kill aborts, a tuple UDF
replaces or drops failing rows, a review call sees each failing row once and its refusals are
gone, and compliant data returns exactly the rows of the unaltered query.
"""

import json
import subprocess

import pytest

from policy_tool import TOOL, require

require()
import duckdb  # noqa: E402
from duckdb.sqltypes import BOOLEAN, HUGEINT, INTEGER, VARCHAR  # noqa: E402

FIXTURE = """
CREATE TABLE sales (id INTEGER, region VARCHAR, amount INTEGER, user_id INTEGER, status VARCHAR, nation_id INTEGER);
INSERT INTO sales VALUES (1, 'EU', 100, 1, 'closed', 1), (2, 'EU', 200, 2, 'closed', 1),
  (3, 'US', 300, 3, 'open', 2), (4, 'US', NULL, 4, 'closed', 2), (5, 'AP', 50, 5, 'closed', 3);
"""
KILL_TEXT = "quorvel_kill: policy violation"


def quorvel_kill():
    raise RuntimeError(KILL_TEXT)


class Review:
    def __init__(self, verdict):
        self.verdict = verdict
        self.calls = []

    def __call__(self, *args):
        self.calls.append(args)
        return self.verdict


@pytest.fixture
def con():
    con = duckdb.connect()
    con.execute(FIXTURE)
    con.create_function("quorvel_kill", quorvel_kill, [], BOOLEAN, side_effects=True)
    con.create_function("mask_region", lambda r: "masked", [VARCHAR], VARCHAR)
    con.create_function(
        "zero_group",
        lambda region, total: {"region": "X", "total": 0},
        [VARCHAR, HUGEINT],
        duckdb.struct_type({"region": VARCHAR, "total": HUGEINT}),
    )
    return con


def policy(constraint, on_fail="REMOVE"):
    return f"SOURCES sales CONSTRAINT {constraint} ON FAIL {on_fail}"


def enforce(policies, sql):
    proc = subprocess.run(
        [str(TOOL)],
        input=json.dumps({"operation": "scope_actions", "policies": policies, "sql": sql}).encode(),
        capture_output=True,
        timeout=30,
    )
    assert proc.returncode in (0, 1), (proc.returncode, proc.stderr.decode())
    return json.loads(proc.stdout)


def enforced(policies, sql):
    out = enforce(policies, sql)
    assert "sql" in out, out
    return out["sql"]


def rows(con, sql):
    return sorted(con.execute(sql).fetchall(), key=repr)


def assert_kills(con, sql):
    with pytest.raises(duckdb.Error, match=KILL_TEXT):
        con.execute(sql).fetchall()


PLAIN = "SELECT region, amount FROM sales WHERE amount IS NOT NULL"
GROUPED = "SELECT region, sum(amount) AS total FROM sales GROUP BY region"


def test_kill_and_remove_in_either_order(con):
    kill = policy("sales.amount < 1000", "KILL")
    remove = policy("sales.user_id <> 2")
    expected = [("AP", 50), ("EU", 100), ("US", 300)]
    assert rows(con, enforced([kill, remove], PLAIN)) == expected
    assert rows(con, enforced([remove, kill], PLAIN)) == expected


def test_two_kill_policies_share_one_wrapper(con):
    first = policy("sales.amount < 1000", "KILL")
    second = policy("sales.user_id < 5", "KILL")
    assert_kills(con, enforced([first, second], PLAIN))
    compliant = PLAIN + " AND user_id < 5"
    assert rows(con, enforced([first, second], compliant)) == rows(con, compliant)
    assert_kills(con, enforced([first, policy("sales.amount < 250", "KILL")], PLAIN))


def test_review_next_to_kill_lands_inside_the_wrapper(con):
    review = Review(False)
    con.create_function(
        "address_violating_rows",
        lambda a, b, c, d, e, f, g: review(a, b, c, d, e, f, g),
        [INTEGER, VARCHAR, INTEGER, VARCHAR, VARCHAR, VARCHAR, VARCHAR],
        BOOLEAN,
        null_handling="special",
        side_effects=True,
    )
    sql = enforced([policy("sales.amount < 1000", "KILL"), policy("sales.amount < 250", "UI")], PLAIN)
    assert rows(con, sql) == [("AP", 50), ("EU", 100), ("EU", 200)]
    assert [call[0] for call in review.calls] == [300]


@pytest.mark.parametrize(
    "policies,message",
    [
        (
            [policy("sales.amount < 1000", "KILL"), policy("sales.amount < 250", "UDF mask_region")],
            "multiple tuple UDF resolutions in one SELECT scope are not supported yet",
        ),
        (
            [policy("sales.amount < 1000", "KILL"), policy("sales.amount < 250", "RELATION UDF audit_batch")],
            "relation UDF resolution cannot be combined with KILL or tuple UDF resolution in one SELECT scope",
        ),
        (
            [policy("sales.amount < 1000", "UI"), policy("sales.amount < 250", "UI")],
            "multiple UI resolution policies in one SELECT scope are not supported yet",
        ),
    ],
)
def test_refused_combinations(policies, message):
    assert enforce(policies, PLAIN)["error"] == "unsupported query form: " + message


# ---- the resolution matrix -------------------------------------------------------------------


def test_remove(con):
    assert rows(con, enforced([policy("sales.amount < 250")], PLAIN)) == [("AP", 50), ("EU", 100), ("EU", 200)]
    assert rows(con, enforced([policy("sum(sales.amount) < 250")], GROUPED)) == [("AP", 50)]
    compliant = PLAIN + " AND amount < 250"
    assert rows(con, enforced([policy("sales.amount < 250")], compliant)) == rows(con, compliant)
    assert rows(con, enforced([policy("sum(sales.amount) < 1000")], GROUPED)) == rows(con, GROUPED)


def test_kill(con):
    assert_kills(con, enforced([policy("sales.amount < 250", "KILL")], PLAIN))
    assert_kills(con, enforced([policy("sum(sales.amount) < 250", "KILL")], GROUPED))
    compliant = PLAIN + " AND amount < 250"
    assert rows(con, enforced([policy("sales.amount < 250", "KILL")], compliant)) == rows(con, compliant)
    assert rows(con, enforced([policy("sum(sales.amount) < 1000", "KILL")], GROUPED)) == rows(con, GROUPED)


def test_tuple_udf(con):
    one_column = "SELECT region FROM sales WHERE amount IS NOT NULL"
    assert rows(con, enforced([policy("sales.amount < 250", "UDF mask_region")], one_column)) == [
        ("AP",),
        ("EU",),
        ("EU",),
        ("masked",),
    ]
    assert rows(con, enforced([policy("sum(sales.amount) < 250", "UDF zero_group")], GROUPED)) == [
        ("AP", 50),
        ("X", 0),
        ("X", 0),
    ]
    assert rows(con, enforced([policy("sum(sales.amount) < 1000", "UDF zero_group")], GROUPED)) == rows(con, GROUPED)


@pytest.mark.parametrize("verdict", [False, True])
def test_review(con, verdict):
    review = Review(verdict)
    con.create_function(
        "address_violating_rows",
        lambda a, b, c, d, e, f, g: review(a, b, c, d, e, f, g),
        [INTEGER, VARCHAR, INTEGER, VARCHAR, VARCHAR, VARCHAR, VARCHAR],
        BOOLEAN,
        null_handling="special",
        side_effects=True,
    )
    sql = enforced([policy("sales.amount < 250", "UI")], "SELECT x.region, x.amount FROM sales AS x")
    expected = rows(con, "SELECT region, amount FROM sales") if verdict else [("AP", 50), ("EU", 100), ("EU", 200)]
    assert rows(con, sql) == expected
    assert sorted((call[0] is None, call[0]) for call in review.calls) == [(False, 300), (True, None)]
    assert all(len(call) == 7 for call in review.calls)


def test_review_is_refused_in_an_aggregating_scope():
    out = enforce([policy("sales.amount < 250", "UI")], GROUPED)
    assert out["error"] == "unsupported query form: UI resolution for aggregate INSERT ... SELECT is not supported yet"


# ---- row-level conjuncts in an aggregating scope ---------------------------------------------


@pytest.mark.parametrize(
    "sql,expected",
    [
        ("SELECT region, sum(amount) FROM sales AS s GROUP BY region", [("AP", 50), ("EU", 300)]),
        ("SELECT region, sum(amount) FROM sales GROUP BY region", [("AP", 50), ("EU", 300)]),
        ("SELECT status, count(*) FROM sales GROUP BY status", [("closed", 4)]),
    ],
)
def test_row_conjuncts_go_to_having_without_a_guard(con, sql, expected):
    enforced_sql = enforced([policy("sales.status = 'closed'")], sql)
    assert rows(con, enforced_sql) == expected
    # A NULL status fails the policy: EU then has a row without verdict and is dropped.
    con.execute("INSERT INTO sales VALUES (6, 'EU', 999, 6, NULL, 1)")
    assert ("EU", 300) not in rows(con, enforced_sql)
    assert ("EU", 1299) not in rows(con, enforced_sql)


def test_self_join_checks_every_occurrence(con):
    # Joined, the row-level policy is pushed into both occurrences: the open row is removed before
    # grouping, on either side.
    sql = "SELECT a.region, count(*) AS n FROM sales AS a JOIN sales AS b ON a.nation_id = b.nation_id GROUP BY a.region"
    enforced_sql = enforced([policy("sales.status = 'closed'")], sql)
    assert "b.status = 'closed'" in enforced_sql and "a.status = 'closed'" in enforced_sql
    assert rows(con, enforced_sql) == [("AP", 1), ("EU", 4), ("US", 1)]
    reference = (
        "SELECT a.region, count(*) FROM (SELECT * FROM sales WHERE status = 'closed') AS a "
        "JOIN (SELECT * FROM sales WHERE status = 'closed') AS b ON a.nation_id = b.nation_id GROUP BY a.region"
    )
    assert rows(con, enforced_sql) == rows(con, reference)


# ---- relation policies on the finished query -------------------------------------------------


def audit_batch(v):
    return True if v is None else not v


def relation(constraint):
    return policy(constraint, "RELATION UDF audit_batch")


def test_relation_keeps_or_removes_the_whole_result(con):
    con.create_function("audit_batch", audit_batch, [BOOLEAN], BOOLEAN, null_handling="special")
    base = "SELECT region, amount FROM sales"
    assert rows(con, enforced([relation("sales.amount < 250")], base)) == []
    compliant = base + " WHERE amount < 250"
    assert rows(con, enforced([relation("sales.amount < 250")], compliant)) == rows(con, compliant)
    grouped = enforced([relation("sum(sales.amount) < 250")], GROUPED)
    assert rows(con, grouped) == []
    assert rows(con, enforced([relation("sum(sales.amount) < 1000")], GROUPED)) == rows(con, GROUPED)


def test_relation_flag_is_computed_over_the_filtered_rows(con):
    con.create_function("audit_batch", audit_batch, [BOOLEAN], BOOLEAN, null_handling="special")
    base = "SELECT region, amount FROM sales ORDER BY amount DESC"
    sql = enforced([policy("sales.amount < 250"), relation("sales.amount < 250")], base)
    assert con.execute(sql).fetchall() == [("EU", 200), ("EU", 100), ("AP", 50)]


def test_relation_policy_on_a_set_operation_branch_is_refused():
    sql = "SELECT region, amount FROM sales WHERE amount IS NOT NULL UNION ALL SELECT region, amount FROM sales WHERE false"
    for operator in ("UNION ALL", "INTERSECT", "EXCEPT"):
        out = enforce([relation("sales.amount < 250")], sql.replace("UNION ALL", operator))
        assert out["error"] == "unsupported query form: relation UDF resolution requires a SELECT query body"


def test_window_calls_do_not_make_the_relation_block_aggregate(con):
    con.create_function("audit_batch", audit_batch, [BOOLEAN], BOOLEAN, null_handling="special")
    sql = "SELECT count(*) OVER () AS n FROM sales"
    got = rows(con, enforced([relation("sales.user_id < 100")], sql))
    assert got == rows(con, sql) == [(5,)] * 5


# ---- the scope plan: pushdowns -------------------------------------------------------------------

NATION = """
CREATE TABLE nation (id INTEGER, name VARCHAR, region_ok BOOLEAN);
INSERT INTO nation VALUES (1, 'FR', true), (2, 'USA', false), (3, 'JP', true);
"""


@pytest.mark.parametrize(
    "sql,expected",
    [
        (
            "SELECT s.id, n.name FROM sales AS s FULL OUTER JOIN nation AS n ON s.nation_id = n.id",
            [(1, "FR"), (2, "FR"), (5, "JP"), (None, "USA")],
        ),
        (
            "SELECT sales.id, nation.name FROM sales FULL OUTER JOIN nation ON sales.nation_id = nation.id",
            [(1, "FR"), (2, "FR"), (5, "JP"), (None, "USA")],
        ),
        ("SELECT n.name FROM nation AS n ANTI JOIN sales AS s ON s.nation_id = n.id", [("USA",)]),
        ("SELECT nation.name FROM nation ANTI JOIN sales ON sales.nation_id = nation.id", [("USA",)]),
    ],
)
def test_outer_and_anti_joins_filter_the_table_under_its_alias(con, sql, expected):
    con.execute(NATION)
    assert rows(con, enforced([policy("sales.amount < 250")], sql)) == sorted(expected, key=repr)


@pytest.mark.parametrize(
    "constraint,one_table,joined",
    [
        ("SUM(sales.amount) < 250", [(3, 50)], [("JP", 50)]),
        ("count(*) >= 2", [(1, 300), (2, 300)], [("FR", 300), ("USA", 300)]),
    ],
)
def test_aggregate_policies_are_checked_per_group_when_joined(con, constraint, one_table, joined):
    con.execute(NATION)
    single = "SELECT nation_id, sum(amount) FROM sales GROUP BY nation_id"
    assert rows(con, enforced([policy(constraint)], single)) == one_table
    both = "SELECT n.name, sum(s.amount) FROM sales AS s JOIN nation AS n ON s.nation_id = n.id GROUP BY n.name"
    assert rows(con, enforced([policy(constraint)], both)) == joined
