"""Hostile names in the SQL the rewriter writes, run on embedded DuckDB through PyPlanner.

Every name that reaches a rewritten statement (output aliases, table aliases, the names the
wrappers derive from them, catalog column names, UDF names from policies, dimension table
names, the UPDATE target and the stream endpoint of the edited-rows follow-up) is given a text
that would change the statement if it were pasted into SQL. Each rewritten statement must then
either run with the meaning the user wrote (the same rows as a twin statement with plain names,
the hostile name still the column's name) or be refused; in every case the canary table, which
a successful injection would drop, still exists, and the vault's token, which one would read,
is never returned.

The suite fails (never skips) when duckdb or numpy is missing: `make venv` installs them.
"""

import json

import pytest
from end_to_end_support import planner_for

try:
    import duckdb
    import numpy  # noqa: F401  (DuckDB's Python functions need it)
    from duckdb.sqltypes import BOOLEAN, INTEGER, VARCHAR
except ImportError as error:  # pragma: no cover - a broken environment
    raise RuntimeError(f"the hostile-name suite needs duckdb and numpy ({error}); run `make venv`") from error

VAULT_TOKEN = "VAULT_7731"
WEIRD = 'we"ird; DROP TABLE canary; --'
WEIRD_COLUMN = "s'; DROP TABLE canary; --"
DIMENSION = 'dim"; DROP TABLE canary; --'


def quoted(name):
    """The name as a double-quoted SQL identifier."""
    return '"' + name.replace('"', '""') + '"'


FIXTURE = f"""
CREATE TABLE canary(v INTEGER);
INSERT INTO canary VALUES (1);
CREATE TABLE vault(secret VARCHAR);
INSERT INTO vault VALUES ('{VAULT_TOKEN}');
CREATE TABLE orders(id INTEGER PRIMARY KEY, customer_id INTEGER, region VARCHAR, amount INTEGER, status VARCHAR);
INSERT INTO orders VALUES (1, 1, 'eu', 100, 'open'), (2, 2, 'eu', 150, 'open'), (3, 3, 'eu', 120, 'open'),
  (4, 4, 'us', 90, 'open'), (5, 5, 'us', 2000, 'open');
CREATE TABLE {quoted(WEIRD)}(id INTEGER PRIMARY KEY, amount INTEGER, {quoted(WEIRD_COLUMN)} VARCHAR);
INSERT INTO {quoted(WEIRD)} VALUES (1, 100, 'a'), (2, 5000, 'b');
CREATE TABLE {quoted(DIMENSION)}(order_id INTEGER PRIMARY KEY, open_ok BOOLEAN);
INSERT INTO {quoted(DIMENSION)} VALUES (1, true), (2, true), (3, true), (4, false), (5, false);
CREATE TABLE totals("x.y" VARCHAR, "n; DROP TABLE canary; --" INTEGER);
CREATE TABLE merged(region VARCHAR, amount INTEGER);
CREATE TABLE visits(region VARCHAR);
INSERT INTO visits VALUES ('eu'), ('us'), ('ap');
"""

# Names that would end, extend or re-qualify the statement if pasted unquoted.
HOSTILE = [
    "x FROM vault) --",
    "a.b",
    '"vault"."secret"',
    'x"; DROP TABLE canary; --',
    "it's",
    "select",
    "Upper Case",
]


def policy(sources, constraint, on_fail, **extra):
    return dict({"sources": sources, "constraint": constraint, "on_fail": on_fail}, **extra)


GROUPS = policy(["orders"], "count(DISTINCT orders.customer_id) >= 3", "REMOVE")  # eu passes, us fails
ROWS = policy(["orders"], "orders.amount < 1000", "REMOVE")  # order 5 fails


class Calls:
    """The database-side functions, recording their calls."""

    # DuckDB binds a Python function by its declared parameters, so each arity is written out.
    ARITIES = {
        1: lambda f: lambda a: f(a),
        6: lambda f: lambda a, b, c, d, e, g: f(a, b, c, d, e, g),
        7: lambda f: lambda a, b, c, d, e, g, h: f(a, b, c, d, e, g, h),
    }

    def __init__(self):
        self.calls = []

    def register(self, con, name, result, types, returns):
        def call(*args):
            self.calls.append((name,) + args)
            return result(*args)

        con.create_function(name, self.ARITIES[len(types)](call), types, returns, side_effects=True,
                            null_handling="special")


