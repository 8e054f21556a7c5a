"""Text records read through the record frame, checked against Python's own
line splitting and codecs: physical lines (LF, CR LF, a lone CR, byte-order
marks, UTF-16 and windows-1252) through the public read_arrow_reader, and
records framed by a row header (leading fragments, the retained limit)
through a test hook, against a small `re` splitter over the same bytes."""
import codecs
import gzip
import re

import pyarrow as pa
import pytest

from kestrum._native import Field, IOBase, TextOptions

zstandard = pytest.importorskip("zstandard")

# The five bytes windows-1252 leaves unassigned read as the control of the
# same value; Python's cp1252 refuses them.
UNASSIGNED_1252 = {0x81, 0x8D, 0x8F, 0x90, 0x9D}


def cp1252(data):
    return "".join(chr(b) if b in UNASSIGNED_1252 else bytes([b]).decode("cp1252") for b in data)


def decoded(data, charset):
    if charset == "windows-1252":
        return cp1252(data)
    text = data.decode(charset)
    # The UTF-16 readers drop their own byte-order mark; UTF-8 keeps it.
    if charset.startswith("utf-16") and text.startswith("\ufeff"):
        text = text[1:]
    return text


def physical_lines(text):
    """The lines the text reader cuts: LF, CR LF and a lone CR end a line; no
    empty last line after a final terminator."""
    lines = re.split(r"\r\n|\r|\n", text)
    if lines and lines[-1] == "":
        lines.pop()
    return lines


def unframed_bodies(text):
    # Python's splitlines also cuts at \v, \f, \x1c-\x1e, \x85, U+2028 and
    # U+2029; the reader only at the three line ends. An empty line is no record.
    return [line for line in physical_lines(text) if line]


def body_column(reader):
    table = reader.read_all()
    return table.column("body").to_pylist(), table


LINE_INPUTS = [
    ("lf", b"alpha\nbeta\ngamma\n", "utf-8"),
    ("crlf", b"alpha\r\nbeta\r\ngamma", "utf-8"),
    ("lone cr", b"alpha\rbeta\r\rgamma\r", "utf-8"),
    ("mixed", b"a\r\n\nb\r\rc\n\r\nd", "utf-8"),
    ("utf-8 mark kept", "\ufeffcaf\u00e9\nna\u00efve\n".encode("utf-8"), "utf-8"),
    ("utf-16le mark", "\ufeffcaf\u00e9\r\nna\u00efve\r\n\u20ac".encode("utf-16-le"), "utf-16le"),
    ("utf-16le bare", "caf\u00e9\nna\u00efve".encode("utf-16-le"), "utf-16le"),
    ("utf-16be mark", "\ufeffcaf\u00e9\rna\u00efve\n\U0001F600".encode("utf-16-be"), "utf-16be"),
    ("windows-1252", b"\x80 caf\xe9\r\n\x93quoted\x94\n\x81\x8d\x8f\x90\x9d end\n", "windows-1252"),
    ("other separators stay", "a\x0cb\x0bc\u2028d\x85e\nf".encode("utf-8"), "utf-8"),
]


@pytest.mark.parametrize("name,data,charset", LINE_INPUTS, ids=[row[0] for row in LINE_INPUTS])
def test_physical_lines_match_python_decoding_and_splitting(name, data, charset):
    handle = IOBase.from_bytes(data)
    handle.media_type = f"text/plain; charset={charset}"
    bodies, table = body_column(handle.read_arrow_reader(options="text/plain"))
    text = decoded(data, charset)
    assert bodies == unframed_bodies(text)
    if name == "other separators stay":
        assert bodies != [line for line in text.splitlines() if line]
    assert table.num_rows == len(bodies)
    assert table.column_names[:17] == [
        "currunix", "creaunix", "execunix", "recdunix", "exprtime", "prevunix", "snapunix", "curruuid",
        "crossuuid", "crosscode", "currhashcode", "crosshashcode", "prevuuid", "seqnum", "srcuuids", "state",
        "body"]
    seqnum = table.column("seqnum").to_pylist()
    assert seqnum[0] is None and all(n is not None for n in seqnum[1:])


