"""Damaged Parquet files are refused with an ordinary exception, never a
crash: footers whose statistics, key-value metadata or schema the Parquet
library cannot take, and a deterministic run of mutated footers."""
import io
import random

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

from kestrum._native import IOBase

PARQUET = "application/vnd.apache.parquet"


def small_parquet():
    table = pa.table({"a": pa.array([1, None, 3, 4], pa.int64()), "s": ["x", "y", None, "zz"]})
    sink = io.BytesIO()
    pq.write_table(table, sink, row_group_size=2, store_schema=True)
    return sink.getvalue()


def split(data):
    length = int.from_bytes(data[-8:-4], "little")
    return data[: len(data) - 8 - length], data[len(data) - 8 - length: -8]


def joined(body, footer):
    return body + footer + len(footer).to_bytes(4, "little") + b"PAR1"


# ---- A small reader of Thrift's compact encoding: where each field lies ------------------


def varint(buf, at):
    value = shift = 0
    while True:
        byte = buf[at]
        at += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if not byte & 0x80:
            return value, at


class Field:
    def __init__(self, fid, kind, start, end, children=None):
        self.fid, self.kind, self.start, self.end, self.children = fid, kind, start, end, children


def read_value(buf, at, kind):
    """The end of one value of `kind` and its children (structs: fields;
    lists: items as (start, end, children))."""
    if kind in (1, 2):
        return at, None
    if kind == 3:
        return at + 1, None
    if kind in (4, 5, 6):
        return varint(buf, at)[1], None
    if kind == 7:
        return at + 8, None
    if kind == 8:
        size, at = varint(buf, at)
        return at + size, None
    if kind in (9, 10):
        header = buf[at]
        at += 1
        size, item = header >> 4, header & 0x0F
        if size == 15:
            size, at = varint(buf, at)
        items = []
        for _ in range(size):
            start = at
            at, children = (at + 1, None) if item in (1, 2) else read_value(buf, at, item)
            items.append((start, at, children))
        return at, items
    if kind == 12:
        return read_struct(buf, at)
    raise ValueError(f"unexpected compact type {kind}")


def read_struct(buf, at):
    fields, last = [], 0
    while True:
        header = buf[at]
        start = at
        at += 1
        if header == 0:
            return at, fields
        delta, kind = header >> 4, header & 0x0F
        if delta:
            fid = last + delta
        else:
            raw, at = varint(buf, at)
            fid = (raw >> 1) ^ -(raw & 1)
        value_start = at
        at, children = read_value(buf, at, kind)
        fields.append(Field(fid, kind, start, at, children))
        fields[-1].value_start = value_start
        last = fid


def field(fields, fid):
    return next(f for f in fields if f.fid == fid)


def footer_tree(footer):
    return read_struct(footer, 0)[1]


# ---- The three damages ------------------------------------------------------------------


def with_bad_arrow_schema():
    """ARROW:schema holding text that is not base64, at its own length."""
    data = small_parquet()
    body, footer = split(data)
    tree = footer_tree(footer)
    footer = bytearray(footer)
    for start, end, children in field(tree, 5).children:  # key_value_metadata
        key = field(children, 1)
        if bytes(footer[key.start:key.end]).endswith(b"ARROW:schema"):
            value = field(children, 2)
            length, text_at = varint(footer, value.value_start)
            footer[text_at:text_at + length] = b"!" * length
    return joined(body, bytes(footer))


def with_unknown_column_type():
    """The first leaf's physical type set to a number no type has."""
    body, footer = split(small_parquet())
    tree = footer_tree(footer)
    _, _, leaf = field(tree, 2).children[1]  # schema: the root, then the first leaf
    kind = field(leaf, 1)
    footer = bytearray(footer)
    footer[kind.value_start] = 40  # zigzag of 20
    return joined(body, bytes(footer))