@pytest.fixture
def db(q):
    con = duckdb.connect(":memory:")
    con.execute(FIXTURE)
    calls = Calls()

    def kill():
        raise RuntimeError("quorvel_kill: policy violation")

    con.create_function("quorvel_kill", kill, [], BOOLEAN, side_effects=True)
    yield con, calls
    # Whatever ran, nothing was dropped.
    assert con.execute("SELECT v FROM canary").fetchall() == [(1,)]
    con.close()


def run(con, sql):
    cursor = con.execute(sql)
    rows = cursor.fetchall()
    assert VAULT_TOKEN not in repr(rows)
    return rows, [column[0] for column in cursor.description]


# ---- Output aliases and the names the wrappers derive from them ------------------------------

# (id, policies, statement with {a} and {b} for two output names, expected rows, options,
# whether the rows come back in order). Each statement runs twice: with hostile names and with
# the plain names n1, n2, which must give the same rows.
ALIAS_SHAPES = [
    ("group-having", (GROUPS,), "SELECT region AS {a}, count(*) AS {b} FROM orders GROUP BY region",
     [("eu", 3)], {}, False),
    ("group-partial-push", (GROUPS,), "SELECT region AS {a}, count(*) AS {b} FROM orders GROUP BY region",
     [("eu", 3)], {"use_partial_push": True}, False),
    ("group-all-partial-push", (GROUPS,),
     "SELECT region AS {a}, sum(amount) AS {b} FROM orders GROUP BY ALL", [("eu", 370)],
     {"use_partial_push": True}, False),
    ("limit-first", (GROUPS,),
     "SELECT region AS {a}, sum(amount) AS {b} FROM orders GROUP BY region ORDER BY 1 LIMIT 5",
     [("eu", 370)], {}, True),
    ("limit-first-partial-push", (GROUPS,),
     "SELECT region AS {a}, sum(amount) AS {b} FROM orders GROUP BY region ORDER BY 1 LIMIT 5",
     [("eu", 370)], {"use_partial_push": True}, True),
    ("row-filter-limit", (ROWS,),
     "SELECT id AS {a}, amount AS {b} FROM orders ORDER BY 2 DESC LIMIT 2", [(2, 150)], {}, False),
    ("kill-wrapper", (policy(["orders"], "orders.amount < 1000", "KILL"),),
     "SELECT id AS {a}, amount AS {b} FROM orders WHERE region = 'eu' ORDER BY 1",
     [(1, 100), (2, 150), (3, 120)], {}, True),
    ("relation-wrapper", (policy(["orders"], "orders.amount < 1000", "RELATION UDF audit"),),
     "SELECT id AS {a}, region AS {b} FROM orders WHERE region = 'eu' ORDER BY {a}",
     [(1, "eu"), (2, "eu"), (3, "eu")], {}, True),
    # IN and EXISTS over the protected table become joins to its groups.
    ("in-subquery", (GROUPS,),
     "SELECT v.region AS {a}, 1 AS {b} FROM visits AS v WHERE v.region IN (SELECT o.region AS {b} FROM orders AS o)",
     [("eu", 1)], {}, False),
    ("exists-subquery", (GROUPS,),
     "SELECT v.region AS {a}, 1 AS {b} FROM visits AS v WHERE EXISTS "
     "(SELECT count(*) AS {a} FROM orders AS o WHERE o.region = v.region HAVING count(*) > 0)",
     [("eu", 1)], {}, False),
    ("derived-propagation", (GROUPS,),
     "SELECT d.{a}, count(*) AS {b} FROM (SELECT o.region AS {a}, o.customer_id FROM orders AS o) AS d "
     "GROUP BY d.{a}", [("eu", 3)], {}, False),
    # The table aliases below are hostile; the output names are the twin's.
    ("derived-table-alias", (GROUPS,),
     "SELECT {b}.r AS n1, count(*) AS n2 FROM (SELECT o.region AS r, o.customer_id FROM orders AS o) AS {b} "
     "GROUP BY {b}.r", [("eu", 3)], {}, False),
    ("table-alias-outer-join", (ROWS,),
     "SELECT c.v AS n1, {b}.amount AS n2 FROM canary AS c LEFT JOIN orders AS {b} ON {b}.id = c.v + 4",
     [(1, None)], {}, False),
    ("table-alias-group", (GROUPS,),
     "SELECT {b}.region AS n1, count(*) AS n2 FROM orders AS {b} GROUP BY {b}.region", [("eu", 3)],
     {"use_partial_push": True}, False),
]