@pytest.mark.parametrize("suffix,compress", [("gz", gzip.compress), ("zst", zstandard.ZstdCompressor().compress)])
def test_coded_text_reads_equal_to_the_plain_text(tmp_path, suffix, compress):
    plain = "".join(f"line {i} \u00e9t\u00e9\r\n" for i in range(20000)).encode("utf-8")
    (tmp_path / "a.txt").write_bytes(plain)
    (tmp_path / f"a.txt.{suffix}").write_bytes(compress(plain))
    expected, _ = body_column(IOBase(str(tmp_path / "a.txt")).read_arrow_reader())
    got, table = body_column(IOBase(str(tmp_path / f"a.txt.{suffix}")).read_arrow_reader())
    assert got == expected == unframed_bodies(plain.decode("utf-8"))
    assert table.column("crosscode").to_pylist()[0].endswith(f"a.txt.{suffix}")


def zstd(data):
    return zstandard.ZstdCompressor().compress(data)


# Codings stacked in the name, the last suffix outermost.
STACKED_CODINGS = [
    ("a.txt.gz", gzip.compress),
    ("a.txt.zst", zstd),
    ("a.txt.gz.zst", lambda b: zstd(gzip.compress(b))),
    ("a.txt.zst.gz", lambda b: gzip.compress(zstd(b))),
    ("a.txt.gz.gz", lambda b: gzip.compress(gzip.compress(b))),
]


@pytest.mark.parametrize("name,compress", STACKED_CODINGS, ids=[row[0] for row in STACKED_CODINGS])
def test_lines_and_records_undo_every_coding_the_name_stacks(tmp_path, name, compress):
    plain = "".join(f"line {i} caf\u00e9\n" for i in range(3000)).encode("utf-8")
    path = tmp_path / name
    path.write_bytes(compress(plain))
    expected = unframed_bodies(plain.decode("utf-8"))
    assert [line.body for line in IOBase(str(path)).read_text_lines()] == expected
    assert body_column(IOBase(str(path)).read_arrow_reader())[0] == expected
    assert body_column(IOBase(str(path)).buffered().read_arrow_reader())[0] == expected
    assert IOBase(str(path)).row_size == len(expected)


def test_a_coding_put_on_by_hand_is_undone_for_lines(tmp_path):
    path = tmp_path / "a.bin"
    path.write_bytes(gzip.compress(b"alpha\nbeta\n"))
    coded = IOBase(str(path)).into_coded("gzip").into_text()
    assert [line.body for line in coded.read_text_lines()] == ["alpha", "beta"]
    assert body_column(coded.read_arrow_reader())[0] == ["alpha", "beta"]


def test_batches_follow_batch_row_size():
    handle = IOBase.from_bytes(b"".join(b"%d\n" % i for i in range(10)))
    reader = handle.read_arrow_reader(options="text/plain", batch_row_size=4)
    assert [batch.num_rows for batch in reader] == [4, 4, 2]


# ---- Framed records --------------------------------------------------------------------------------


def framed_records(text, rowheader, framing, leading, limit):
    """Records as the reader frames them, over the UTF-8 bytes of `text`:
    (retained body, dropped byte count or None)."""
    pattern = re.compile(rowheader.encode())
    records = []
    pending = None
    for line in physical_lines(text):
        raw = line.encode("utf-8")
        match = pattern.search(raw)
        if not framing:
            if raw:
                records.append((match.end() if (match and limit is not None) else 0, [raw]))
            continue
        if match:
            if pending is not None:
                records.append(pending)
            pending = (match.end(), [raw])
        elif pending is not None:
            pending[1].append(raw)
        elif leading == "keep":
            pending = (0, [raw])
        elif leading == "error":
            raise ValueError("expected the leading physical line to match rowheader")
    if pending is not None:
        records.append(pending)
    out = []
    for header, parts in records:
        whole = b"\n".join(parts)
        if not whole:
            continue
        kept = whole if limit is None else whole[:header + limit]
        dropped = len(whole) - len(kept)
        out.append((kept.decode("utf-8"), dropped or None))
    return out


