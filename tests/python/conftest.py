import pytest


@pytest.fixture(scope="session")
def q():
    import tessaline._quorvel

    return tessaline._quorvel


@pytest.fixture(scope="session")
def invariant_probe():
    """The test-only module that breaks a core invariant on request (built beside the tests)."""
    import os
    import sys

    probe_dir = os.environ.get(
        "TESSALINE_PROBE_DIR",
        os.path.join(os.path.dirname(__file__), "..", "..", "build", "python-probe"),
    )
    sys.path.insert(0, os.path.abspath(probe_dir))
    try:
        import _invariant_probe
    finally:
        sys.path.pop(0)
    return _invariant_probe
