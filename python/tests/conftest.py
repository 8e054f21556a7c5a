import ctypes
import os

import pytest

try:
    from hypothesis import settings as _hypothesis_settings
except ImportError:  # the generated-case tests skip themselves without it
    _hypothesis_settings = None
else:
    # Generated cases are the same on every run, so a run that passes once
    # passes again; KESTRUM_HYPOTHESIS_RANDOM=1 explores new ones.
    _hypothesis_settings.register_profile("repeatable", derandomize=True)
    _hypothesis_settings.register_profile("explore", derandomize=False)
    _hypothesis_settings.load_profile("explore" if os.environ.get("KESTRUM_HYPOTHESIS_RANDOM") else "repeatable")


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


@pytest.fixture(scope="session")
def peer_digests():
    """The digest texts of bytes by the xxhash module, in the order and form
    the storage hooks answer them ("xxh32:…", "xxh64:…", "xxh3-64:…", "xxh3-128:…")."""
    xxhash = pytest.importorskip("xxhash")
    peers = [
        ("xxh32", xxhash.xxh32_intdigest, 8),
        ("xxh64", xxhash.xxh64_intdigest, 16),
        ("xxh3-64", xxhash.xxh3_64_intdigest, 16),
        ("xxh3-128", xxhash.xxh3_128_intdigest, 32),
    ]
    return lambda data: [f"{name}:{peer(data):0{width}x}" for name, peer, width in peers]


@pytest.fixture
def isolated_store_environment(monkeypatch, tmp_path):
    """Clears every variable that would point an object-store client away
    from the test servers, and hides the user's AWS files."""
    for name in [n for n in os.environ if n.startswith(("AWS_", "GOOGLE_", "AZURE_", "KESTRUM_"))]:
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("AWS_EC2_METADATA_DISABLED", "true")
    monkeypatch.setenv("AWS_CONFIG_FILE", str(tmp_path / "no-config"))
    monkeypatch.setenv("AWS_SHARED_CREDENTIALS_FILE", str(tmp_path / "no-credentials"))
