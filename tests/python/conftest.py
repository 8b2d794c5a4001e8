import pytest


@pytest.fixture(scope="session")
def q():
    import tessaline._quorvel

    return tessaline._quorvel


@pytest.fixture(scope="session")
def probe():
    """The test-only module that drives binding code no public function reaches (built beside
    the tests, not installed)."""
    import os
    import sys

    probe_dir = os.environ.get(
        "TESSALINE_PROBE_DIR",
        os.path.join(os.path.dirname(__file__), "..", "..", "build", "python-probe"),
    )
    sys.path.insert(0, os.path.abspath(probe_dir))
    try:
        import _binding_probe
    finally:
        sys.path.pop(0)
    return _binding_probe


def pytest_terminal_summary(terminalreporter):
    """The canary suite's outcomes per class, for the record of what each attack met."""
    import sys

    support = sys.modules.get("canary_support")
    if support is None or not support.OUTCOMES:
        return
    outcomes = (support.CLEAN, support.KILLED, support.REFUSED, support.FAIL_CLOSED)
    terminalreporter.write_sep("-", "canary outcomes per class")
    terminalreporter.write_line(f"{'class':<28}" + "".join(f"{o:>20}" for o in outcomes))
    for cls in sorted(support.OUTCOMES):
        counts = support.OUTCOMES[cls]
        terminalreporter.write_line(f"{cls:<28}" + "".join(f"{counts[o]:>20}" for o in outcomes))
