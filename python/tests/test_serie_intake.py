"""Arrow data taken in from outside: a column typed by what its array proves
(nulls kept in children count), hostile stream batches refused before any
kernel reads them, wrong argument types named as such, column texts that
rebuild their columns, and chunked row reads."""

import ctypes
import datetime
import decimal
import pickle
import re
import struct
import subprocess
import sys
import textwrap
import uuid
import zoneinfo

import numpy as np
import pyarrow as pa
import pytest
from test_serie_arrow import ZOO

import kestrum._native as native
from kestrum._native import ChunkedSerie, Field, Serie, SerieReader, TxHasher

# ---- Nullability of a column typed by its own array --------------------------------------

NULLS_IN_CHILDREN = {
    "run_end": pa.RunEndEncodedArray.from_arrays(pa.array([2, 3], pa.int32()), pa.array([1.5, None])),
    "dictionary": pa.DictionaryArray.from_arrays(pa.array([0, 1, 0], pa.int32()), pa.array(["a", None])),
    "sparse_union": pa.UnionArray.from_sparse(
        pa.array([0, 1], pa.int8()), [pa.array([1, None], pa.int32()), pa.array(["x", None])]
    ),
    "dense_union": pa.UnionArray.from_dense(
        pa.array([0, 1], pa.int8()), pa.array([0, 0], pa.int32()), [pa.array([None], pa.int64()), pa.array(["x"])]
    ),
}

INTAKES = {
    "from_arrow_array": lambda a: Serie.from_arrow_array(a),
    "from_": lambda a: Serie.from_(a),
    "chunked": lambda a: ChunkedSerie.from_arrow_chunked_array(pa.chunked_array([a, a])).into_serie(),
}


@pytest.mark.parametrize("intake", sorted(INTAKES))
@pytest.mark.parametrize("name", sorted(NULLS_IN_CHILDREN))
def test_nulls_held_in_children_make_the_column_nullable(name, intake):
    s = INTAKES[intake](NULLS_IN_CHILDREN[name])
    assert s.null_count() >= 1
    assert s.field.nullable
    # The column's own written forms read back.
    back = pickle.loads(pickle.dumps(s))
    assert back == s and back.field == s.field
    assert Serie._from_pickle(list(s), s.field) == s


@pytest.mark.parametrize("name", sorted(NULLS_IN_CHILDREN))
def test_a_required_field_refuses_nulls_held_in_children(name):
    array = NULLS_IN_CHILDREN[name]
    required = Serie.from_arrow_array(array).field
    required.set_nullable(False)
    with pytest.raises(ValueError, match="non-nullable|not null"):
        Serie.from_arrow_array(array, required)


# ---- Flat arrays taken over as they are ---------------------------------------------------

FLAT = {
    **{t: pa.array([None if k % 5 == 1 else k % 100 for k in range(70)], t)
       for t in ("int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64", "float32", "float64")},
    "float16": pa.array(np.array([k / 4 for k in range(70)], np.float16), mask=np.arange(70) % 5 == 1),
    "bool": pa.array([None if k % 5 == 1 else k % 3 == 0 for k in range(70)], pa.bool_()),
    # Offset layouts are taken over too, their bytes sized by the last offset.
    **{t: pa.array([None if k % 5 == 1 else "ñ" * (k % 4) + str(k) for k in range(70)], t)
       for t in ("string", "large_string")},
    **{t: pa.array([None if k % 5 == 1 else b"\xff" * (k % 4) for k in range(70)], t)
       for t in ("binary", "large_binary")},
}


@pytest.mark.parametrize("name", sorted(FLAT))
def test_flat_arrays_cross_in_with_their_offsets_and_nulls(name):
    full = FLAT[name]
    # Slices that start inside a bitmap byte, hold no null, or hold nothing.
    parts = [full, full.slice(3, 50), full.slice(2, 3), full.slice(11, 0), full.drop_null().slice(5)]
    for part in parts:
        s = Serie.from_arrow_array(part)
        assert s.into_arrow_array().equals(part)
        assert s.null_count() == part.null_count
        assert s.field.nullable == (part.null_count > 0)
    chunked = ChunkedSerie.from_arrow_chunked_array(pa.chunked_array(parts))
    assert chunked.into_arrow_chunked_array().to_pylist() == pa.chunked_array(parts).to_pylist()
    assert chunked.field.nullable


