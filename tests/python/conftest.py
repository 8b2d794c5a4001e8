import pytest


@pytest.fixture(scope="session")
def q():
    import tessaline._quorvel

    return tessaline._quorvel