def with_wrong_histogram_length():
    """Every column chunk's size statistics carrying a definition-level
    histogram of five counts where the column has two levels."""
    body, footer = split(small_parquet())
    tree = footer_tree(footer)
    edits = []
    for _, _, group in field(tree, 4).children:  # row_groups
        for _, _, chunk in field(group, 1).children:  # columns
            statistics = field(field(chunk, 3).children, 16)  # the chunk metadata's size statistics
            histogram = field(statistics.children, 3)  # definition_level_histogram
            edits.append((histogram.value_start, histogram.end, bytes([0x56, 2, 2, 2, 2, 2])))
    out = bytearray(footer)
    for start, end, piece in sorted(edits, reverse=True):
        out[start:end] = piece
    return joined(body, bytes(out))


DAMAGES = {
    "bad base64 in ARROW:schema": with_bad_arrow_schema,
    "unknown column type": with_unknown_column_type,
    "size-statistics histogram of the wrong length": with_wrong_histogram_length,
}


def reads(handle):
    """Every footer and row read on the handle, each answering or raising."""
    yield lambda: handle.read_arrow_reader(options=PARQUET).read_all()
    yield lambda: handle.read_arrow_reader(options=PARQUET, max_row_size=1).read_all()
    yield lambda: handle.read_arrow_field(options=PARQUET)
    yield lambda: handle.row_size
    yield lambda: handle.read_parquet_statistics()
    yield lambda: handle.read_parquet_null_count("a")
    yield lambda: handle.read_parquet_split_offsets()


def refusals(data, tmp_path, name="damaged.parquet"):
    """What each read raised (None where it answered); a BaseException that
    is no Exception fails the test at once."""
    path = tmp_path / name
    path.write_bytes(data)
    out = []
    for read in reads(IOBase(str(path))):
        try:
            read()
            out.append(None)
        except Exception as error:  # noqa: BLE001 - any ordinary failure is a refusal
            out.append(error)
    return out


@pytest.mark.parametrize("damage", DAMAGES.values(), ids=DAMAGES.keys())
def test_a_damaged_footer_is_refused_like_the_peer_refuses_it(damage, tmp_path):
    data = damage()
    with pytest.raises((OSError, pa.ArrowException)):
        pq.read_table(io.BytesIO(data))
    assert any(error is not None for error in refusals(data, tmp_path))


def test_a_thrown_refusal_names_the_file(tmp_path):
    errors = [e for e in refusals(with_wrong_histogram_length(), tmp_path, "named-here.parquet") if e is not None]
    assert errors and any("named-here.parquet" in str(e) for e in errors)


def test_mutated_footers_never_escape_as_anything_but_exceptions(tmp_path):
    data = small_parquet()
    body, footer = split(data)
    rng = random.Random(20261227)
    for round_ in range(300):
        mutated = bytearray(footer)
        for _ in range(rng.randint(1, 4)):
            at = rng.randrange(len(mutated))
            mutated[at] = rng.choice([0, 0xFF, rng.randrange(256), mutated[at] ^ (1 << rng.randrange(8))])
        refusals(joined(body, bytes(mutated)), tmp_path, f"m{round_ % 8}.parquet")


@pytest.mark.parametrize("data", [b"", b"PAR1xyz", b"not a parquet file at all"], ids=["empty", "seven bytes", "no magic"])
def test_a_refusal_states_its_reason_once(data, tmp_path):
    # A reason carried through the Arrow library comes back as it was said,
    # not under Arrow's code name with the same text again as its detail.
    (tmp_path / "x.parquet").write_bytes(data)
    # An empty file reads as no rows; only its field has nothing to come from.
    reads = [lambda h: h.read_arrow_field()] + ([lambda h: h.read_arrow_reader().read_all()] if data else [])
    for read in reads:
        with pytest.raises(ValueError) as refused:
            read(IOBase(str(tmp_path / "x.parquet")))
        text = str(refused.value)
        assert "Detail:" not in text and "Unknown error" not in text, text
