"""Resolution wrappers and review SQL run on a real DuckDB.

Each case asks build/bin/sql-policy-predicate for the KILL, tuple-UDF or relation-UDF wrapper of a
query (or a review filter, or an UPDATE's review and follow-up), runs the result on a small
fixture and checks that violating rows never come back, that a kill aborts the statement, and
that compliant data returns exactly the rows of the unaltered query.
"""

import json
import subprocess

import pytest

from policy_tool import TOOL, require

require()
import duckdb  # noqa: E402
from duckdb.sqltypes import BIGINT, BOOLEAN, INTEGER, VARCHAR  # noqa: E402

FIXTURE = """
CREATE TABLE sales (id INTEGER, region VARCHAR, amount INTEGER, user_id INTEGER, status VARCHAR, nation_id INTEGER);
INSERT INTO sales VALUES (1, 'EU', 100, 1, 'closed', 1), (2, 'EU', 200, 2, 'closed', 1),
  (3, 'US', 300, 3, 'open', 2), (4, 'US', NULL, 4, 'closed', 2), (5, 'AP', 50, 5, 'closed', 3);
CREATE TABLE nation (id INTEGER, name VARCHAR, region_ok BOOLEAN);
INSERT INTO nation VALUES (1, 'FR', true), (2, 'USA', false), (3, 'JP', true);
CREATE TABLE q (x INTEGER, y INTEGER);
INSERT INTO q VALUES (1, 99);
CREATE TABLE a (id INTEGER, v INTEGER);
INSERT INTO a VALUES (1, 10);
CREATE TABLE b (id INTEGER, a_id INTEGER);
INSERT INTO b VALUES (7, 1);
"""

KILL_TEXT = "quorvel_kill: policy violation"


def quorvel_kill():
    raise RuntimeError(KILL_TEXT)


def audit_batch(v):
    # Keep only a clean result: no row violates (NULL: no row at all).
    return True if v is None else not v


@pytest.fixture
def con():
    con = duckdb.connect()
    con.execute(FIXTURE)
    con.create_function("quorvel_kill", quorvel_kill, [], BOOLEAN, side_effects=True)
    con.create_function("audit_batch", audit_batch, [BOOLEAN], BOOLEAN, null_handling="special")
    con.create_function("audit_keep", lambda v: True, [BOOLEAN], BOOLEAN, null_handling="special")
    con.create_function("mask_region", lambda r: "masked", [VARCHAR], VARCHAR)
    con.create_function("drop_region", lambda r: None, [VARCHAR], VARCHAR, null_handling="special")
    con.create_function("same_region", lambda r: r, [VARCHAR], VARCHAR)
    con.create_function("same_int", lambda r: r, [INTEGER], INTEGER)
    con.create_function(
        "zero_row",
        lambda region, amount: {"region": "X", "amount": 0},
        [VARCHAR, INTEGER],
        duckdb.struct_type({"region": VARCHAR, "amount": INTEGER}),
    )
    return con


def tool(request):
    proc = subprocess.run([str(TOOL)], input=json.dumps(request).encode(), capture_output=True, timeout=30)
    assert proc.returncode in (0, 1), (proc.returncode, proc.stderr.decode())
    return json.loads(proc.stdout)


def wrapped(request):
    out = tool(request)
    assert "sql" in out, out
    return out["sql"]


def kill_sql(sql, predicate):
    return wrapped({"operation": "tuple", "sql": sql, "predicate": predicate, "function": "quorvel_kill"})


def udf_sql(sql, predicate, function):
    return wrapped({"operation": "tuple", "sql": sql, "predicate": predicate, "function": function})


def relation_sql(sql, predicate, function="audit_batch"):
    return wrapped({"operation": "relation", "sql": sql, "predicates": [predicate], "function": function})


def rows(con, sql):
    return sorted(con.execute(sql).fetchall(), key=repr)


def ordered(con, sql):
    return con.execute(sql).fetchall()


def assert_kills(con, sql):
    with pytest.raises(duckdb.Error, match=KILL_TEXT):
        con.execute(sql).fetchall()


# ---- KILL form -------------------------------------------------------------------------------


