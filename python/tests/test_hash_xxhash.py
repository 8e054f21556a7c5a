"""The xxHash states and one-shot functions against the xxhash module, and
the Digest class."""
import array
import copy
import io
import pickle
import sys

import pytest
import xxhash

import kestrum._native as native

# The published XXH3 default secret: a custom secret equal to it must give
# the plain XXH3 answers above 240 bytes.
DEFAULT_SECRET = bytes.fromhex(
    "b8fe6c3923a44bbe7c01812cf721ad1cded46de9839097db7240a4a4b7b3671fcb79e64eccc0e578825ad07dccff7221"
    "b8084674f743248ee03590e6813a264c3c2852bb91c300cb88d0658b1b532ea371644897a20df94e3819ef46a9deacd8"
    "a8fa763fe39c343ff9dcbbc7c70b4f1d8a51e04bcdb45931c89f7ec9d9787364eac5ac8334d3ebc3c581a0fffa1363eb"
    "170ddd51b7f0da49d316552629d4689e2b16be587d47a1fc8ff8b8d17ad031ce45cb3a8f95160428afd7fbcabb4b407e"
)


def pattern(n, salt=0):
    x = 2463534242 + salt
    out = bytearray(n)
    for i in range(n):
        x ^= (x << 13) & 0xFFFFFFFF
        x ^= x >> 17
        x ^= (x << 5) & 0xFFFFFFFF
        out[i] = x & 0xFF
    return bytes(out)


LENGTHS = [0, 1, 3, 4, 8, 15, 16, 17, 31, 32, 33, 128, 129, 240, 241, 255, 256, 257, 1023, 1024, 1025, 2049, 4097, 8191,
           8192, 16385, 70000]
INPUTS = [pattern(n, n) for n in LENGTHS]
SEEDS = [0, 1, 7, 2**31, 2**32 - 1, 2**32 + 5, 2**63 + 11, 2**64 - 1]
# Uneven pieces, crossing the 16-, 32- and 256-byte buffers of the states.
SPLITS = [[1], [3, 5, 7], [15, 17], [100, 156, 1], [64], [65536, 13]]

