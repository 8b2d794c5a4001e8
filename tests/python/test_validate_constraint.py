"""validate_constraint_expression_py: a constraint checked alone, failures as QuorvelRewriteError."""

import pytest

VALID = [
    "count(DISTINCT orders.customer_id) >= 3",
    "sum(t.amount) < 1000 AND t.region <> 'x'",
    "avg(t.x) > 5",
    "t.a IS NOT NULL",
    "count(*) > 10",
]


@pytest.mark.parametrize("sql", VALID)
def test_qualified_constraints_pass(q, sql):
    assert q.validate_constraint_expression_py(sql, "constraint") is None
    assert q.validate_constraint_expression_py(sql=sql, label="anything") is None


UNQUALIFIED = [
    ("count(customer_id) >= 3", "customer_id"),
    ("a > 1 AND b < 2", "a, b"),
    ("sum(t.x) > y", "y"),
]


@pytest.mark.parametrize("sql,columns", UNQUALIFIED)
def test_unqualified_columns(q, sql, columns):
    with pytest.raises(q.QuorvelRewriteError) as info:
        q.validate_constraint_expression_py(sql, "constraint")
    error = info.value
    assert str(error) == (
        "All columns in constraints and dimensions must be qualified with table names. "
        f"Unqualified columns found: {columns}"
    )
    assert error.kind == "unqualified_column"
    assert error.args == (str(error),)
    # A QuorvelRewriteError is a ValueError: a handler for ValueError catches it.
    assert isinstance(error, ValueError)


def test_constraint_that_does_not_parse(q):
    with pytest.raises(q.QuorvelRewriteError) as info:
        q.validate_constraint_expression_py("t.a >>> (", "constraint")
    assert str(info.value) == "unsupported query form: Invalid constraint SQL expression 't.a >>> ('"
    assert info.value.kind == "unsupported_statement"


def test_each_error_carries_its_own_kind(q):
    errors = []
    for sql in ("x > 1", "t.a >>> ("):
        try:
            q.validate_constraint_expression_py(sql, "constraint")
        except ValueError as e:
            errors.append(e)
    assert [e.kind for e in errors] == ["unqualified_column", "unsupported_statement"]
    assert not hasattr(q.QuorvelRewriteError, "kind")


@pytest.mark.parametrize(
    "args,parameter",
    [((1, "constraint"), "sql"), (("t.a > 1", None), "label"), ((None, None), "sql")],
)
def test_wrong_argument_types(q, args, parameter):
    with pytest.raises(TypeError, match=rf"^argument '{parameter}': "):
        q.validate_constraint_expression_py(*args)


def test_both_arguments_are_required(q):
    with pytest.raises(TypeError):
        q.validate_constraint_expression_py("t.a > 1")