class UnknownNullCount:
    """An int64 exporter that leaves the null count to be counted (-1)."""

    def __init__(self, array):
        self.array = array

    def __arrow_c_array__(self, requested_schema=None):
        from pyarrow.cffi import ffi

        schema, array = self.array.__arrow_c_array__()
        c = ffi.cast("struct ArrowArray*", ctypes_pointer(array, b"arrow_array"))
        c.null_count = -1
        return schema, array


def ctypes_pointer(capsule, name):
    get = ctypes.pythonapi.PyCapsule_GetPointer
    get.restype, get.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
    return get(capsule, name)


@pytest.mark.parametrize("values", [[1, None, 3, None], [1, 2, 3]], ids=["nulls", "no_null"])
def test_a_null_count_left_unknown_is_counted_from_the_bitmap(values):
    array = pa.array(values, pa.int64())
    s = Serie.from_arrow_array(UnknownNullCount(array))
    assert s.null_count() == array.null_count
    assert s.field.nullable == (array.null_count > 0)
    assert s.into_arrow_array().equals(array)
    chunked = ChunkedSerie.from_arrow_chunked_array([UnknownNullCount(array), UnknownNullCount(array.slice(1))])
    assert chunked.null_count() == array.null_count + array.slice(1).null_count


class UnderField:
    """An exporter of an array under a field of its own."""

    def __init__(self, array, field):
        self.array, self.field = array, field

    def __arrow_c_array__(self, requested_schema=None):
        return self.field.__arrow_c_schema__(), self.array.__arrow_c_array__()[1]


def test_flat_columns_keep_their_own_field_metadata():
    array = pa.array([1, 2, 3], pa.int64())
    tagged = UnderField(array, pa.field("x", pa.int64(), metadata={"k": "v"}))
    for _ in range(2):
        assert dict(Serie.from_arrow_array(tagged).field.metadata.items()) == {"k": "v"}
        assert dict(Serie.from_arrow_array(array).field.metadata.items()) == {}
        assert dict(ChunkedSerie.from_arrow_chunked_array([tagged]).field.metadata.items()) == {"k": "v"}


# ---- Hostile stream batches ------------------------------------------------------------