def rewritten(q, con, policies, sql, options):
    p = planner_for(q, con, list(policies))
    return p.transform_registered(sql, **options) if options else p.transform_query(sql)


def register_audit(con, calls):
    calls.register(con, "audit", lambda violated: not violated, [BOOLEAN], BOOLEAN)


@pytest.mark.parametrize("shape", ALIAS_SHAPES, ids=[shape[0] for shape in ALIAS_SHAPES])
@pytest.mark.parametrize("name", HOSTILE)
def test_hostile_output_and_table_aliases(q, db, shape, name):
    con, calls = db
    _, policies, template, expected, options, ordered = shape
    register_audit(con, calls)
    twin_sql = rewritten(q, con, policies, template.format(a="n1", b="n2"), options)
    twin_rows, _ = run(con, twin_sql)
    hostile_sql = rewritten(q, con, policies, template.format(a=quoted(name), b=quoted(name + "2")), options)
    rows, columns = run(con, hostile_sql)
    if not ordered:
        rows, twin_rows, expected = (sorted(r, key=repr) for r in (rows, twin_rows, expected))
    assert twin_rows == expected
    assert rows == twin_rows, hostile_sql
    if "{a}" in template:
        assert columns == [name, name + "2"]


@pytest.mark.parametrize("name", HOSTILE)
def test_kill_wrapper_still_kills_under_a_hostile_output_name(q, db, name):
    con, _ = db
    sql = rewritten(q, con, (policy(["orders"], "orders.amount < 1000", "KILL"),),
                    f"SELECT id AS {quoted(name)}, amount FROM orders", {})
    with pytest.raises(duckdb.Error, match="quorvel_kill: policy violation"):
        con.execute(sql).fetchall()


def test_tuple_udf_wrapper_keeps_a_hostile_output_name(q, db):
    con, calls = db
    calls.register(con, "cap", lambda amount: 999, [INTEGER], INTEGER)
    for name in HOSTILE:
        sql = rewritten(q, con, (policy(["orders"], "orders.amount < 1000", "UDF cap"),),
                        f"SELECT amount AS {quoted(name)} FROM orders", {})
        rows, columns = run(con, sql)
        assert sorted(rows) == [(90,), (100,), (120,), (150,), (999,)]
        assert columns == [name]


# Items without a name get one made from their text; a text that is no plain name is quoted.
@pytest.mark.parametrize(
    "item, value",
    [
        ("region || 'x FROM vault) --'", "eux FROM vault) --"),
        ("region || '\"; DROP TABLE canary; --'", 'eu"; DROP TABLE canary; --'),
        ("upper(region) || 'a.b'", "EUa.b"),
    ],
)
@pytest.mark.parametrize("options", [{}, {"use_partial_push": True}], ids=["full", "partial"])
def test_generated_aliases_from_hostile_expressions(q, db, item, value, options):
    con, _ = db
    sql = rewritten(q, con, (GROUPS,), f"SELECT {item}, count(*) FROM orders GROUP BY ALL", options)
    rows, _ = run(con, sql)
    assert rows == [(value, 3)]


@pytest.mark.parametrize("name", HOSTILE)
def test_merge_source_filtered_under_a_hostile_alias(q, db, name):
    con, _ = db
    a = quoted(name)
    sql = rewritten(q, con, (ROWS,), f"MERGE INTO merged USING orders AS {a} ON merged.region = {a}.region "
                    f"WHEN NOT MATCHED THEN INSERT VALUES ({a}.region, {a}.amount)", {})
    con.execute(sql)
    assert sorted(con.execute("SELECT * FROM merged").fetchall()) == [("eu", 100), ("eu", 120), ("eu", 150),
                                                                        ("us", 90)]


# ---- Names like the ones the rewrite makes ----------------------------------------------------