FRAMED = [
    # (name, bytes, charset, rowheader, framing, leading_fragment, max_record_byte_size)
    ("crlf continuations", b"#1 a\r\n  b\r\n#2 c\r\n\r\n  d\r\n", "utf-8", r"^#\d", True, "keep", None),
    ("lone cr", b"#1 a\r b\r#2 c", "utf-8", r"^#\d", True, "keep", None),
    ("leading kept", b"x\ny\n#1 a\nb\n", "utf-8", r"^#\d", True, "keep", None),
    ("leading dropped", b"x\ny\n#1 a\nb\n", "utf-8", r"^#\d", True, "drop", None),
    ("leading empty line", b"\nx\n#1 a\n", "utf-8", r"^#\d", True, "keep", None),
    ("mark before the header", "\ufeff#1 a\n#2 b\n".encode("utf-8"), "utf-8", r"^#\d", True, "keep", None),
    ("utf-16le", "\ufeff#1 caf\u00e9\n more\n#2 x\n".encode("utf-16-le"), "utf-16le", r"^#\d", True, "drop", None),
    ("utf-16be", "#1 a\r\n b\r\n#2 \u20ac\r\n".encode("utf-16-be"), "utf-16be", r"^#\d", True, "keep", None),
    ("windows-1252", b"#1 caf\xe9\n\x93q\x94\n#2 \x81\n", "windows-1252", r"^#\d", True, "keep", None),
    ("retained limit", b"#1 " + b"a" * 20 + b"\nbbbb\n#2 c\n", "utf-8", r"^#\d ", True, "keep", 5),
    ("limit reached by the body", b"#1 abcde\nxy\nz\n", "utf-8", r"^#\d ", True, "keep", 5),
    ("limit with room for a join", b"#1 ab\ncdefg\n", "utf-8", r"^#\d ", True, "keep", 5),
    ("unframed limit keeps the header", b"HEADER: " + b"z" * 30 + b"\nno header here at all\n", "utf-8",
     r"^[A-Z]+: ", False, "keep", 4),
]


@pytest.mark.parametrize("name,data,charset,rowheader,framing,leading,limit", FRAMED, ids=[row[0] for row in FRAMED])
def test_framed_records_match_a_python_re_splitter(t, name, data, charset, rowheader, framing, leading, limit):
    reader = t.text_read_records(data, f"text/plain; charset={charset}", rowheader=rowheader, framing=framing,
                                 leading_fragment=leading, max_record_byte_size=limit, batch_row_size=2)
    table = reader.read_all()
    got = list(zip(table.column("body").to_pylist(),
                   table.column("dropped_byte_size").to_pylist() if limit is not None else [None] * table.num_rows))
    assert got == framed_records(decoded(data, charset), rowheader, framing, leading, limit)


def test_a_leading_fragment_under_error_fails_the_read(t):
    reader = t.text_read_records(b"stray\n#1 a\n", "text/plain", rowheader=r"^#\d", framing=True,
                                 leading_fragment="error")
    with pytest.raises(Exception, match=r"expected the leading physical line to match rowheader in physical line 1"):
        reader.read_all()


def test_framing_without_a_rowheader_is_refused_before_reading(t):
    with pytest.raises(ValueError, match="logical-record framing requires a rowheader expression"):
        t.text_read_records(b"a\n", "text/plain", framing=True)


def test_captures_become_typed_columns(t):
    data = b"2024-01-02T03:04:05Z 7 one\n2024-01-02T03:04:06Z 8 two\n"
    reader = t.text_read_records(data, "text/plain", rowheader=r"^(?P<at>\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ) (?P<n>\d+) ")
    table = reader.read_all()
    assert table.column_names[16:] == ["body", "at", "n"]
    assert [v.isoformat() for v in table.column("at").to_pylist()] == [
        "2024-01-02T03:04:05+00:00", "2024-01-02T03:04:06+00:00"]
    assert table.column("n").to_pylist() == [7, 8]