def test_kill_aborts_on_a_violating_row_and_returns_compliant_rows_unchanged(con):
    base = "SELECT region, amount FROM sales WHERE amount IS NOT NULL"
    assert_kills(con, kill_sql(base, "sales.amount < 250"))
    compliant = base + " AND amount < 250"
    assert rows(con, kill_sql(compliant, "sales.amount < 250")) == rows(con, compliant)


def test_kill_treats_a_null_predicate_as_failing(con):
    assert_kills(con, kill_sql("SELECT region, amount FROM sales", "sales.amount > 0"))
    compliant = "SELECT region, amount FROM sales WHERE id <> 4"
    assert rows(con, kill_sql(compliant, "sales.amount > 0")) == rows(con, compliant)
    assert len(rows(con, compliant)) == 4


def test_kill_in_a_group_by_scope(con):
    base = "SELECT region, sum(amount) AS total FROM sales GROUP BY region"
    assert_kills(con, kill_sql(base, "count(*) < 2"))
    assert rows(con, kill_sql(base, "count(*) < 5")) == rows(con, base)


# ---- tuple UDF form --------------------------------------------------------------------------


def test_udf_single_column_replaces_or_drops_failing_rows(con):
    base = "SELECT region FROM sales"
    # US 300 fails and is replaced; US NULL has no verdict and is dropped.
    assert rows(con, udf_sql(base, "sales.amount < 250", "mask_region")) == [("AP",), ("EU",), ("EU",), ("masked",)]
    assert rows(con, udf_sql(base, "sales.amount < 250", "drop_region")) == [("AP",), ("EU",), ("EU",)]
    compliant = "SELECT region FROM sales WHERE amount < 250"
    assert rows(con, udf_sql(compliant, "sales.amount < 250", "mask_region")) == rows(con, compliant)


def test_udf_record_form(con):
    base = "SELECT region, amount FROM sales"
    assert rows(con, udf_sql(base, "sales.amount < 250", "zero_row")) == [
        ("AP", 50),
        ("EU", 100),
        ("EU", 200),
        ("X", 0),
    ]
    compliant = base + " WHERE amount < 250"
    assert rows(con, udf_sql(compliant, "sales.amount < 250", "zero_row")) == rows(con, compliant)


def test_udf_in_a_group_by_scope(con):
    base = "SELECT region, count(*) AS n FROM sales GROUP BY region"
    con.create_function(
        "zero_group",
        lambda region, n: {"region": "X", "n": 0},
        [VARCHAR, BIGINT],
        duckdb.struct_type({"region": VARCHAR, "n": BIGINT}),
    )
    assert rows(con, udf_sql(base, "count(*) < 2", "zero_group")) == [("AP", 1), ("X", 0), ("X", 0)]
    assert rows(con, udf_sql(base, "count(*) < 3", "zero_group")) == rows(con, base)
    assert rows(con, udf_sql("SELECT region FROM sales GROUP BY region", "count(*) < 2", "mask_region")) == [
        ("AP",),
        ("masked",),
        ("masked",),
    ]


# ---- relation form ---------------------------------------------------------------------------


def test_relation_keeps_or_removes_the_whole_result(con):
    base = "SELECT region, amount FROM sales"
    assert rows(con, relation_sql(base, "sales.amount < 250")) == []
    compliant = base + " WHERE amount < 250"
    assert rows(con, relation_sql(compliant, "sales.amount < 250")) == rows(con, compliant)
    # A row whose predicate is NULL counts as violating.
    assert rows(con, relation_sql(base + " WHERE id <> 3", "sales.amount > 0")) == []
    assert rows(con, relation_sql(base + " WHERE id <> 4", "sales.amount > 0")) == rows(con, base + " WHERE id <> 4")


def test_relation_in_a_group_by_scope(con):
    base = "SELECT region, sum(amount) AS total FROM sales GROUP BY region"
    assert rows(con, relation_sql(base, "count(*) < 2")) == []
    assert rows(con, relation_sql(base, "count(*) < 3")) == rows(con, base)