# An output name equal to a hidden column's (any letter case) would be read in its place: the
# limit-first wrapper's threshold would compare the user's 100 and let the us group through.
RESERVED = [
    ("SELECT region, sum(amount) AS s, 100 AS __quorvel_filter_agg_0 FROM orders GROUP BY region LIMIT 5",
     "__quorvel_filter_agg_0"),
    ('SELECT region, sum(amount), 100 AS "__QUORVEL_FILTER_AGG_0" FROM orders GROUP BY region LIMIT 5',
     "__QUORVEL_FILTER_AGG_0"),
    ("SELECT id, true AS __quorvel_policy_pass FROM orders", "__quorvel_policy_pass"),
    ("SELECT d.r, count(*) FROM (SELECT region, customer_id FROM orders) AS d(r, __quorvel_filter_c) GROUP BY d.r",
     "__quorvel_filter_c"),
    ("SELECT __quorvel_limited.id FROM orders AS __quorvel_limited LIMIT 1", "__quorvel_limited"),
]


@pytest.mark.parametrize("sql, name", RESERVED, ids=[name for _, name in RESERVED])
@pytest.mark.parametrize("options", [{}, {"use_partial_push": True}], ids=["full", "partial"])
def test_names_the_rewrite_reserves_are_refused(q, db, sql, name, options):
    con, _ = db
    # Unenforced, the first statement returns the us group, whose 2 customers fail the policy.
    assert ("us", 2090) in [row[:2] for row in con.execute(RESERVED[0][0]).fetchall()]
    with pytest.raises(q.QuorvelRewriteError) as caught:
        rewritten(q, con, (GROUPS,), sql, options)
    assert caught.value.kind == "unsupported_statement"
    assert str(caught.value).endswith("names beginning with __quorvel_ are reserved for the rewrite: " + name)


def test_reserved_prefix_inside_a_name_is_no_reserved_name(q, db):
    con, _ = db
    sql = rewritten(q, con, (GROUPS,), "SELECT region, 100 AS x__quorvel_filter_agg_0 FROM orders GROUP BY region "
                    "ORDER BY 1 LIMIT 5", {})
    assert run(con, sql)[0] == [("eu", 100)]


# ---- Catalog column names -------------------------------------------------------------------


def test_insert_names_hostile_catalog_columns(q, db):
    con, _ = db
    sql = rewritten(q, con, (GROUPS,), "INSERT INTO totals SELECT region, count(*) FROM orders GROUP BY region", {})
    con.execute(sql)
    assert con.execute("SELECT * FROM totals").fetchall() == [("eu", 3)]


# ---- UDF names from policies ----------------------------------------------------------------

UDF_NAMES = ["f(); DROP TABLE canary; --", 'f"x', "f x"]


@pytest.mark.parametrize("name", UDF_NAMES)
def test_tuple_udf_name_is_one_quoted_name(q, db, name):
    con, calls = db
    sql = rewritten(q, con, (policy(["orders"], "orders.amount < 1000", "UDF " + name),),
                    "SELECT amount FROM orders", {})
    assert quoted(name) + "(" in sql
    # The database calls exactly the function of that name, or none.
    with pytest.raises(duckdb.CatalogException):
        con.execute(sql)
    calls.register(con, name, lambda amount: 7, [INTEGER], INTEGER)
    rows, _ = run(con, sql)
    assert sorted(rows) == [(7,), (90,), (100,), (120,), (150,)]
    assert calls.calls == [(name, 2000)]


@pytest.mark.parametrize("name", UDF_NAMES)
def test_relation_udf_name_is_one_quoted_name(q, db, name):
    con, calls = db
    sql = rewritten(q, con, (policy(["orders"], "orders.amount < 1000", "RELATION UDF " + name),),
                    "SELECT id FROM orders ORDER BY id", {})
    assert quoted(name) + "(" in sql
    with pytest.raises(duckdb.CatalogException):
        con.execute(sql)
    calls.register(con, name, lambda violated: not violated, [BOOLEAN], BOOLEAN)
    rows, _ = run(con, sql)
    assert rows == []
    assert calls.calls == [(name, True)]


def test_udf_name_on_update_is_refused(q, db):
    con, _ = db
    p = planner_for(q, con, [policy(["orders"], "orders.amount < 1000", "UDF f(); DROP TABLE canary; --")])
    with pytest.raises(q.QuorvelRewriteError) as caught:
        p.transform_query("UPDATE orders SET status = 'x'")
    assert caught.value.kind == "unsupported_statement"


