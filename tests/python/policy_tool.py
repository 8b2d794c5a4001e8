"""What the DuckDB tests of the rewriter share: the duckdb package (with numpy, which DuckDB's
Python functions need) and the development tool build/bin/sql-policy-predicate that produces the
rewritten SQL. Outside CI a missing piece skips the test module; under CI=true it fails the run.
"""

import os
import pathlib

import pytest

IN_CI = os.environ.get("CI") == "true"
REPO = pathlib.Path(__file__).resolve().parents[2]
TOOL = REPO / "build" / "bin" / "sql-policy-predicate"


def require(numpy=True, tool=TOOL):
    """Called at the top of a test module, before it imports duckdb."""
    modules = ["duckdb"] + (["numpy"] if numpy else [])
    for name in modules:
        if IN_CI:
            __import__(name)  # a missing package fails the run
        else:
            pytest.importorskip(name)
    if not tool.is_file():
        if IN_CI:
            raise RuntimeError(f"{tool} is missing: build the project first (make build)")
        pytest.skip(f"{tool} is missing: build the project first (make build)", allow_module_level=True)