# Each case exports a sound batch through the C data interface and falsifies
# one count or buffer in the exported structs, which then reach the intake
# as they are: through a C stream whose batches are patched as they are
# pulled, or through a batch exporter. Run in a child process: before the
# batches were checked, some of these ended the process.
HOSTILE = textwrap.dedent(
    """
    import ctypes
    import sys
    import pyarrow as pa
    from pyarrow.cffi import ffi
    import kestrum._native as native

    case, intake = sys.argv[1], sys.argv[2]
    kept = []
    patch_column_schema = lambda s: None
    top = lambda c: None

    def raising_release(c):
        # A release written in Python that raises once it has released.
        original = c.release
        release_type = ctypes.CFUNCTYPE(None, ctypes.c_void_p)

        def release(at):
            struct = ffi.cast("struct ArrowArray*", at)
            struct.release = original
            original(struct)
            raise RuntimeError("release failed")

        callback = release_type(release)
        kept.append(callback)
        c.release = ffi.cast("void(*)(struct ArrowArray*)", ctypes.cast(callback, ctypes.c_void_p).value)

    if case == "schema_children_negative":
        column = pa.array([{"a": 1}], pa.struct([("a", pa.int64())]))
        patch_column = lambda c: None
        patch_column_schema = lambda s: setattr(s, "n_children", -1)
    elif case == "array_children_negative":
        column = pa.array([{"a": 1}], pa.struct([("a", pa.int64())]))
        patch_column = lambda c: setattr(c, "n_children", -1)
    elif case == "raising_release":
        column = pa.array([1, 2, 3], pa.int64())
        patch_column = lambda c: setattr(c, "null_count", -(2 ** 63))
        top = raising_release
    elif case == "union_child_null_count":
        column = pa.UnionArray.from_sparse(pa.array([0, 1, 0], pa.int8()),
                                           [pa.array([1, 2, 3], pa.int32()), pa.array(["x", "y", "z"])])
        patch_column = lambda c: setattr(c.children[0], "null_count", -2)
    elif case == "map_keys_claim_nulls":
        column = pa.array([[("k", 1)], [("a", 2), ("b", 3)]], pa.map_(pa.string(), pa.int32()))
        absent_first = ffi.new("uint8_t[1]", [0b110])

        def patch_column(c):
            keys = c.children[0].children[0]
            keys.buffers[0] = absent_first
            keys.null_count = 1
    elif case == "struct_child_too_short":
        column = pa.array([{"a": 1}, {"a": 2}, {"a": 3}], pa.struct([("a", pa.int64())]))
        patch_column = lambda c: setattr(c.children[0], "length", 1)
    elif case == "null_count_min":
        column = pa.array([1, 2, 3], pa.int64())
        patch_column = lambda c: setattr(c, "null_count", -(2 ** 63))
    elif case == "values_buffer_missing":
        column = pa.array([1, 2, 3], pa.int64())
        patch_column = lambda c: c.buffers.__setitem__(1, ffi.NULL)
    elif case == "bitmap_missing_under_nulls":
        column = pa.array([True, None, False], pa.bool_())
        patch_column = lambda c: c.buffers.__setitem__(0, ffi.NULL)
    elif case == "offset_overflows_values":
        column = pa.array([1.5, 2.5], pa.float64())
        patch_column = lambda c: setattr(c, "offset", 2 ** 61)
    elif case == "view_sizes_missing":
        column = pa.array([b"x" * 40, None, b"y" * 20], pa.binary_view())
        patch_column = lambda c: c.buffers.__setitem__(c.n_buffers - 1, ffi.NULL)
    elif case == "text_offset_past_its_buffer":
        column = pa.array(["ab", "c"], pa.large_string())
        patch_column = lambda c: setattr(c, "offset", 2 ** 40)
    elif case == "list_offset_past_its_buffer":
        column = pa.array([[1], [2, 3]], pa.list_(pa.int8()))
        patch_column = lambda c: setattr(c, "offset", 2 ** 40)
    elif case == "values_past_their_memory":
        column = pa.array([1, 2, 3], pa.int64())
        patch_column = lambda c: setattr(c, "length", 2 ** 40)
    elif case == "bitmap_past_its_memory":
        column = pa.array([1, None, 3], pa.int8())
        patch_column = lambda c: setattr(c, "length", 2 ** 44)
    elif case == "binary_offsets_past_their_data":
        # Arrow's importer sizes the data buffer by the last offset: 2 bytes
        # here, claimed as 4 GiB.
        column = pa.array([b"ab"], pa.large_binary())
        past = ffi.new("int64_t[2]", [27, 2 ** 32 - 1])
        kept.append(past)
        patch_column = lambda c: c.buffers.__setitem__(1, past)
    elif case == "text_offsets_past_their_data":
        column = pa.array(["ab"], pa.string())
        past = ffi.new("int32_t[2]", [27, 2 ** 31 - 1])
        kept.append(past)
        patch_column = lambda c: c.buffers.__setitem__(1, past)
    elif case == "view_data_past_its_memory":
        # A view placed past the data its buffer holds, within the size the
        # buffer claims.
        column = pa.array([b"x" * 40, None, b"y" * 20], pa.binary_view())
        views, sizes = ffi.new("int32_t[12]"), ffi.new("int64_t[1]", [2 ** 31 - 1])
        kept.extend([views, sizes])

        def patch_column(c):
            ffi.memmove(views, c.buffers[1], 48)
            views[3] = 2 ** 31 - 64
            c.buffers[1] = views
            c.buffers[c.n_buffers - 1] = sizes
    elif case == "null_count_disagrees_with_bitmap":
        column = pa.array([1, None, 3], pa.int64())
        patch_column = lambda c: setattr(c, "null_count", 0)
    patch = lambda c: (patch_column(c.children[0]), top(c))
    patch_schema = lambda s: patch_column_schema(s.children[0])
    batch = pa.RecordBatch.from_arrays([column], ["c"])

    capsule = ctypes.pythonapi.PyCapsule_New
    capsule.restype = ctypes.py_object
    capsule.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
    address = lambda p: int(ffi.cast("uintptr_t", p))
    capsule_pointer = ctypes.pythonapi.PyCapsule_GetPointer
    capsule_pointer.restype = ctypes.c_void_p
    capsule_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]

    class StreamExporter:
        def __init__(self, source=None, patched=None, patched_schema=None, unpatched=0):
            self.source = source if source is not None else pa.RecordBatchReader.from_batches(batch.schema, [batch])
            self.patched = patched or patch
            self.patched_schema = patched_schema or patch_schema
            self.unpatched = unpatched  # batches handed over as they are before the patched ones

        def __arrow_c_stream__(self, requested_schema=None):
            inner = ffi.new("struct ArrowArrayStream*")
            if hasattr(self.source, "_export_to_c"):
                self.source._export_to_c(address(inner))
            else:
                # Moved out of the source's own capsule.
                held = self.source.__arrow_c_stream__()
                exported = ffi.cast("struct ArrowArrayStream*", capsule_pointer(held, b"arrow_array_stream"))
                ffi.memmove(inner, exported, ffi.sizeof("struct ArrowArrayStream"))
                exported.release = ffi.NULL
            outer = ffi.new("struct ArrowArrayStream*")
            handed = [0]

            @ffi.callback("int(struct ArrowArrayStream*, struct ArrowSchema*)")
            def get_schema(_, out):
                code = inner.get_schema(inner, out)
                if code == 0:
                    self.patched_schema(out)
                return code

            @ffi.callback("int(struct ArrowArrayStream*, struct ArrowArray*)")
            def get_next(_, out):
                code = inner.get_next(inner, out)
                if code == 0 and out.release != ffi.NULL:
                    handed[0] += 1
                    if handed[0] > self.unpatched:
                        self.patched(out)
                return code

            @ffi.callback("const char*(struct ArrowArrayStream*)")
            def get_last_error(_):
                return inner.get_last_error(inner)

            @ffi.callback("void(struct ArrowArrayStream*)")
            def release(stream):
                # The inner stream is released at the end: this may be called
                # while the intake's error is already set.
                stream.release = ffi.NULL

            outer.get_schema, outer.get_next = get_schema, get_next
            outer.get_last_error, outer.release = get_last_error, release
            kept.extend([inner, outer, get_schema, get_next, get_last_error, release])
            return capsule(address(outer), b"arrow_array_stream", None)

    class BatchExporter:
        def __init__(self, data, patched, patched_schema):
            self.data, self.patched, self.patched_schema = data, patched, patched_schema

        def __arrow_c_array__(self, requested_schema=None):
            c_schema, c_array = ffi.new("struct ArrowSchema*"), ffi.new("struct ArrowArray*")
            self.data._export_to_c(address(c_array), address(c_schema))
            self.patched(c_array)
            self.patched_schema(c_schema)
            kept.extend([c_schema, c_array])
            return capsule(address(c_schema), b"arrow_schema", None), capsule(address(c_array), b"arrow_array", None)

    class ChunkedExporter:
        # Taken for a pyarrow.ChunkedArray, whose chunks cross as one stream:
        # the first chunk as it is, the second patched.
        __class__ = property(lambda self: pa.ChunkedArray)
        num_chunks = 2

        def __arrow_c_stream__(self, requested_schema=None):
            chunks = pa.chunked_array([column, column])
            return StreamExporter(chunks, lambda c: (patch_column(c), top(c)), patch_column_schema,
                                  unpatched=1).__arrow_c_stream__()

    calls = {
        "chunked_from_chunked_array": lambda: native.ChunkedSerie.from_arrow_chunked_array(ChunkedExporter()),
        "reader_from_arrow_reader": lambda: list(native.SerieReader.from_arrow_reader(StreamExporter())),
        "reader_from_": lambda: list(native.SerieReader.from_(StreamExporter())),
        "serie_from_arrow_reader": lambda: native.Serie.from_arrow_reader(StreamExporter()),
        "chunked_from_arrow_reader": lambda: native.ChunkedSerie.from_arrow_reader(StreamExporter()),
        "serie_from_batches": lambda: native.Serie.from_arrow_reader([BatchExporter(batch, patch, patch_schema)]),
        "serie_from_arrow_array": lambda: native.Serie.from_arrow_array(
            BatchExporter(column, lambda c: (patch_column(c), top(c)), patch_column_schema)),
        "chunked_from_arrays": lambda: native.ChunkedSerie.from_arrow_chunked_array(
            [BatchExporter(column, lambda c: (patch_column(c), top(c)), patch_column_schema)]),
    }
    try:
        calls[intake]()
    except ValueError as e:
        print("ValueError", e)
    else:
        print("accepted")
    for stream in kept:
        if (isinstance(stream, ffi.CData) and ffi.typeof(stream) is ffi.typeof("struct ArrowArrayStream*")
                and stream.release != ffi.NULL):
            stream.release(stream)
    """
)