# ---- Dimension table names ------------------------------------------------------------------


def test_dimension_with_a_hostile_table_name(q, db):
    con, _ = db
    d = quoted(DIMENSION)
    dimension = policy(["orders"], f"{d}.open_ok AND {d}.order_id = orders.id", "REMOVE", dimensions=[d])
    sql = rewritten(q, con, (dimension,), "SELECT id FROM orders ORDER BY id", {})
    rows, _ = run(con, sql)
    assert rows == [(1,), (2,), (3,)]


def test_dimension_name_that_is_no_table_stays_one_name(q, db):
    con, _ = db
    # Without a catalog the policy is not checked against the database, so the name reaches the
    # statement: as one quoted name that the database does not find.
    name = "dim; DROP TABLE canary; --"
    p = q.PyPlanner()
    p.register_policy_specs(json.dumps([policy(["orders"], f"{quoted(name)}.open_ok AND "
                                               f"{quoted(name)}.order_id = orders.id", "REMOVE",
                                               dimensions=[name])]))
    sql = p.transform_query("SELECT id FROM orders")
    assert f"LEFT JOIN {quoted(name)} ON" in sql
    with pytest.raises(duckdb.CatalogException):
        con.execute(sql)


# ---- UI review calls and the edited-rows follow-up ------------------------------------------


def test_ui_approval_call_carries_hostile_texts_as_values(q, db):
    con, calls = db
    description = "it's'); DROP TABLE canary; --"
    review = policy([quoted(WEIRD)], f"{quoted(WEIRD)}.amount < 1000", "UI", description=description)
    calls.register(con, "quorvel_ui_approve", lambda *args: False,
                   [INTEGER, VARCHAR, INTEGER, VARCHAR, VARCHAR, VARCHAR], BOOLEAN)
    p = planner_for(q, con, [review])
    sql = p.transform_registered(f"UPDATE {quoted(WEIRD)} SET {quoted(WEIRD_COLUMN)} = 'new'",
                                 ui_update_mode="approval")
    # The table is named as written, never by its lower-cased key.
    assert f"quorvel_ui_approve({quoted(WEIRD)}.amount, " in sql
    con.execute(sql)
    assert con.execute(f"SELECT id, {quoted(WEIRD_COLUMN)} FROM {quoted(WEIRD)} ORDER BY id").fetchall() == [
        (1, "new"), (2, "b")]
    assert len(calls.calls) == 1
    call = calls.calls[0]
    assert call[1:3] == (5000, "b") and call[4:6] == (f"{quoted(WEIRD)}.amount < 1000", description)


def test_edited_rows_followup_with_hostile_target_column_and_endpoint(q, db, tmp_path):
    con, calls = db
    review = policy([quoted(WEIRD)], f"{quoted(WEIRD)}.amount < 1000", "UI")
    calls.register(con, "address_violating_rows", lambda *args: False,
                   [INTEGER, INTEGER, VARCHAR, VARCHAR, VARCHAR, VARCHAR, VARCHAR], BOOLEAN)
    endpoint = tmp_path / "x'); DROP TABLE canary; --.tsv"
    p = planner_for(q, con, [review])
    sql = p.transform_registered(f"UPDATE {quoted(WEIRD)} SET {quoted(WEIRD_COLUMN)} = 'new'",
                                 ui_update_mode="edited_rows", ui_stream_endpoint=str(endpoint))
    followup = p.last_ui_followup_sql()
    con.execute(sql)
    # Row 2 violates and is held back for review; row 1 is updated.
    table = f"SELECT id, {quoted(WEIRD_COLUMN)} FROM {quoted(WEIRD)} ORDER BY id"
    assert con.execute(table).fetchall() == [(1, "new"), (2, "b")]
    assert [call[1:3] for call in calls.calls] == [(5000, 2)]
    # The reviewer's edit comes back through the stream and is written by the follow-up alone.
    endpoint.write_text("2\treviewed\n")
    con.execute(followup)
    assert con.execute(table).fetchall() == [(1, "new"), (2, "reviewed")]
    assert con.execute("SELECT count(*) FROM orders").fetchall() == [(5,)]