def test_hash_codes_follow_their_byte_framing(tmp_path, xxh3_64):
    # crosscode is the source's location; currhashcode hashes the labelled
    # crosscode, state and seqnum (little-endian), then the body.
    path = tmp_path / "events.txt"
    path.write_bytes(b"first\nsecond\n")
    table = IOBase(str(path)).read_arrow_reader().read_all()
    crosscode = table.column("crosscode").to_pylist()[0]
    assert crosscode.startswith("file://") and crosscode.endswith("/events.txt")
    assert table.column("crosshashcode").to_pylist() == [xxh3_64(crosscode.encode())] * 2
    for seqnum, body, got in zip((0, 1), table.column("body").to_pylist(), table.column("currhashcode").to_pylist()):
        stated = (b"crosscode\0" + crosscode.encode() + b"\0state\0" + b"00UNKNOWN\0seqnum\0" +
                  seqnum.to_bytes(8, "little") + b"\0" + body.encode())
        assert got == xxh3_64(stated)
    cross = table.column("crossuuid").to_pylist()[0]
    assert str(cross).startswith("00000000-0000-8000-")
    assert table.column("state").to_pylist() == ["00UNKNOWN"] * 2


# ---- Selections --------------------------------------------------------------------------------


@pytest.mark.parametrize("name,data,charset,rowheader,framing,leading,limit", FRAMED, ids=[row[0] for row in FRAMED])
@pytest.mark.parametrize("select", ["body", "body, dropped_byte_size", "dropped_byte_size", "seqnum, body",
                                    "state, body"])
def test_a_selection_reads_what_the_whole_read_holds(name, data, charset, rowheader, framing, leading, limit, select):
    # A selection computes only the columns it reads; what it publishes is
    # exactly those columns of the read of every column.
    def read(selection):
        options = TextOptions()
        options.rowheader = rowheader
        options.framing = framing
        options.leading_fragment = leading
        options.max_record_byte_size = limit
        options.batch_row_size = 2
        if selection is not None:
            options.select = selection
        handle = IOBase.from_bytes(data)
        handle.media_type = f"text/plain; charset={charset}"
        return handle.read_arrow_reader(options=options).read_all()

    columns = [c.strip() for c in select.split(",")]
    whole = read(None)
    if "dropped_byte_size" in columns and "dropped_byte_size" not in whole.column_names:
        return
    assert read(select).to_pylist() == whole.select(columns).to_pylist()


def test_a_column_left_out_of_the_selection_is_not_derived():
    # The first line's mtime capture is no instant: the whole read fails on
    # it, a read of the bodies alone does not.
    options = TextOptions()
    options.rowheader = r"^(?P<mtime>\S+) "
    handle = IOBase.from_bytes(b"notatime x\n2024-01-01T00:00:00Z y\n")
    handle.media_type = "text/plain"
    with pytest.raises(Exception, match=r"\$\[0\]\.mtime"):
        handle.read_arrow_reader(options=options).read_all()
    options.select = "body"
    assert handle.read_arrow_reader(options=options).read_all().column("body").to_pylist() == [
        "notatime x", "2024-01-01T00:00:00Z y"]
    options.select = "* exclude (currunix, curruuid, crossuuid)"
    assert handle.read_arrow_reader(options=options).read_all().num_rows == 2


# ---- Bodies alone ------------------------------------------------------------------------------

WINDOW = 65536
codecs.register_error("kestrum-bytes", lambda e: ("".join(map(chr, e.object[e.start:e.end])), e.end))


def straddling(n, width, end=b"\n"):
    # Lines of `width` bytes, so that terminators fall on and around the
    # reader's window boundaries.
    return b"".join(b"%0*d" % (width - len(end), i) + end for i in range(n))


