import pytest


@pytest.fixture(scope="session")
def native():
    import kestrum._native as native

    return native


@pytest.fixture(scope="session")
def t():
    import _kestrum_testing

    return _kestrum_testing
