"""Row-level policy predicates run on DuckDB against the meaning of their constraints.

tests/cpp/rewriter/predicate_cases.json records, per policy, the predicate the rewriter builds
for one SELECT block that does not aggregate (the C++ test PredicateCases checks that the code
prints exactly these texts); the output cases first replace `_OUTPUT_` columns by the block's
projected expressions. Here each predicate filters its query on DuckDB. In such a block
every output row is a group of one, so the reference rows are those of
SELECT id FROM <table> GROUP BY <every column> HAVING <constraint>. No violating row may survive
ever; where a case is exact, no compliant row may be dropped either.
"""

import json
import os
import pathlib

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
CASES = json.loads((REPO / "tests" / "cpp" / "rewriter" / "predicate_cases.json").read_text("utf-8"))

try:
    import duckdb
except ImportError:  # pragma: no cover - depends on the environment
    if os.environ.get("CI") == "true":
        raise
    pytest.skip("the duckdb package is not installed", allow_module_level=True)


@pytest.fixture(scope="module")
def con():
    connection = duckdb.connect()
    for setup in CASES["fixtures"].values():
        connection.execute(setup)
    yield connection
    connection.close()


def ids(con, sql):
    return sorted({row[0] for row in con.execute(sql).fetchall()})


def reference_ids(con, table, constraint):
    columns = [row[0] for row in con.execute(f"DESCRIBE {table}").fetchall()]
    group_by = ", ".join(columns)
    return ids(con, f"SELECT id FROM {table} GROUP BY {group_by} HAVING {constraint}")


@pytest.mark.parametrize("case", CASES["cases"], ids=lambda c: f"{c['from']}: {c['constraint']}")
def test_predicate_keeps_only_compliant_rows(con, case):
    got = ids(con, f"SELECT {case['id']} FROM {case['from']} WHERE {case['predicate']}")
    reference = reference_ids(con, case["table"], case["constraint"])
    assert got == case["ids"]
    assert set(got) <= set(reference), f"violating rows kept: {sorted(set(got) - set(reference))}"
    if case["exact"]:
        assert got == reference


@pytest.mark.parametrize("case", CASES["output_cases"], ids=lambda c: f"{c['select']}: {c['constraint']}")
def test_output_predicate_keeps_only_compliant_rows(con, case):
    # A constraint on output columns holds of each output row: the reference filters the
    # block's own output.
    got = ids(con, f"SELECT {case['id']} FROM {case['from']} WHERE {case['predicate']}")
    reference = ids(
        con,
        f"SELECT _OUTPUT_.id FROM (SELECT {case['select']} FROM {case['from']}) AS _OUTPUT_ "
        f"WHERE {case['constraint']}",
    )
    assert got == case["ids"]
    assert got == reference


def test_the_unmended_forms_would_leak(con):
    # The single-row forms replaced here picked rows by their values: the same fixtures show it.
    assert ids(con, "SELECT id FROM visits WHERE visits.user_id >= 3") == [3, 4, 5]
    assert ids(con, "SELECT id FROM pay WHERE pay.amount > 100") == [2, 3]
    assert reference_ids(con, "visits", "count(DISTINCT visits.user_id) >= 3") == []
    assert reference_ids(con, "pay", "sum(pay.amount) FILTER (WHERE pay.kind = 'salary') > 100") == [3]
    # * REPLACE outputs the replacement, not the table's column.
    assert ids(con, "SELECT id FROM orders WHERE orders.amount < 1000") == [10, 11, 12, 13]
    # An alias printed without its quotes names the other relation.
    assert ids(con, 'SELECT """x""".id FROM payroll AS """x""" CROSS JOIN other AS x WHERE "x".salary < 100') == [1, 2]
