"""The module object as Python sees it after import."""

import importlib
import inspect
import shutil
import subprocess
import sys

import pytest

import tessaline

# What the module holds, in the order the init adds it: the four classes, the exception type,
# then the functions.
CLASSES = ["PyPlanner", "PyRewriteStatsTimings", "PyRewriteStats", "PyStatementRewriteSummary"]
FUNCTION_SIGNATURES = {
    "parse_policy_to_json": "(policy_text)",
    "validate_constraint_expression_py": "(sql, label)",
    "normalize_policy_sources_py": "(sources)",
    "normalize_policy_source_aliases_py": "(sources)",
    "normalize_policy_dimensions_py": "(dimensions)",
    "normalize_policy_dimension_aliases_py": "(dimensions)",
    "normalize_policy_dimension_queries_py": "(dimensions)",
    "resolution_to_python_py": "(value)",
}
EXPECTED_ATTRIBUTES = [*CLASSES, "QuorvelRewriteError", *FUNCTION_SIGNATURES]

def own_attributes(module):
    return [name for name in vars(module) if not (name.startswith("__") and name.endswith("__"))]


def test_attributes_in_init_order(q):
    assert own_attributes(q) == EXPECTED_ATTRIBUTES


@pytest.mark.parametrize("name,signature", FUNCTION_SIGNATURES.items())
def test_function_surface(q, name, signature):
    function = getattr(q, name)
    assert function.__name__ == name
    assert function.__text_signature__ == signature
    assert function.__doc__ is None
    parameters = inspect.signature(function).parameters.values()
    assert [p.name for p in parameters] == signature.strip("()").split(", ")
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in parameters)
    assert all(p.default is inspect.Parameter.empty for p in parameters)


def test_module_docstring_is_empty_text(q):
    assert q.__doc__ == ""


def test_rewrite_error_type_surface(q):
    err = q.QuorvelRewriteError
    assert err.__mro__ == (err, ValueError, Exception, BaseException, object)
    assert err.__module__ == "_quorvel"
    assert err.__name__ == "QuorvelRewriteError"
    assert err.__qualname__ == "QuorvelRewriteError"
    assert err.__doc__ is None
    assert "kind" not in vars(err)


def test_second_import_returns_the_first_module(q):
    saved = sys.modules.pop("tessaline._quorvel")
    try:
        again = importlib.import_module("tessaline._quorvel")
    finally:
        sys.modules["tessaline._quorvel"] = saved
    assert again is q
    assert again.QuorvelRewriteError is q.QuorvelRewriteError
    for name in CLASSES:
        assert getattr(again, name) is getattr(q, name)


@pytest.mark.parametrize("name", CLASSES)
def test_class_surface(q, name):
    cls = getattr(q, name)
    assert cls.__module__ == "tessaline._quorvel"
    assert cls.__qualname__ == name
    assert cls.__doc__ is None
    assert "__init__" not in vars(cls)


def test_planner_signature_is_empty(q):
    assert q.PyPlanner.__text_signature__ == "()"
    assert str(inspect.signature(q.PyPlanner)) == "()"


def test_invariant_violation_is_exported_by_the_package(q):
    from tessaline._errors import InvariantViolation

    assert tessaline.InvariantViolation is InvariantViolation
    assert InvariantViolation.__bases__ == (BaseException,)
    assert not issubclass(InvariantViolation, Exception)
    # It is the package's class, not one of the module's attributes.
    assert not hasattr(q, "InvariantViolation")


def test_a_second_interpreter_cannot_import_it(q):
    subinterpreters = pytest.importorskip("_xxsubinterpreters")
    interpreter = subinterpreters.create()
    try:
        with pytest.raises(subinterpreters.RunFailedError, match="ImportError"):
            subinterpreters.run_string(interpreter, "import tessaline._quorvel")
    finally:
        subinterpreters.destroy(interpreter)
    # The main interpreter's module is untouched.
    assert q.QuorvelRewriteError.__module__ == "_quorvel"


def test_the_shared_object_exports_only_its_init_entry(q):
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not installed")
    listing = subprocess.run([nm, "-D", "--defined-only", q.__file__], capture_output=True, text=True, check=True)
    symbols = [line.split()[-1] for line in listing.stdout.splitlines() if line.strip()]
    assert symbols == ["PyInit__quorvel"]