PEERS = {
    # class, one-shot function, peer state, peer one-shot, seed bits
    "xxh32": (native.Xxh32, native.xxh32, xxhash.xxh32, xxhash.xxh32_intdigest, 32),
    "xxh64": (native.Xxh64, native.xxh64, xxhash.xxh64, xxhash.xxh64_intdigest, 64),
    "xxh3-64": (native.Xxh3, native.xxh3, xxhash.xxh3_64, xxhash.xxh3_64_intdigest, 64),
    "xxh3-128": (native.Xxh128, native.xxh128, xxhash.xxh3_128, xxhash.xxh3_128_intdigest, 128 // 2),
}


def pieces(data, split):
    at, i = 0, 0
    while at < len(data):
        n = split[i % len(split)]
        yield data[at : at + n]
        at += n
        i += 1


@pytest.mark.parametrize("algorithm", list(PEERS))
def test_one_shot_and_streamed_digests_match_the_xxhash_module(algorithm):
    cls, function, peer_state, peer_once, seed_bits = PEERS[algorithm]
    # Bytes alone (the commonest call), and as a Digest under the token.
    for data in INPUTS:
        assert function(data) == peer_once(data), (algorithm, len(data))
        assert int(native.xxhash_digest(data, algorithm)) == peer_once(data), (algorithm, len(data))
    for seed in SEEDS:
        if seed >= 2**seed_bits:
            continue
        for data in INPUTS:
            expected = peer_once(data, seed=seed)
            assert function(data, seed) == expected, (algorithm, seed, len(data))
            for split in SPLITS:
                state = cls(seed)
                for piece in pieces(data, split):
                    state.write_bytes(piece)
                assert state.as_int() == expected, (algorithm, seed, len(data), split)
                digest = state.as_digest()
                assert digest.algorithm == algorithm and int(digest) == expected
                assert bytes(digest) == peer_state(data, seed=seed).digest()


@pytest.mark.parametrize("cls,function", [(native.Xxh3, native.xxh3), (native.Xxh128, native.xxh128)])
def test_custom_secrets_apply_above_240_bytes_only(cls, function):
    bits = 64 if cls is native.Xxh3 else 128
    peer = xxhash.xxh3_64_intdigest if bits == 64 else xxhash.xxh3_128_intdigest
    other_secret = pattern(200, 99)
    for seed in [0, 7, 2**64 - 1]:
        for data in INPUTS:
            seeded = peer(data, seed=seed)
            # The default secret given as a custom secret: the unseeded answer
            # above 240 bytes, the seeded one below.
            expected = seeded if len(data) <= 240 else peer(data, seed=0)
            assert function(data, seed, DEFAULT_SECRET) == expected, (seed, len(data))
            for split in SPLITS[:3]:
                state = cls(seed, DEFAULT_SECRET)
                for piece in pieces(data, split):
                    state.write_bytes(piece)
                assert state.as_int() == expected, (seed, len(data), split)
            custom = function(data, seed, other_secret)
            streamed = cls(seed=seed, secret=other_secret)
            streamed.write_bytes(data)
            assert streamed.as_int() == custom
            assert (custom == seeded) == (len(data) <= 240), (seed, len(data))


@pytest.mark.parametrize(
    "call,message",
    [
        (lambda: native.xxh3(b"x", 0, bytes(135)), "expected an xxh3-64 secret of at least 136 bytes, got 135"),
        (lambda: native.xxh128(b"x", 0, bytes(10)), "expected an xxh3-128 secret of at least 136 bytes, got 10"),
        (lambda: native.Xxh3(secret=bytes(135)), "expected an xxh3-64 secret of at least 136 bytes, got 135"),
        (lambda: native.Xxh128(0, bytes(1)), "expected an xxh3-128 secret of at least 136 bytes, got 1"),
        (lambda: native.Digester("md5"),
         'invalid digest algorithm expression at byte 0: expected one of xxh32, xxh64, xxh3-64, xxh3-128, got "md5"'),
        (lambda: native.xxhash_digest(b"", " sha1"),
         'invalid digest algorithm expression at byte 0: expected one of xxh32, xxh64, xxh3-64, xxh3-128, got " sha1"'),
    ],
)
def test_refusals_carry_the_rendered_errors(call, message):
    with pytest.raises(ValueError) as caught:
        call()
    assert caught.value.args == (message,)


@pytest.mark.parametrize(
    "call,exception",
    [
        (lambda: native.xxh32(b"", 2**32), OverflowError),
        (lambda: native.xxh32(b"", -1), OverflowError),
        (lambda: native.xxh64(b"", 2**64), OverflowError),
        (lambda: native.Xxh64(-1), OverflowError),
        (lambda: native.Xxh3(None), TypeError),
        (lambda: native.xxh3(b"", 0, "s" * 200), TypeError),
        (lambda: native.Xxh3(0, bytearray(200)), TypeError),
        (lambda: native.xxhash_width(None), TypeError),
        (lambda: native.xxh32(12), TypeError),
        (lambda: native.xxh32(None), TypeError),
        (lambda: native.xxh32(array.array("i", [1, 2])), TypeError),
        (lambda: native.xxh32(array.array("b", [1, 2])), TypeError),
        (lambda: native.xxh32(memoryview(b"abcdef")[::2]), ValueError),
        (lambda: native.xxh32("\ud800"), UnicodeEncodeError),
    ],
)
def test_argument_refusals(call, exception):
    with pytest.raises(exception):
        call()


def test_content_forms_feed_the_same_bytes():
    expected = xxhash.xxh32_intdigest("é".encode())
    assert native.xxh32("é") == expected
    for form in [b"\xc3\xa9", bytearray(b"\xc3\xa9"), memoryview(b"\xc3\xa9"), array.array("B", b"\xc3\xa9")]:
        assert native.xxh32(form) == expected
        state = native.Xxh32()
        state.write_bytes(form)
        assert state.as_int() == expected
    with pytest.raises(TypeError, match="digest content must be str, bytes, or an object supporting the buffer"):
        native.Xxh3().write_bytes(5)
    with pytest.raises(ValueError, match="^digest content must be a contiguous buffer$"):
        native.Xxh3().write_bytes(memoryview(b"abcdef")[::2])
    assert native.xxh64(b"", 2**64 - 1) == xxhash.xxh64_intdigest(b"", seed=2**64 - 1)
    assert native.Xxh64(True).as_int() == native.Xxh64(1).as_int()


def test_algorithm_questions():
    assert [native.xxhash_bits(a) for a in ["xxh32", "XXH64", " xxh3 ", "xxh128 "]] == [32, 64, 64, 128]
    assert [native.xxhash_width(a) for a in ["xxh32", "xxh64", "xxh3-64", "xxh3-128"]] == [4, 8, 8, 16]
    assert [native.xxhash_is_secretable(a) for a in ["xxh32", "xxh64", "xxh3", "xxh128"]] == [False, False, True, True]
    assert all(native.xxhash_is_seedable(a) for a in ["xxh32", "xxh64", "xxh3", "xxh128"])
    assert native.xxhash_secret_minimum_length() == 136
    d = native.xxhash_digest(b"abc", "XXH3")
    assert d.algorithm == "xxh3-64" and int(d) == xxhash.xxh3_64_intdigest(b"abc")
    assert int(native.xxhash_digest("abc", "xxh32")) == xxhash.xxh32_intdigest(b"abc")


@pytest.mark.parametrize("cls", [native.Xxh32, native.Xxh64, native.Xxh3, native.Xxh128])
def test_streaming_states_finish_without_consuming_and_copy_independently(cls):
    state = cls(5)
    state.write_bytes(b"a")
    assert state.as_int() == state.as_int()
    twin = copy.copy(state)
    deep = copy.deepcopy(state)
    state.write_bytes(b"c")
    twin.write_bytes(b"b")
    assert type(twin) is cls and twin.seed == 5
    ab, ac = cls(5), cls(5)
    ab.write_bytes(b"ab")
    ac.write_bytes(b"ac")
    assert (twin.as_int(), state.as_int(), deep.as_int()) == (ab.as_int(), ac.as_int(), _fed(cls, 5, b"a"))
    state.clear()
    assert state.as_int() == cls(5).as_int() and state.seed == 5
    assert repr(state) == f"{cls.__name__}(seed=5)"
    with pytest.raises(TypeError):
        hash(state)
    assert state != cls(5)


def _fed(cls, seed, data):
    state = cls(seed)
    state.write_bytes(data)
    return state.as_int()


def test_secret_properties_and_clear_keep_the_configuration():
    secret = pattern(150, 3)
    state = native.Xxh128(7, secret)
    assert state.secret == secret and native.Xxh3().secret is None and native.Xxh128().algorithm == "xxh3-128"
    data = pattern(1000, 4)
    state.write_bytes(data)
    before = state.as_int()
    state.clear()
    state.write_bytes(data)
    assert state.as_int() == before == native.xxh128(data, 7, secret)
    assert repr(state) == "Xxh128(seed=7)"


def test_digester_chooses_its_algorithm_at_run_time():
    data = pattern(500, 8)
    for token, algorithm, peer in [
        ("xxh32", "xxh32", lambda d, s: xxhash.xxh32_intdigest(d, seed=s % 2**32)),
        ("XXH64", "xxh64", lambda d, s: xxhash.xxh64_intdigest(d, seed=s)),
        ("  XXH3 ", "xxh3-64", lambda d, s: xxhash.xxh3_64_intdigest(d, seed=s)),
        ("xxh128", "xxh3-128", lambda d, s: xxhash.xxh3_128_intdigest(d, seed=s)),
    ]:
        for seed in [None, 0, 2**32 + 9]:
            state = native.Digester(token, seed=seed)
            for piece in pieces(data, [77, 3]):
                state.write_bytes(piece)
            assert state.as_int() == peer(data, seed or 0), (token, seed)
            assert state.as_digest().algorithm == state.algorithm == algorithm
            state.clear()
            assert state.as_int() == peer(b"", seed or 0)
        assert repr(native.Digester(token)) == f'Digester("{algorithm}")'
    assert native.Digester().algorithm == "xxh3-64"
    with pytest.raises(TypeError):
        native.Digester("xxh32", 5)


class ChunkSource:
    def __init__(self, chunks):
        self.chunks = list(chunks)
        self.sizes = []

    def read(self, size):
        self.sizes.append(size)
        if not self.chunks:
            return b""
        chunk = self.chunks.pop(0)
        if isinstance(chunk, Exception):
            raise chunk
        return chunk


@pytest.mark.parametrize("cls", [native.Xxh32, native.Xxh64, native.Xxh3, native.Xxh128, native.Digester])
def test_readers_feed_to_exhaustion(cls):
    data = pattern(100_000, 6)
    state = cls()
    assert state.write_reader(io.BytesIO(data)) == 100_000
    reference = cls()
    reference.write_bytes(data)
    assert state.as_int() == reference.as_int()

    chunks = ChunkSource([b"abc", bytearray(b"de"), memoryview(b"fg"), "é"])
    mixed = cls()
    assert mixed.write_reader(chunks) == 9
    assert chunks.sizes == [65536] * 5
    reference = cls()
    reference.write_bytes("abcdefgé")
    assert mixed.as_int() == reference.as_int()
    assert cls().write_reader(io.BytesIO(b"")) == 0

    failing = cls()
    with pytest.raises(KeyError):
        failing.write_reader(ChunkSource([b"one", b"two", KeyError("boom")]))
    reference = cls()
    reference.write_bytes(b"onetwo")
    assert failing.as_int() == reference.as_int()


@pytest.mark.parametrize(
    "answer,exception,message",
    [
        (b"x" * 65537, OSError, "binary file read() returned more data than requested"),
        ("x" * 65537, OSError, "text file read() returned more characters than requested"),
        (12, TypeError, "file read() must return str or bytes-like data"),
    ],
)
def test_reader_answers_are_checked(answer, exception, message):
    with pytest.raises(exception) as caught:
        native.Xxh64().write_reader(ChunkSource([answer]))
    assert str(caught.value) == message


def test_a_long_str_answer_waits_for_the_next_round():
    text = "é" * 65536  # 131,072 UTF-8 bytes from one read
    state = native.Xxh3()
    assert state.write_reader(ChunkSource([text])) == 131072
    assert state.as_int() == xxhash.xxh3_64_intdigest(text.encode())


def test_borrows_refuse_reentry_from_the_source():
    state = native.Xxh3()
    seen = []

    class Reentrant:
        def __init__(self):
            self.done = False

        def read(self, size):
            if self.done:
                return b""
            self.done = True
            for call in (state.as_int, lambda: state.write_bytes(b"x")):
                with pytest.raises(RuntimeError) as caught:
                    call()
                seen.append(str(caught.value))
            return b"abc"

    assert state.write_reader(Reentrant()) == 3
    assert seen == ["Already mutably borrowed", "Already borrowed"]
    assert state.as_int() == xxhash.xxh3_64_intdigest(b"abc")


# ---- Digest ------------------------------------------------------------------


def test_digest_forms_round_trip():
    d = native.Digest("xxh3-64:00000000000000ff")
    assert d == native.Digest("  XXH3:00000000000000FF ") == native.Digest.from_int("xxh3", 255)
    assert (d.algorithm, d.width, d.bits, int(d), len(d), str(d)) == ("xxh3-64", 8, 64, 255, 8, "xxh3-64:00000000000000ff")
    assert repr(d) == 'Digest("xxh3-64:00000000000000ff")'
    assert hex(d) == "0xff" and bytes(d) == bytes(7) + b"\xff"
    wide = native.Digest.from_int("xxh128", 2**128 - 2)
    assert str(wide) == "xxh3-128:" + "f" * 31 + "e"
    assert native.Digest.from_bytes("xxh3-128", bytes(wide)) == wide == native.Digest(str(wide))
    assert native.Digest.from_int("xxh32", 2**32 + 5) == native.Digest.from_int("xxh32", 5)
    assert int(native.Digest.from_int("xxh64", True)) == 1
    zero = native.Digest.from_bytes("xxh3-128", bytes(16))
    assert bool(zero) and len(zero) == 16 and bytes(zero) == bytes(16)
    for value in [d, wide, zero]:
        assert pickle.loads(pickle.dumps(value)) == value
        assert copy.deepcopy(value) == value and type(copy.copy(value)) is native.Digest


def test_digests_made_and_dropped_by_the_thousand_keep_their_values_and_their_class():
    # Dropped digests are made again from kept memory: the ones still held
    # keep their values, and the class's reference count comes back.
    before = sys.getrefcount(native.Digest)
    held = []
    for k in range(2000):
        d = native.xxhash_digest(k.to_bytes(4, "little"), "xxh64")
        if k % 3 == 0:
            held.append((k, d))
        native.Digest.from_int("xxh32", k)
    del d
    count = sys.getrefcount(native.Digest)
    assert count == before + len(held)
    for k, d in held:
        assert type(d) is native.Digest
        assert (d.algorithm, int(d)) == ("xxh64", xxhash.xxh64_intdigest(k.to_bytes(4, "little")))
    del held, d
    count = sys.getrefcount(native.Digest)
    assert count == before


def test_digest_order_and_hash():
    x64 = native.Digest.from_int("xxh64", 5)
    x3 = native.Digest.from_int("xxh3-64", 5)
    assert x64 != x3 and x64 < x3
    assert native.Digest.from_int("xxh3-128", 0) > native.Digest.from_int("xxh3-64", 2**64 - 1)
    assert native.Digest.from_int("xxh32", 2**32 - 1) < native.Digest.from_int("xxh64", 0)
    assert x64 != 5 and (x64 == 5) is False
    with pytest.raises(TypeError):
        x64 < 5
    for d in [x64, x3, native.Digest.from_int("xxh3-128", 2**100)]:
        stable = d.stable_hash()
        message = ["xxh32", "xxh64", "xxh3-64", "xxh3-128"].index(d.algorithm).to_bytes(8, "little")
        assert stable == xxhash.xxh3_64_intdigest(message + int(d).to_bytes(16, "little"))
        signed = stable - 2**64 if stable >= 2**63 else stable
        assert hash(d) == (-2 if signed == -1 else signed)
    assert len({x64, native.Digest.from_int("xxh64", 5), x3}) == 2


@pytest.mark.parametrize(
    "call,exception,message",
    [
        (lambda: native.Digest("xxh64:" + "0" * 15), ValueError,
         "invalid digest expression at byte 6: expected 16 xxh64 hex digits, got 15"),
        (lambda: native.Digest("xxh64:" + "0" * 15 + "g"), ValueError,
         "invalid digest expression at byte 6: expected hexadecimal digits, got invalid digit found in string"),
        (lambda: native.Digest("md5:00"), ValueError,
         'invalid digest algorithm expression at byte 0: expected one of xxh32, xxh64, xxh3-64, xxh3-128, got "md5"'),
        (lambda: native.Digest.from_bytes("xxh64", bytes(7)), ValueError,
         "invalid digest expression at byte 0: expected 8 xxh64 bytes, got 7"),
        (lambda: native.Digest.from_bytes("xxh64", bytearray(8)), TypeError, None),
        (lambda: native.Digest.from_int("xxh64", -1), OverflowError, None),
        (lambda: native.Digest.from_int("xxh64", 2**128), OverflowError, None),
        (lambda: native.Digest(5), TypeError, None),
    ],
)
def test_digest_refusals(call, exception, message):
    with pytest.raises(exception) as caught:
        call()
    if message is not None:
        assert caught.value.args == (message,)
    else:
        assert any("while processing" in note for note in getattr(caught.value, "__notes__", []))


class TokenText(str):
    pass


def test_algorithm_tokens_answer_their_own_algorithm_call_after_call():
    # More distinct token objects than any small cache of recent tokens holds,
    # built at run time so that equal texts are distinct objects, taken in
    # rounds: each must answer its own algorithm every time.
    spellings = {"xxh32": "xxh32", "XXH32": "xxh32", "xxh64": "xxh64", " xxh64": "xxh64", "xxh3": "xxh3-64",
                 "xxh3-64": "xxh3-64", "XXH3": "xxh3-64", "xxh128": "xxh3-128", "xxh3-128": "xxh3-128",
                 "xxh128 ": "xxh3-128", "Xxh3-128": "xxh3-128", "XxH64": "xxh64"}
    tokens = [("".join(list(text)), expected) for text, expected in spellings.items()]
    tokens += [(TokenText(text), expected) for text, expected in spellings.items()]
    peers = {"xxh32": xxhash.xxh32_intdigest, "xxh64": xxhash.xxh64_intdigest,
             "xxh3-64": xxhash.xxh3_64_intdigest, "xxh3-128": xxhash.xxh3_128_intdigest}
    for round_ in range(3):
        for token, expected in tokens[round_:] + tokens[:round_]:
            d = native.xxhash_digest(b"abc", token)
            assert (d.algorithm, int(d)) == (expected, peers[expected](b"abc")), token
            assert native.xxhash_width(token) == native.xxhash_width(expected)
    # A refused token is refused however often good ones came before it, and
    # tokens seen once are not held without bound.
    bad = "".join(["sha", "1"])
    for _ in range(3):
        with pytest.raises(ValueError, match='got "sha1"'):
            native.xxhash_digest(b"", bad)
    seen = "".join(["xxh", "64"])
    before = sys.getrefcount(seen)
    for _ in range(20):
        native.xxhash_digest(b"", seen)
    assert sys.getrefcount(seen) <= before + 1
    for text, _ in tokens * 2:
        native.xxhash_width("".join(list(text)))
    assert sys.getrefcount(seen) == before