@pytest.mark.parametrize(
    "intake",
    ["reader_from_arrow_reader", "reader_from_", "serie_from_arrow_reader", "chunked_from_arrow_reader",
     "serie_from_batches", "serie_from_arrow_array", "chunked_from_arrays", "chunked_from_chunked_array"],
)
@pytest.mark.parametrize(
    "case",
    ["union_child_null_count", "map_keys_claim_nulls", "struct_child_too_short", "null_count_min",
     "null_count_disagrees_with_bitmap", "values_buffer_missing", "bitmap_missing_under_nulls",
     "offset_overflows_values", "schema_children_negative", "array_children_negative", "raising_release",
     "view_sizes_missing", "text_offset_past_its_buffer", "list_offset_past_its_buffer", "values_past_their_memory",
     "bitmap_past_its_memory", "binary_offsets_past_their_data", "text_offsets_past_their_data",
     "view_data_past_its_memory"],
)
def test_hostile_stream_batches_are_refused_before_use(case, intake):
    done = subprocess.run([sys.executable, "-c", HOSTILE, case, intake], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.startswith("ValueError"), done.stdout + done.stderr[-2000:]


# A forked child checks the offsets it is handed in its own memory: here they
# sit in a page the child mapped after the fork, which its parent does not
# have, after the parent had imported text before the fork.
FORKED_CHILD_OFFSETS = textwrap.dedent(
    """
    import ctypes, mmap, os
    import numpy as np
    import pyarrow as pa
    from kestrum._native import Serie

    assert Serie.from_arrow_array(pa.array(["before", "fork"])).into_arrow_array().to_pylist() == ["before", "fork"]
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            page = mmap.mmap(-1, mmap.PAGESIZE)
            offsets = np.frombuffer(page, dtype=np.int32, count=3)
            offsets[:] = [0, 2, 3]
            at = ctypes.addressof(ctypes.c_char.from_buffer(page))
            array = pa.Array.from_buffers(pa.utf8(), 2, [None, pa.foreign_buffer(at, 12, base=page), pa.py_buffer(b"abc")])
            code = 0 if Serie.from_arrow_array(array).into_arrow_array().to_pylist() == ["ab", "c"] else 2
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    print(os.waitstatus_to_exitcode(status))
    """
)


def test_a_forked_child_reads_offsets_in_its_own_memory():
    done = subprocess.run([sys.executable, "-c", FORKED_CHILD_OFFSETS], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.strip() == "0", done.stdout + done.stderr[-2000:]


# ---- Wrong argument types -------------------------------------------------------------

WRONG_TYPES = {
    "xxhash_row_digests": lambda: native.xxhash_row_digests(None),
    "xxhash_column_digests": lambda: native.xxhash_column_digests(5, Field("a", "int64")),
    "apply_arrow_batch": lambda: Field("row", "struct<a: int64>").apply_arrow_batch(5),
    "row_txhashes": lambda: TxHasher().row_txhashes(None, None),
    "from_arrow_reader": lambda: Serie.from_arrow_reader([object()]),
}


@pytest.mark.parametrize("call", sorted(WRONG_TYPES))
def test_a_wrong_argument_type_is_a_type_error(call):
    with pytest.raises(TypeError, match="expected"):
        WRONG_TYPES[call]()


# ---- Column texts ------------------------------------------------------------------------

NAMESPACE = {n: getattr(native, n) for n in dir(native) if not n.startswith("_")}
NAMESPACE.update(datetime=datetime, Decimal=decimal.Decimal, zoneinfo=zoneinfo, UUID=uuid.UUID)

FINER_THAN_MICROSECONDS = {
    "timestamp_ns": pa.array([1_715_000_000_123_456_789, None], pa.timestamp("ns")),
    "timestamp_zone_ns": pa.array([1_715_000_000_123_456_789], pa.timestamp("ns", tz="Europe/Paris")),
    "duration_ns": pa.array([1_500, -1], pa.duration("ns")),
    "time_ns": pa.array([1_500], pa.time64("ns")),
    "struct_with_infinity": pa.array(
        [{"u": 1, "f": float("inf")}],
        pa.struct([("u", pa.int64()), ("f", pa.float64())]),
    ),
}


@pytest.mark.parametrize("name", sorted(ZOO) + sorted(FINER_THAN_MICROSECONDS))
def test_a_column_text_rebuilds_the_column(name):
    s = Serie.from_arrow_array(ZOO.get(name, FINER_THAN_MICROSECONDS.get(name)))
    text = repr(s)
    assert text.startswith("Serie.from_scalars(")
    back = eval(text, NAMESPACE)
    assert back == s
    assert back.field == s.field


def test_rows_are_written_in_the_forms_from_scalars_takes():
    # A union row keeps its type id; a record row is its children's values.
    assert "[[0, 1], [1, 'x'], [0, None]]" in repr(Serie.from_arrow_array(ZOO["dense_union"]))
    assert "[[1, 'x'], None, [None, 'y']]" in repr(Serie.from_arrow_array(ZOO["struct"]))


# ---- Chunked rows --------------------------------------------------------------------------


def test_rows_of_many_chunks_are_found_by_their_position():
    chunks = [pa.array([k, k + 1000], pa.int64()) for k in range(300)] + [pa.array([], pa.int64())]
    chunked = ChunkedSerie.from_arrow_chunked_array(pa.chunked_array(chunks))
    expected = pa.chunked_array(chunks)
    for i in (0, 1, 2, 299, 300, 598, 599, -1, -600):
        assert chunked[i].as_py() == expected[i].as_py()
        assert chunked.get(i % 600).as_py() == expected[i].as_py()
    assert chunked[250:253].as_py() == expected[250:253].to_pylist()
    with pytest.raises(IndexError):
        chunked[600]


# ---- Text from outside ---------------------------------------------------------------------


def _strings(data, offsets, valid=None, typ=pa.string()):
    width = 8 if typ in (pa.large_string(), pa.large_binary()) else 4
    offsets = b"".join(o.to_bytes(width, "little") for o in offsets)
    validity = None if valid is None else pa.py_buffer(bytes([sum(1 << i for i, v in enumerate(valid) if v)]))
    rows = len(offsets) // width - 1
    return pa.Array.from_buffers(typ, rows, [validity, pa.py_buffer(offsets), pa.py_buffer(data)])


@pytest.mark.parametrize("typ", [pa.string(), pa.large_string()])
@pytest.mark.parametrize(
    "data, offsets, valid, accepted",
    [
        ("añb".encode(), [0, 1, 3, 4], None, True),
        # A value starting inside a character: every byte is UTF-8 together, not each value.
        ("ñ".encode(), [0, 1, 2], None, False),
        (b"a\xffb", [0, 1, 2, 3], None, False),
        # Bytes under an absent row are never read.
        (b"a\xffb", [0, 1, 2, 3], [True, False, True], True),
    ],
)
def test_text_from_outside_is_utf8_value_by_value(typ, data, offsets, valid, accepted):
    array = _strings(data, offsets, valid, typ)
    if accepted:
        assert Serie.from_arrow_array(array).as_py() == array.to_pylist()
    else:
        with pytest.raises(ValueError, match="UTF8|UTF-8"):
            Serie.from_arrow_array(array)


def _swapped(offsets, at):
    offsets = list(offsets)
    offsets[at], offsets[at + 1] = offsets[at + 1], offsets[at]
    return offsets


ASCII_RUN = b"a" * 150 + "ñ".encode() + b"a" * 10


# Long enough that the checks run over whole blocks of bytes and of offsets.
@pytest.mark.parametrize("typ", [pa.string(), pa.large_string()])
@pytest.mark.parametrize(
    "data, offsets, refusal",
    [
        (b"a" * 200 + b"\xff", range(202), "Invalid UTF8 sequence at string index 200"),
        (b"a" * 70 + b"\xff" + b"a" * 129, range(201), "Invalid UTF8 sequence at string index 70"),
        (ASCII_RUN, range(163), "Invalid UTF8 sequence at string index 150"),
        (ASCII_RUN, [*range(151), *range(152, 163)], None),
        (b"a" * 40, _swapped(range(41), 20), "non-monotonic offset at slot 21: 20 < 21"),
    ],
    ids=["bad byte after the blocks", "bad byte inside a block", "value inside a character", "ascii run", "descending"],
)
def test_long_text_from_outside_is_checked_block_by_block(typ, data, offsets, refusal):
    array = _strings(data, list(offsets), typ=typ)
    if refusal is None:
        assert Serie.from_arrow_array(array).as_py() == array.to_pylist()
    else:
        with pytest.raises(ValueError, match=refusal):
            Serie.from_arrow_array(array)


@pytest.mark.parametrize("typ", [pa.binary(), pa.large_binary()])
@pytest.mark.parametrize("at", [None, 20, 70], ids=["ascending", "descending early", "descending late"])
def test_long_bytes_from_outside_have_their_offsets_checked(typ, at):
    offsets = range(81) if at is None else _swapped(range(81), at)
    array = _strings(b"\xff" * 80, list(offsets), typ=typ)
    if at is None:
        assert Serie.from_arrow_array(array).as_py() == array.to_pylist()
    else:
        with pytest.raises(ValueError, match=f"non-monotonic offset at slot {at + 1}: {at} < {at + 1}"):
            Serie.from_arrow_array(array)


def _inline(value, padding=b""):
    return struct.pack("<i", len(value)) + value + padding + b"\0" * (12 - len(value) - len(padding))


def _out_of_line(size, prefix, buffer, offset):
    return struct.pack("<i4sii", size, prefix, buffer, offset)


VIEW_DATA = b"abcdefghijklmnopqrstuvwxyz" + "\u00f1and\u00e9 past ascii".encode() + b"ab\xffcdefghijklmno"


# Each view as Arrow's own full check reads it; the last row is the one looked at.
@pytest.mark.parametrize(
    "view",
    [
        _inline(b""),
        _inline(b"twelve bytes"),
        _inline("\u00f1\u00e9".encode()),
        _inline(b"a\xff"),
        _inline(b"ab", padding=b"\x01"),
        _inline(b"abcdef", padding=b"\x01"),
        _out_of_line(20, b"abcd", 0, 0),
        _out_of_line(18, VIEW_DATA[26:30], 0, 26),
        _out_of_line(14, b"ab\xffc", 0, 44),
        _out_of_line(20, b"zzzz", 0, 0),
        _out_of_line(20, b"abcd", 0, len(VIEW_DATA) - 19),
        _out_of_line(20, b"abcd", 1, 0),
        _out_of_line(20, b"abcd", 0, -1),
        struct.pack("<i", -1) + b"\0" * 12,
    ],
    ids=["empty", "full inline", "inline utf8", "inline bad byte", "inline padding", "inline padding far",
         "ascii data", "utf8 data",
         "bad byte in data", "prefix differs", "past its buffer", "no such buffer", "negative offset",
         "negative size"],
)
@pytest.mark.parametrize("typ", [pa.string_view(), pa.binary_view()])
def test_views_from_outside_are_checked_as_arrow_checks_them(typ, view):
    views = _inline(b"ok") + view
    array = pa.Array.from_buffers(typ, 2, [None, pa.py_buffer(views), pa.py_buffer(VIEW_DATA)])
    try:
        array.validate(full=True)
        refusal = None
    except pa.ArrowException as e:
        refusal = str(e)
    if refusal is None:
        assert Serie.from_arrow_array(array).as_py() == array.to_pylist()
    else:
        for intake in (Serie.from_arrow_array, lambda a: ChunkedSerie.from_arrow_chunked_array(pa.chunked_array([a]))):
            with pytest.raises(ValueError, match=re.escape(refusal)):
                intake(array)
    # An absent row's view is never read.
    absent = pa.Array.from_buffers(typ, 2, [pa.py_buffer(b"\x01"), pa.py_buffer(views), pa.py_buffer(VIEW_DATA)])
    assert Serie.from_arrow_array(absent).as_py() == absent.to_pylist()


@pytest.mark.parametrize(
    "typ", [pa.string(), pa.large_string(), pa.binary(), pa.large_binary(), pa.string_view(), pa.binary_view()]
)
def test_a_null_count_that_disagrees_with_the_bitmap_is_refused(typ):
    held = pa.array(["a", None, "c"], typ)
    lying = pa.Array.from_buffers(typ, 3, held.buffers(), null_count=2)
    refusal = re.escape("null_count value (2) doesn't match actual number of nulls in array (1)")
    with pytest.raises(ValueError, match=refusal):
        Serie.from_arrow_array(lying)
    with pytest.raises(ValueError, match=refusal):
        ChunkedSerie.from_arrow_chunked_array(pa.chunked_array([held, lying]))



@pytest.mark.parametrize("offset", [0, 3, 8, 13])
@pytest.mark.parametrize("length", [4_096, 4_096 + 37, 70_001])
def test_a_long_bitmap_is_counted_to_the_bit(offset, length):
    # Every fourth row is null, and row 11 past the window's end too, so a
    # count that strays over either end of the window disagrees.
    rows = offset + length + 16
    held = pa.array([None if k % 4 == 1 or k == offset + length + 11 else k for k in range(rows)], pa.int64())
    bitmap, values = held.buffers()
    nulls = held.slice(offset, length).null_count
    made = lambda count: pa.Array.from_buffers(pa.int64(), length, [bitmap, values], null_count=count, offset=offset)
    assert Serie.from_arrow_array(made(nulls)).null_count() == nulls
    for stated in (nulls - 1, nulls + 1):
        refusal = re.escape(f"null_count value ({stated}) doesn't match actual number of nulls in array ({nulls})")
        with pytest.raises(ValueError, match=refusal):
            Serie.from_arrow_array(made(stated))


# ---- Rows laid out under a root ------------------------------------------------------------

ROOT = pa.schema([("i", pa.int64()), ("f", pa.float64()), ("s", pa.string()), ("l", pa.list_(pa.int64()))])


@pytest.mark.parametrize(
    "rows",
    [
        [(1, 0.5, "a", [1, 2]), (2, None, None, None), (3, -0.0, "", [])],
        # A NaN is restated as the one quiet NaN; the rows still take the same layout.
        [(1, 2.5, "a", [None, 3]), (2, float("nan"), "b", [4])],
    ],
    ids=["stored_kinds", "restated"],
)
def test_rows_under_a_root_lay_out_as_pyarrow_does(rows):
    batch = Serie.from_(rows, ROOT).into_arrow_batch()
    expected = pa.RecordBatch.from_pylist([dict(zip(ROOT.names, r)) for r in rows], schema=ROOT)
    assert repr(batch.to_pylist()) == repr(expected.to_pylist())


def test_a_required_child_refuses_a_null_row_value():
    root = pa.schema([pa.field("i", pa.int64(), nullable=False)])
    with pytest.raises(ValueError, match="non-nullable"):
        Serie.from_([(1,), (None,)], root)


# ---- Variant columns ------------------------------------------------------------------------

VARIANT_FIELD = pa.field(
    "v",
    pa.struct([pa.field("metadata", pa.binary(), False), pa.field("value", pa.binary(), False)]),
    metadata={b"ARROW:extension:name": b"arrow.parquet.variant", b"ARROW:extension:metadata": b""},
)
VARIANT_INTAKES = {
    "batch": lambda b: Serie.from_arrow_batch(b),
    "reader": lambda b: Serie.from_arrow_reader(pa.RecordBatchReader.from_batches(b.schema, [b])),
}


def variant_batch(values, valid=None):
    metadata = pa.array([b"\x01\x00\x00"] * len(values), pa.binary())
    pair = pa.StructArray.from_arrays([metadata, pa.array(values, pa.binary())], fields=list(VARIANT_FIELD.type),
                                      mask=None if valid is None else pa.array([not v for v in valid]))
    return pa.RecordBatch.from_arrays([pair], schema=pa.schema([VARIANT_FIELD]))


# Every stored variant row must read back, so a present row whose value
# payload is empty is refused where it comes in; a null row's bytes are not
# read.
@pytest.mark.parametrize("intake", sorted(VARIANT_INTAKES))
def test_a_variant_row_of_no_value_bytes_is_refused_where_it_comes_in(intake):
    with pytest.raises(ValueError, match="a value payload of no bytes"):
        VARIANT_INTAKES[intake](variant_batch([b"\x0c\x01", b""]))
    taken = VARIANT_INTAKES[intake](variant_batch([b"\x0c\x01", b""], valid=[True, False]))
    assert taken.as_py() == [{"v": 1}, {"v": None}]


# ---- Columns of URI kinds -------------------------------------------------------------------

URI_COLUMNS = [
    ("url", ["https://example.com/a", None]),
    ("url", ["s3://bucket/k%2Fx", "file:///tmp/x.csv"]),
    ("urn", ["urn:isbn:123", None]),
]


@pytest.mark.parametrize("kind, texts", URI_COLUMNS)
def test_uri_columns_take_their_texts_from_every_intake(kind, texts):
    field = Field("v", kind)
    made = [
        Serie.from_scalars(field, texts),
        Serie.from_arrow_array(pa.array(texts), field),
        Serie.from_arrow_array(pa.array(texts)).cast(field),
    ]
    for column in made:
        assert [None if v is None else str(v) for v in column.as_py()] == texts
        assert column.into_arrow_array().to_pylist() == texts


@pytest.mark.parametrize(
    "kind, text, canonical",
    [("url", "S3://bucket/k%2fx", "s3://bucket/k%2Fx"), ("urn", "urn:ISBN:123", "urn:isbn:123")],
)
def test_uri_values_take_their_canonical_form(kind, text, canonical):
    field = Field("v", kind)
    assert [str(v) for v in Serie.from_scalars(field, [text]).as_py()] == [canonical]
    assert Serie.from_arrow_array(pa.array([text])).cast(field).into_arrow_array().to_pylist() == [canonical]


@pytest.mark.parametrize(
    "kind, text",
    [("url", "no scheme here"), ("url", "urn:isbn:123"), ("url", "mailto:someone"), ("urn", "https://example.com/a"),
     ("urn", "urn:a:b")],
)
def test_uri_columns_refuse_texts_of_another_kind(kind, text):
    with pytest.raises(ValueError, match=f"expected {kind}"):
        Serie.from_scalars(Field("v", kind), [text])
    # A cast reads it too, and refuses it whatever `safe` says.
    with pytest.raises(ValueError, match=f"does not read as {kind}"):
        Serie.from_arrow_array(pa.array([text])).cast(Field("v", kind))
