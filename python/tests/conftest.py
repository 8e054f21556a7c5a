import ctypes

import pytest


@pytest.fixture(scope="session")
def native():
    import kestrum._native as native

    return native


@pytest.fixture(scope="session")
def t():
    import _kestrum_testing

    return _kestrum_testing


@pytest.fixture(scope="session")
def xxh3_64():
    """XXH3-64 with seed 0 and the default secret, from the system's libxxhash."""
    lib = ctypes.CDLL("libxxhash.so.0")
    lib.XXH3_64bits.restype = ctypes.c_uint64
    lib.XXH3_64bits.argtypes = [ctypes.c_char_p, ctypes.c_size_t]
    return lambda data: lib.XXH3_64bits(data, len(data))
