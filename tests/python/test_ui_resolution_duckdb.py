"""Review SQL run on a real DuckDB.

build/bin/sql-policy-predicate builds the review filter of a Ui policy for a SELECT block, and the
review of an UPDATE in the approval and edited-rows modes with the edited-rows follow-up UPDATE.
The review functions are Python functions that record their arguments: each must be called once
per failing row with every argument, and the rows it refuses must be gone. The follow-up reads a
TSV file written here.
"""

import json
import subprocess

import pytest

from policy_tool import TOOL, require

require()
import duckdb  # noqa: E402
from duckdb.sqltypes import BOOLEAN, INTEGER, VARCHAR  # noqa: E402

SALES = """
CREATE TABLE sales (id INTEGER, region VARCHAR, amount INTEGER, user_id INTEGER, status VARCHAR, nation_id INTEGER);
INSERT INTO sales VALUES (1, 'EU', 100, 1, 'closed', 1), (2, 'EU', 200, 2, 'closed', 1),
  (3, 'US', 300, 3, 'open', 2), (4, 'US', NULL, 4, 'closed', 2), (5, 'AP', 50, 5, 'closed', 3);
"""
ORDERS = """
CREATE TABLE orders (id INTEGER, status VARCHAR, note VARCHAR, amount INTEGER, "it's" VARCHAR, "Order Note" VARCHAR);
INSERT INTO orders VALUES (1, 'open', 'a', 100, 'i1', 'o1'), (2, 'open', 'b', 300, 'i2', 'o2');
"""
ORDERS_CATALOG = {
    "tables": {"orders": {"columns": ["id", "status", "note", "amount", "it's", "Order Note"]}},
    "unique_columns": [["orders", "id"]],
}
SALES_POLICY = "SOURCES sales CONSTRAINT sales.amount < 250 ON FAIL UI DESCRIPTION it's big"
ORDERS_POLICY = "SOURCES orders CONSTRAINT orders.amount < 250 ON FAIL UI"


def tool(request):
    proc = subprocess.run([str(TOOL)], input=json.dumps(request).encode(), capture_output=True, timeout=30)
    assert proc.returncode in (0, 1), (proc.returncode, proc.stderr.decode())
    return json.loads(proc.stdout)


class Review:
    """A review function that records its calls and answers `verdict`."""

    def __init__(self, verdict):
        self.verdict = verdict
        self.calls = []

    def __call__(self, *args):
        self.calls.append(args)
        return self.verdict


# DuckDB binds a Python function by its declared parameters, so each arity is written out.
ARITIES = {
    6: lambda r: lambda a, b, c, d, e, f: r(a, b, c, d, e, f),
    7: lambda r: lambda a, b, c, d, e, f, g: r(a, b, c, d, e, f, g),
    8: lambda r: lambda a, b, c, d, e, f, g, h: r(a, b, c, d, e, f, g, h),
}


def register(con, name, review, types):
    function = ARITIES[len(types)](review)
    con.create_function(name, function, types, BOOLEAN, null_handling="special", side_effects=True)


def ui_select(sql, predicate, endpoint=None):
    request = {"operation": "ui_filter", "policies": [SALES_POLICY], "sql": sql, "predicate": predicate, "policy_id": 0}
    if endpoint is not None:
        request["endpoint"] = endpoint
    out = tool(request)
    assert "sql" in out, out
    return out["sql"]


@pytest.mark.parametrize("verdict", [False, True])
def test_review_in_a_select_scope(verdict):
    con = duckdb.connect()
    con.execute(SALES)
    review = Review(verdict)
    # n = 3 columns (sales.amount, region, amount) + constraint, description, JSON, endpoint.
    register(con, "address_violating_rows", review, [INTEGER, VARCHAR, INTEGER, VARCHAR, VARCHAR, VARCHAR, VARCHAR])
    base = "SELECT x.region, x.amount FROM sales AS x"
    sql = ui_select(base, "x.amount < 250", "/tmp/e.tsv")
    got = sorted(con.execute(sql).fetchall(), key=repr)
    if verdict:
        assert got == sorted(con.execute(base).fetchall(), key=repr)
    else:
        assert got == [("AP", 50), ("EU", 100), ("EU", 200)]
    assert sorted(review.calls, key=repr) == [
        (300, "US", 300, "sales.amount < 250", "it's big", '["sales.amount","region","amount"]', "/tmp/e.tsv"),
        (None, "US", None, "sales.amount < 250", "it's big", '["sales.amount","region","amount"]', "/tmp/e.tsv"),
    ]


def test_review_with_compliant_data_makes_no_call():
    con = duckdb.connect()
    con.execute(SALES)
    review = Review(False)
    register(con, "address_violating_rows", review, [INTEGER, VARCHAR, VARCHAR, VARCHAR, VARCHAR, VARCHAR])
    base = "SELECT region FROM sales WHERE amount < 250"
    sql = ui_select(base, "sales.amount < 250")
    assert sorted(con.execute(sql).fetchall()) == sorted(con.execute(base).fetchall())
    assert review.calls == []


