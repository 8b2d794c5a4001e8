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
