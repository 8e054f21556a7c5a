"""Digest declarations on the digest view of a field: the holder role, the
algorithm and its storage, the coupled instant and its clock unit."""
import pytest

from kestrum._native import DataType, Field

HASHED = "a hashed Field is frozen; copy it before mutation"


def holder(dtype):
    f = Field("h", dtype)
    f.digest.set_holder()
    return f


def refused(key, reason):
    return pytest.raises(ValueError, match=f'"{key}": {reason}')


def test_holder_role_round_trip():
    f = Field("h", "uint64")
    assert not f.digest.is_holder() and not f.digest.is_coupled()
    assert f.digest.set_holder() is None
    assert f.metadata["DIGEST:role"] == "holder" and f.digest.is_holder()
    assert f.digest.remove_role() == "holder"
    assert f.digest.remove_role() is None and not f.digest.is_holder()


@pytest.mark.parametrize(
    "dtype, text, stored",
    [
        ("uint32", "xxh32", "xxh32"),
        ("int32", " XXH32 ", "xxh32"),
        ("int64", "xxh64", "xxh64"),
        ("uint64", "xxh3", "xxh3-64"),
        ("fixed_binary(16)", "XXH128", "xxh3-128"),
    ],
)
def test_algorithm_stored_canonical(dtype, text, stored):
    f = holder(dtype)
    f.digest.algorithm = text
    assert f.metadata["DIGEST:algorithm"] == stored and f.digest.algorithm == stored
    assert f.digest.remove_algorithm() == stored and f.digest.algorithm is None


@pytest.mark.parametrize(
    "dtype, text, reason",
    [
        ("uint32", "xxh64", "algorithm xxh64 requires int64 or uint64, got uint32"),
        ("int64", "xxh32", "algorithm xxh32 requires int32 or uint32, got int64"),
        ("uint64", "xxh3-128", r"algorithm xxh3-128 requires fixed_size_binary\[16\], got uint64"),
    ],
)
def test_algorithm_must_fit_the_storage(dtype, text, reason):
    f = holder(dtype)
    with refused("DIGEST:algorithm", reason):
        f.digest.algorithm = text
    assert "DIGEST:algorithm" not in f.metadata


def test_algorithm_refusals():
    f = Field("h", "uint32")
    with refused("DIGEST:algorithm", "requires DIGEST:role=holder"):
        f.digest.algorithm = "xxh32"
    assert "DIGEST:role" not in f.metadata
    f.digest.set_holder()
    with pytest.raises(ValueError, match="md5"):
        f.digest.algorithm = "md5"
    with pytest.raises(TypeError):
        f.digest.algorithm = None
    # The metadata gate holds every way in to the same rule.
    with refused("DIGEST:algorithm", "invalid digest algorithm expression"):
        f.digest["algorithm"] = "sha1"
    f.digest["algorithm"] = "XXH32"
    assert f.digest.algorithm == "xxh32" and f.metadata["DIGEST:algorithm"] == "xxh32"
    with pytest.raises(ValueError):
        f.digest.time = "ts"
    assert f.digest.remove_algorithm() == "xxh32"


def test_coupled_instant_and_its_algorithm():
    f = holder("fixed_binary(24)")
    f.digest.time = "ts"
    assert f.digest.time == "ts" and f.digest.is_coupled()
    f.digest.algorithm = "xxh3-128"
    name16 = str(DataType.fixed_size_binary(16))
    with pytest.raises(ValueError, match="algorithm xxh64 requires ") as caught:
        f.digest.algorithm = "xxh64"
    assert name16 in str(caught.value) and f.digest.algorithm == "xxh3-128"


@pytest.mark.parametrize(
    "dtype, algorithm, reason",
    [
        ("int64", None, r"a coupled holder stores fixed_size_binary\[12\], \[16\], or \[24\], got int64"),
        ("fixed_binary(20)", None, "a coupled holder stores fixed_size_binary"),
        ("fixed_binary(16)", "xxh3-128", "a coupled holder stores "),
    ],
)
def test_coupled_instant_needs_the_coupled_width(dtype, algorithm, reason):
    f = holder(dtype)
    if algorithm:
        f.digest.algorithm = algorithm
    with refused("DIGEST:time", reason):
        f.digest.time = "ts"
    assert f.digest.time is None


@pytest.mark.parametrize("path, shown", [("", '""'), ("*", r'"\*"')])
def test_coupled_instant_path(path, shown):
    with refused("DIGEST:time", "requires DIGEST:role=holder"):
        Field("h", "fixed_binary(16)").digest.time = path
    with refused("DIGEST:time", "expected one non-empty field path, got " + shown):
        holder("fixed_binary(16)").digest.time = path


