"""Core rewrite errors as QuorvelRewriteError: the error's text and its kind code.

The rewrite methods of the planner raise most of these; until it exists the probe module
raises each form through the same mapping. The probe is a shared object of its own and so holds
its own QuorvelRewriteError type, alike in name, module and base but not the module's object.
"""

import pytest


def raised_by(call, *args):
    with pytest.raises(ValueError) as info:
        call(*args)
    error = info.value
    assert type(error).__name__ == "QuorvelRewriteError"
    assert type(error).__module__ == "_quorvel"
    assert type(error).__bases__ == (ValueError,)
    return error

KINDS = [
    "parse",
    "policy_parse",
    "unknown_table",
    "unknown_column",
    "unqualified_column",
    "unaggregated_source_column",
    "invalid_sink_column",
    "unsupported_statement",
    "unsupported_resolution",
    "unsupported_aggregate",
    "unsupported_policy_combination",
    "rewrite_strategy_unavailable",
    "catalog_validation",
    "unsupported_dialect",
    "unsupported_backend_capability",
    "dialect_parse_failure",
    "invariant_violation",
]


@pytest.mark.parametrize("index,kind", list(enumerate(KINDS)))
def test_kind_code_of_every_error_kind(probe, index, kind):
    error = raised_by(probe.raise_unsupported, index)
    assert error.kind == kind
    # An Unsupported error reads "unsupported query form: ..." whatever its kind.
    assert str(error) == f"unsupported query form: kind {index}"


FORMS = [
    ("two_statements", "parse", "expected exactly one SQL statement"),
    ("unsupported_query_form", "parse", "unsupported query form: table function"),
    ("policy_parse", "policy_parse", "missing required clause: ON FAIL"),
    ("catalog", "unknown_table", "Table 'x' not found"),
    ("unsupported_resolution", "unsupported_resolution",
     'unsupported resolution for SQL-only rewrite: Udf("f")'),
]


@pytest.mark.parametrize("name,kind,message", FORMS)
def test_each_error_form(probe, name, kind, message):
    error = raised_by(probe.raise_rewrite_error, name)
    assert error.kind == kind
    assert str(error) == message
    assert error.args == (message,)


def test_sql_parser_failure(probe):
    error = raised_by(probe.raise_rewrite_error, "sql_syntax")
    assert error.kind == "dialect_parse_failure"
    assert str(error).startswith("SQL parse error: sql parser error: ")


def test_the_type_is_created_once(probe):
    first = raised_by(probe.raise_rewrite_error, "two_statements")
    second = raised_by(probe.raise_unsupported, 7)
    assert type(first) is type(second)
    assert (first.kind, second.kind) == ("parse", "unsupported_statement")