def test_relation_keeps_the_query_clauses(con):
    shadow = "WITH sales AS (SELECT * FROM sales WHERE region = 'EU') SELECT region, amount FROM sales"
    assert rows(con, relation_sql(shadow, "sales.amount < 1000", "audit_keep")) == [("EU", 100), ("EU", 200)]
    joined = (
        "WITH eu AS (SELECT id FROM sales WHERE region = 'EU') "
        "SELECT s.region, s.amount FROM sales AS s JOIN eu ON s.id = eu.id ORDER BY s.amount DESC"
    )
    assert ordered(con, relation_sql(joined, "s.amount < 1000", "audit_keep")) == [("EU", 200), ("EU", 100)]
    hidden = "SELECT region FROM sales WHERE amount IS NOT NULL ORDER BY amount DESC, id LIMIT 3"
    assert ordered(con, relation_sql(hidden, "sales.amount < 1000", "audit_keep")) == ordered(con, hidden)
    by_position = "SELECT region, amount FROM sales WHERE amount IS NOT NULL ORDER BY 2 DESC OFFSET 1"
    assert ordered(con, relation_sql(by_position, "sales.amount < 1000")) == ordered(con, by_position)


# ---- names in generated SQL ------------------------------------------------------------------


@pytest.mark.parametrize(
    "sql",
    [
        'SELECT x, y AS """x""" FROM q',
        'SELECT x, y AS "a.b" FROM q',
        'SELECT x AS "my amount", y AS "Amount" FROM q',
        'SELECT y AS "a.b" FROM q',
        'SELECT y AS """x""" FROM q',
    ],
)
def test_quoted_output_names_keep_their_columns(con, sql):
    expected = rows(con, sql)
    names = [column[0] for column in con.execute(sql).description]
    assert rows(con, kill_sql(sql, "q.x > 0")) == expected
    assert rows(con, relation_sql(sql, "q.x > 0")) == expected
    if len(names) == 1:
        function = "same_int"
    else:
        # A record named like the output columns, holding the row unchanged.
        function = "echo_row"
        con.create_function(
            function,
            lambda first, second: dict(zip(names, (first, second))),
            [INTEGER, INTEGER],
            duckdb.struct_type({name: INTEGER for name in names}),
        )
    # Every row fails, so each goes through the function, which returns it unchanged.
    assert rows(con, udf_sql(sql, "q.x < 0", function)) == expected
    assert rows(con, udf_sql(sql, "q.x > 0", function)) == expected


def test_two_column_udf_form_with_quoted_names(con):
    con.create_function(
        "pair_back",
        lambda x, y: {'"x"': y, "x": x},
        [INTEGER, INTEGER],
        duckdb.struct_type({"x": INTEGER, '"x"': INTEGER}),
    )
    sql = 'SELECT x, y AS """x""" FROM q'
    assert rows(con, udf_sql(sql, "q.x < 0", "pair_back")) == [(1, 99)]


def test_a_crafted_alias_still_kills(con):
    sql = 'SELECT region AS "region FROM t1) AS k --" FROM sales'
    assert_kills(con, kill_sql(sql, "sales.amount < 250"))


def test_a_crafted_function_name_is_one_quoted_name(con):
    con.execute("CREATE TABLE t (i INTEGER)")
    sql = udf_sql("SELECT region FROM sales", "sales.amount < 250", "f(); DROP TABLE t; --")
    assert '"f(); DROP TABLE t; --"(t1.region)' in sql
    with pytest.raises(duckdb.Error):
        con.execute(sql).fetchall()
    assert con.execute("SELECT count(*) FROM t").fetchone() == (0,)


# ---- refusals: projections the wrappers cannot carry -----------------------------------------