BODY_INPUTS = LINE_INPUTS + [
    ("lf across windows", straddling(5000, 61), "utf-8"),
    ("cr lf split by a window", straddling(3000, WINDOW // 1000 + 1, b"\r\n"), "utf-8"),
    ("cr at a window's end", b"x" * (WINDOW - 1) + b"\r\nnext\r", "utf-8"),
    ("a line longer than the window", b"short\n" + b"y" * (3 * WINDOW + 7) + b"\nafter\n", "utf-8"),
    ("empty lines between", b"\n\n\na\n\n\r\n\rb\n\n", "utf-8"),
    ("invalid utf-8", b"ok\n\xff\xfebad\ncaf\xc3\n\xe2\x82\xac\n", "utf-8"),
    ("unterminated last line", straddling(2000, 40) + b"tail without end", "utf-8"),
    ("invalid bytes among many lines",
     b"".join((b"\xffbad%05d\xc3\n" if i % 97 == 0 else b"line %06d \xc3\xa9\n") % i for i in range(20000)), "utf-8"),
]


@pytest.mark.parametrize("name,data,charset", BODY_INPUTS, ids=[row[0] for row in BODY_INPUTS])
@pytest.mark.parametrize("batching", [{}, {"batch_row_size": 7}, {"batch_row_size": 1}])
def test_bodies_alone_read_as_the_whole_read_cuts_them(name, data, charset, batching):
    def read(select):
        options = TextOptions()
        for key, value in batching.items():
            setattr(options, key, value)
        if select is not None:
            options.select = select
        handle = IOBase.from_bytes(data)
        handle.media_type = f"text/plain; charset={charset}"
        return handle.read_arrow_reader(options=options)

    reader = read("body")
    batches = list(reader)
    bodies = [b for batch in batches for b in batch.column(0).to_pylist()]
    assert bodies == read(None).read_all().column("body").to_pylist()
    # Bytes that are not UTF-8 read as the characters of the same value.
    text = data.decode("utf-8", errors="kestrum-bytes") if charset == "utf-8" else decoded(data, charset)
    assert bodies == unframed_bodies(text)
    if "batch_row_size" in batching:
        assert all(batch.num_rows <= batching["batch_row_size"] for batch in batches)


@pytest.mark.parametrize("linesep", ["|", "<>", "\r\n"])
def test_bodies_alone_follow_a_given_line_separator(linesep):
    sep = linesep.encode()
    data = sep.join(b"row%05d" % i for i in range(20000)) + sep + sep + b"last"
    options = TextOptions()
    options.linesep = linesep
    options.select = "body"
    handle = IOBase.from_bytes(data)
    handle.media_type = "text/plain"
    got = handle.read_arrow_reader(options=options).read_all().column("body").to_pylist()
    assert got == [piece for piece in data.decode().split(linesep) if piece]


COUNTED = [
    # (name, bytes, TextOptions settings)
    ("plain lines", b"a\n\nb\r\nc", {}),
    ("a line stripped from the front to nothing", b"a\n   \nb\n", {"lstrip": [r"\s+"]}),
    ("a line stripped from the back to nothing", b"a\n \t\nb\n", {"rstrip": [r"\s+"]}),
    ("framed with a limit of nothing", b"#1 a\n b\n#2\n#3 c\n", {"rowheader": r"^#\d", "framing": True,
                                                              "max_record_byte_size": 0}),
    ("framed, leading lines dropped", b"x\n#1 a\n b\n#2 c\n", {"rowheader": r"^#\d", "framing": True,
                                                             "leading_fragment": "drop"}),
]


@pytest.mark.parametrize("name,data,settings", COUNTED, ids=[row[0] for row in COUNTED])
def test_the_row_count_is_the_number_of_rows_read(name, data, settings):
    options = TextOptions()
    for key, value in settings.items():
        setattr(options, key, value)
    handle = IOBase.from_bytes(data)
    handle.media_type = "text/plain"
    text = handle.into_text(options=options)
    assert text.row_size == text.read_arrow_reader().read_all().num_rows


# ---- Every column of plain lines ---------------------------------------------------------------

# A row header that matches no line and names no capture leaves every line
# and column as it is, but sends the read down the line-by-line road: the
# oracle of the columns computed straight from plain lines.
NO_HEADER = r"^\x00\x01never"

PLAIN_SETTINGS = [
    ("defaults", {}),
    ("small batches", {"batch_row_size": 7}),
    ("counted from 5", {"start_rownum": 5}),
    ("a row bound", {"max_row_size": 3000}),
    ("a byte cap", {"max_byte_size": 4096}),
    ("a given separator", {"linesep": "\r\n"}),
]


def read_every_column(handle, settings, rowheader=None):
    options = TextOptions()
    for key, value in settings.items():
        setattr(options, key, value)
    if rowheader is not None:
        options.rowheader = rowheader
    return handle.read_arrow_reader(options=options)


def batches_until_failure(reader):
    batches = []
    try:
        for batch in reader:
            batches.append(batch)
    except Exception as error:
        return batches, str(error)
    return batches, None


@pytest.mark.parametrize("name,data,charset", BODY_INPUTS, ids=[row[0] for row in BODY_INPUTS])
@pytest.mark.parametrize("label,settings", PLAIN_SETTINGS, ids=[row[0] for row in PLAIN_SETTINGS])
def test_every_column_of_plain_lines_reads_as_line_by_line(name, data, charset, label, settings):
    # One handle for both reads: a handle of bytes is its own source.
    handle = IOBase.from_bytes(data)
    handle.media_type = f"text/plain; charset={charset}"
    got = list(read_every_column(handle, settings))
    want = list(read_every_column(handle, settings, NO_HEADER))
    assert [b.num_rows for b in got] == [b.num_rows for b in want]
    assert pa.Table.from_batches(got).equals(pa.Table.from_batches(want))


@pytest.mark.parametrize("lines,settings", [
    (20000, {"parse_mtime": True}),
    (70000, {"start_rownum": 1}),
    (3, {}),
])
def test_every_column_of_a_file_reads_as_line_by_line(tmp_path, lines, settings):
    # A file names its source: crosscode, crosshashcode and the identities
    # carry it, and the handle's time is currunix under parse_mtime.
    path = tmp_path / "events.log"
    path.write_bytes(b"".join(b"2024-01-02 INFO request %d served\n" % i for i in range(lines)))
    handle = IOBase(str(path))
    got = read_every_column(handle, settings).read_all()
    want = read_every_column(handle, settings, NO_HEADER).read_all()
    assert got.equals(want)
    assert got.column("crosscode").null_count == 0 and got.column("crosshashcode")[0].as_py() != 0
    assert len(set(got.column("curruuid").to_pylist())) == lines


@pytest.mark.parametrize("start,data", [
    (-4, b"\n\n\na\nb\n"),            # the first row already fails
    (-3, b"\n\n\na\nb\n"),            # none fails
    (2**63 - 2, b"a\nb\nc\nd\n"),     # the third row fails, after two rows
    # a later batch fails part way, with the batch after it already gathered
    (2**63 - 1 - 50000, b"".join(b"l%d\n" % i for i in range(120000))),
])
def test_a_failing_row_number_ends_plain_lines_as_line_by_line(start, data):
    handle = IOBase.from_bytes(data)
    handle.media_type = "text/plain"
    got, got_error = batches_until_failure(read_every_column(handle, {"start_rownum": start}))
    want, want_error = batches_until_failure(read_every_column(handle, {"start_rownum": start}, NO_HEADER))
    assert got_error == want_error
    assert [b.to_pylist() for b in got] == [b.to_pylist() for b in want]


def varied_lines(n, ends=(b"\n",), empty_every=0):
    # Lines of many lengths and terminators, so that the pieces a large text
    # is cut into begin and end at every kind of line end.
    out = []
    for i in range(n):
        out.append(b"line %d " % i + b"x" * (i * 7919 % 61) + ends[i % len(ends)])
        if empty_every and i % empty_every == 0:
            out.append(ends[(i + 1) % len(ends)])
    return b"".join(out)


LARGE_INPUTS = [
    ("lf lines", varied_lines(60000)),
    ("crlf, cr and lf with empty lines", varied_lines(60000, (b"\r\n", b"\r", b"\n", b"\r\n\r\n"), empty_every=13)),
    ("a cr at the very end", varied_lines(50000, (b"\r",)) + b"last\r"),
    ("an unterminated last line", varied_lines(50000) + b"tail without end"),
    ("invalid utf-8 far in", varied_lines(50000) + b"bad \xff\xfe line\n" + varied_lines(20000)),
    ("a lone cr far into lf lines", varied_lines(50000) + b"one\rtwo\n" + varied_lines(20000)),
    ("utf-8 past ascii", varied_lines(60000).replace(b"x", "é日".encode())),
    ("long lines", b"".join(b"%d" % i + b"y" * 300_000 + b"\n" for i in range(12))),
]


@pytest.mark.parametrize("name,data", LARGE_INPUTS, ids=[row[0] for row in LARGE_INPUTS])
@pytest.mark.parametrize("label,settings", [
    ("defaults", {}),
    ("batches of 5000 rows", {"batch_row_size": 5000}),
    ("counted from 3", {"start_rownum": 3}),
], ids=["defaults", "batches of 5000 rows", "counted from 3"])
@pytest.mark.parametrize("stored", ["bytes", "file"])
def test_large_plain_texts_read_as_line_by_line(tmp_path, name, data, label, settings, stored):
    # A text held whole (a snapshot of bytes, a mapped file) is cut into
    # pieces read side by side: batches, bodies and every column are those
    # of the line-by-line road.
    if stored == "file":
        path = tmp_path / "large.txt"
        path.write_bytes(data)
        handle = IOBase(str(path))
    else:
        handle = IOBase.from_bytes(data)
        handle.media_type = "text/plain"
    got = list(read_every_column(handle, settings))
    want = list(read_every_column(handle, settings, NO_HEADER))
    assert [b.num_rows for b in got] == [b.num_rows for b in want]
    table = pa.Table.from_batches(got)
    table.validate(full=True)
    assert table.equals(pa.Table.from_batches(want))


@pytest.mark.parametrize("data", [
    b"ab\n\xff|cd|",                                  # a line feed, then a byte that is no UTF-8, in one line
    b"".join(b"row %d\n" % i for i in range(3000)).replace(b"\n", b"|") + b"a\nb\xc3|end|",
])
def test_a_one_byte_separator_judges_each_line_whole(data):
    # Line feeds are no terminator under another separator: a line that
    # holds one is judged as UTF-8 to its own end.
    options = TextOptions()
    options.linesep = "|"
    options.select = "body"
    handle = IOBase.from_bytes(data)
    handle.media_type = "text/plain"
    got = handle.read_arrow_reader(options=options).read_all().column("body")
    got.validate(full=True)
    assert got.to_pylist() == [p for p in data.decode("utf-8", errors="kestrum-bytes").split("|") if p]


def test_a_batch_the_declared_field_refuses_fails_whole_and_ends_the_python_read(tmp_path):
    # The batch of rows 3 and x fails as one; the pyarrow reader ends at its first failure.
    path = tmp_path / "numbers.txt"
    path.write_bytes(b"1\n2\n3\nx\n5\n")
    declared = Field.from_arrow(pa.field("row", pa.struct([pa.field("body", pa.int32())])))
    reader = IOBase(str(path)).read_arrow_reader(field=declared, batch_row_size=2)
    assert reader.read_next_batch().column("body").to_pylist() == [1, 2]
    with pytest.raises(pa.ArrowInvalid, match="the declared columns could not be applied: .*'x'"):
        reader.read_next_batch()
    with pytest.raises(StopIteration):
        reader.read_next_batch()