def ui_update(sql, mode, endpoint=None):
    request = {
        "operation": "ui_update",
        "policies": [ORDERS_POLICY],
        "catalog": ORDERS_CATALOG,
        "sql": sql,
        "predicate": "orders.amount < 250",
        "policy_id": 0,
        "mode": mode,
    }
    if endpoint is not None:
        request["endpoint"] = endpoint
    return tool(request)


def orders(con):
    return con.execute("""SELECT id, status, note, "it's", "Order Note" FROM orders ORDER BY id""").fetchall()


@pytest.mark.parametrize("verdict", [False, True])
def test_update_approval(verdict):
    con = duckdb.connect()
    con.execute(ORDERS)
    review = Review(verdict)
    # orders.amount, status, id + constraint, description, JSON.
    register(con, "quorvel_ui_approve", review, [INTEGER, VARCHAR, INTEGER, VARCHAR, VARCHAR, VARCHAR])
    out = ui_update("UPDATE orders SET status = 'done'", "approval")
    assert "followup" not in out
    con.execute(out["sql"])
    assert review.calls == [(300, "open", 2, "orders.amount < 250", "", '["orders.amount","status","id"]')]
    expected_2 = "done" if verdict else "open"
    assert [(r[0], r[1]) for r in orders(con)] == [(1, "done"), (2, expected_2)]


def write_stream(path, lines):
    path.write_text("".join("\t".join(line) + "\n" for line in lines))


def test_update_edited_rows_followup(tmp_path):
    con = duckdb.connect()
    con.execute(ORDERS)
    review = Review(False)
    # orders.amount, id, status, note + constraint, description, JSON, endpoint.
    register(
        con,
        "address_violating_rows",
        review,
        [INTEGER, INTEGER, VARCHAR, VARCHAR, VARCHAR, VARCHAR, VARCHAR, VARCHAR],
    )
    endpoint = str(tmp_path / "o'k.tsv")
    out = ui_update("UPDATE orders SET status = 'x', note = 'y'", "edited_rows", endpoint)
    con.execute(out["sql"])
    # The violating row 2 was held back for review; row 1 was updated.
    assert [(r[0], r[1], r[2]) for r in orders(con)] == [(1, "x", "y"), (2, "open", "b")]
    assert review.calls == [
        (300, 2, "open", "b", "orders.amount < 250", "", '["orders.amount","id","status","note"]', endpoint)
    ]
    endpoint_literal = endpoint.replace("'", "''")
    assert out["followup"] == (
        "UPDATE orders SET status = staged.status, note = staged.note FROM (SELECT * FROM "
        f"read_csv('{endpoint_literal}', delim = '\\t', header = false, names = ['id', 'status', 'note'])) AS staged "
        "WHERE orders.id = staged.id"
    )
    # The reviewer edited row 2; the follow-up writes it back.
    write_stream(tmp_path / "o'k.tsv", [("2", "reviewed", "fixed")])
    con.execute(out["followup"])
    assert [(r[0], r[1], r[2]) for r in orders(con)] == [(1, "x", "y"), (2, "reviewed", "fixed")]


def test_followup_with_quoted_column_names(tmp_path):
    con = duckdb.connect()
    con.execute(ORDERS)
    endpoint = str(tmp_path / "e.tsv")
    out = ui_update("""UPDATE orders SET "it's" = 'q', "Order Note" = 'r' WHERE id = 2""", "edited_rows", endpoint)
    write_stream(tmp_path / "e.tsv", [("2", "new it", "new note")])
    con.execute(out["followup"])
    assert orders(con) == [(1, "open", "a", "i1", "o1"), (2, "open", "b", "new it", "new note")]


def test_followup_with_a_crafted_column_name_changes_nothing(tmp_path):
    con = duckdb.connect()
    con.execute(ORDERS)
    endpoint = str(tmp_path / "e.tsv")
    crafted = "status = 'pwned' FROM (SELECT 1) AS s; DROP TABLE orders; --"
    out = ui_update(f'UPDATE orders SET "{crafted}" = \'x\' WHERE id = 1', "edited_rows", endpoint)
    write_stream(tmp_path / "e.tsv", [("1", "x")])
    before = orders(con)
    with pytest.raises(duckdb.BinderException):
        con.execute(out["followup"])
    assert orders(con) == before


@pytest.mark.parametrize(
    "sql,mode,endpoint,message",
    [
        ("UPDATE orders SET status = 'x'", "edited_rows", None, "UI edited UPDATE requires a configured stream endpoint"),
        ("UPDATE orders SET status = 'x'", "edited_rows", "", "UI edited UPDATE requires a configured stream endpoint"),
        (
            "UPDATE orders SET (status, note) = ('x', 'y')",
            "edited_rows",
            "e.tsv",
            "UI edited UPDATE requires simple column assignment targets",
        ),
    ],
)
def test_update_review_refusals(sql, mode, endpoint, message):
    out = ui_update(sql, mode, endpoint)
    assert out["error"] == "unsupported query form: " + message