def test_unit():
    f = holder("fixed_binary(16)")
    with refused("DIGEST:unit", "requires DIGEST:time"):
        f.digest.unit = "ms"
    f.digest.time = "ts"
    assert f.digest.unit is None
    f.digest.unit = "ms"
    assert f.metadata["DIGEST:unit"] == "ms" and f.digest.unit == "ms"
    f.digest.unit = "microsecond"
    assert f.metadata["DIGEST:unit"] == "us"
    with refused("DIGEST:unit", "unix unit must be second, millisecond, microsecond, or nanosecond"):
        f.digest.unit = "year_month"
    with pytest.raises(ValueError):
        f.digest.unit = "fortnight"
    assert f.digest.unit == "us"
    f.digest.unit = " Nanos "
    assert f.metadata["DIGEST:unit"] == "ns"


def test_removals_follow_the_rules():
    f = holder("fixed_binary(16)")
    f.digest.time = "ts"
    f.digest.unit = "s"
    f.digest.algorithm = "xxh64"
    f.digest.sources = ["a", "b"]
    for remove, key in [(f.digest.remove_time, "DIGEST:time"), (f.digest.remove_role, "DIGEST:role")]:
        with refused(key, "cannot remove"):
            remove()
    assert f.digest.remove_unit() == "s"
    with refused("DIGEST:time", "cannot remove the coupled instant"):
        f.digest.remove_time()
    assert f.digest.remove_algorithm() == "xxh64"
    assert f.digest.remove_time() == "ts" and not f.digest.is_coupled()
    with refused("DIGEST:role", "cannot remove holder role"):
        f.digest.remove_role()
    assert f.digest.remove_sources() == '["a","b"]'
    assert f.digest.remove_role() == "holder"
    assert not any(k.startswith("DIGEST:") for k in f.metadata)


@pytest.mark.parametrize(
    "member, call",
    [
        ("is_holder", lambda v: v.is_holder()),
        ("set_holder", lambda v: v.set_holder()),
        ("remove_role", lambda v: v.remove_role()),
        ("remove_sources", lambda v: v.remove_sources()),
        ("remove_unit", lambda v: v.remove_unit()),
        ("algorithm", lambda v: v.algorithm),
        ("time", lambda v: setattr(v, "time", "ts")),
        ("is_coupled", lambda v: v.is_coupled()),
    ],
)
def test_other_views_refuse(member, call):
    f = Field("h", "uint64")
    with pytest.raises(TypeError, match=f"{member} is a digest property, and this is a fix view"):
        call(f.fix)
    with pytest.raises(TypeError, match=f"{member} is a digest property, and this is a partition view"):
        call(f.partition)


def test_hashed_field_refuses_writers_and_answers_readers():
    f = holder("uint64")
    f.digest.algorithm = "xxh64"
    hash(f)
    writers = [
        lambda: f.digest.set_holder(),
        lambda: f.digest.remove_role(),
        lambda: f.digest.remove_algorithm(),
        lambda: setattr(f.digest, "algorithm", "xxh3"),
        lambda: setattr(f.digest, "time", "ts"),
    ]
    for write in writers:
        with pytest.raises(TypeError, match=HASHED):
            write()
    assert f.digest.is_holder() and f.digest.algorithm == "xxh64"


@pytest.mark.parametrize("key, given, stored", [
    ("DIGEST:algorithm", " XXH3 ", "xxh3-64"),
    ("DIGEST:algorithm", "XXH128", "xxh3-128"),
    ("DIGEST:unit", "nanosecond", "ns"),
    ("DIGEST:unit", "ms", "ms"),
    # The words every other unit argument reads (TxHasher, txhash_unix_of).
    ("DIGEST:unit", " Millis ", "ms"),
    ("DIGEST:unit", "micro-seconds", "us"),
    ("DIGEST:unit", "\u00b5s", "us"),
    ("DIGEST:unit", "SECS", "s"),
    ("DIGEST:time", "a.ts", "a.ts"),
])
def test_metadata_gate_stores_digest_entries_canonical(key, given, stored):
    # Each entry is checked by itself, whatever the field's type or role.
    f = Field("h", "utf8", metadata={key: given})
    assert f.metadata[key] == stored
    assert Field.from_arrow(f.into_arrow()).metadata[key] == stored


@pytest.mark.parametrize("key, given, reason", [
    ("DIGEST:algorithm", "md5", "invalid digest algorithm expression at byte 0"),
    ("DIGEST:unit", "day", "unix unit must be second, millisecond, microsecond, or nanosecond"),
    ("DIGEST:time", "", 'expected one non-empty field path, got ""'),
    ("DIGEST:time", "*", r'expected one non-empty field path, got "\*"'),
])
def test_metadata_gate_refuses_digest_entries(key, given, reason):
    with refused(key, reason):
        Field("h", "utf8", metadata={key: given})