@pytest.mark.parametrize(
    "sql,message",
    [
        ("SELECT region, amount, true AS __quorvel_policy_pass FROM sales", "requires unique output column names"),
        ('SELECT region, amount, true AS "__QUORVEL_POLICY_PASS" FROM sales', "requires unique output column names"),
        ("SELECT *, amount FROM sales WHERE id = 1", "does not support wildcard items"),
        (
            "SELECT *, region FROM sales CROSS JOIN (SELECT true AS __quorvel_policy_pass) AS x",
            "does not support wildcard items",
        ),
        ("SELECT a.id, b.id FROM a JOIN b ON a.id = b.a_id", "requires unique output column names"),
        ("SELECT * FROM sales", "requires a non-empty SELECT projection"),
    ],
)
def test_tuple_wrappers_refuse_what_they_cannot_carry(con, sql, message):
    for function in ("quorvel_kill", "mask_region"):
        out = tool({"operation": "tuple", "sql": sql, "predicate": "sales.amount < 250", "function": function})
        assert "tuple UDF resolution " + message in out["error"], out
    # The unaltered bypass queries show what a wrapper would have lost.
    con.execute(sql).fetchall()


@pytest.mark.parametrize(
    "sql,message",
    [
        ("SELECT region, false AS __quorvel_relation_violation FROM sales", "requires unique output column names"),
        (
            "SELECT *, region FROM sales CROSS JOIN (SELECT true AS __quorvel_policy_pass) AS x",
            "does not support wildcard items",
        ),
        ("SELECT a.id, b.id FROM a JOIN b ON a.id = b.a_id", "requires unique output column names"),
    ],
)
def test_relation_wrapper_refuses_what_it_cannot_carry(sql, message):
    out = tool({"operation": "relation", "sql": sql, "predicates": ["sales.amount < 250"], "function": "audit_batch"})
    assert "relation UDF resolution " + message in out["error"], out


# ---- generated aliases and DISTINCT ----------------------------------------------------------


def test_colliding_generated_aliases_keep_their_columns(con):
    sql = (
        "SELECT region, sum(CASE WHEN status = 'closed' AND region = 'EU' THEN amount END), "
        "sum(CASE WHEN status = 'closed' AND region = 'EU' THEN 1 END) FROM sales GROUP BY region"
    )
    expected = rows(con, sql)
    assert ("EU", 300, 2) in expected
    assert rows(con, kill_sql(sql, "count(*) >= 1")) == expected
    assert rows(con, relation_sql(sql, "count(*) >= 1")) == expected
    meets_user_alias = "SELECT count(*), max(id) AS \"count_*\" FROM sales"
    assert rows(con, kill_sql(meets_user_alias, "count(*) >= 1")) == rows(con, meets_user_alias)
    count = "SELECT count(*) FROM sales"
    assert rows(con, kill_sql(count, "count(*) >= 1")) == [(5,)]
    assert rows(con, relation_sql(count, "count(*) >= 1")) == [(5,)]


def test_distinct_applies_to_the_wrapped_result(con):
    sql = "SELECT DISTINCT region FROM sales"
    assert rows(con, udf_sql(sql, "sales.amount < 150", "same_region")) == [("AP",), ("EU",), ("US",)]
    assert rows(con, relation_sql(sql, "sales.amount < 150", "audit_keep")) == [("AP",), ("EU",), ("US",)]


# ---- ORDER BY after a tuple wrapper ----------------------------------------------------------


@pytest.mark.parametrize(
    "sql,predicate",
    [
        ("SELECT s.region, s.amount FROM sales AS s WHERE s.amount IS NOT NULL ORDER BY s.amount DESC", "s.amount < 1000"),
        ("SELECT region, count(*) AS n FROM sales GROUP BY region ORDER BY count(*) DESC, region", "count(*) >= 1"),
        ("SELECT region, amount FROM sales WHERE amount IS NOT NULL ORDER BY amount * 2", "sales.amount < 1000"),
        ("SELECT region, amount FROM sales WHERE amount IS NOT NULL ORDER BY 2", "sales.amount < 1000"),
    ],
)
def test_order_by_keeps_the_original_order(con, sql, predicate):
    assert ordered(con, kill_sql(sql, predicate)) == ordered(con, sql)


def test_order_by_a_column_the_wrapper_drops_is_refused():
    out = tool(
        {
            "operation": "tuple",
            "sql": "SELECT region FROM sales ORDER BY id",
            "predicate": "sales.amount < 1000",
            "function": "quorvel_kill",
        }
    )
    assert out["error"] == (
        "unsupported query form: ORDER BY id cannot be kept with a KILL or UDF policy; order by an output column"
    )
