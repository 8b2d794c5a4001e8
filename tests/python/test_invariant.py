"""A broken core invariant reaches Python as tessaline.InvariantViolation, a BaseException."""

import pytest

import tessaline


def test_invariant_violation_carries_the_text(probe):
    with pytest.raises(tessaline.InvariantViolation) as info:
        probe.fail_invariant("policy id exceeds u32")
    assert str(info.value) == "policy id exceeds u32"
    assert info.value.args == ("policy id exceeds u32",)
    assert type(info.value).__module__ == "tessaline._errors"


def test_except_exception_does_not_catch_it(probe):
    caught_by = None
    try:
        try:
            probe.fail_invariant("rewrite stats lock")
        except Exception:
            caught_by = "Exception"
    except BaseException as e:
        caught_by = type(e)
    assert caught_by is tessaline.InvariantViolation


def test_the_module_keeps_working_afterwards(q, probe):
    for _ in range(2):
        with pytest.raises(tessaline.InvariantViolation):
            probe.fail_invariant("min list index")
    # The module's functions behave as always after the failed calls.
    assert q.resolution_to_python_py("kill") == "KILL"
    assert q.normalize_policy_sources_py(["orders o"]) == ["orders"]
    with pytest.raises(q.QuorvelRewriteError) as info:
        q.validate_constraint_expression_py("x > 1", "constraint")
    assert info.value.kind == "unqualified_column"
