"""TextLine, TextEntries and TextEntry from Python: construction and its
refusals, the derived columns and the index setter, the entry tree with its
path walk, and the orders of lines and entries."""
import pytest

from kestrum._native import FieldPath, TextEntries, TextEntry, TextLine, TextLines, TextOptions


def test_construction_and_its_refusals():
    with pytest.raises(ValueError) as empty:
        TextLine(0, "")
    assert str(empty.value) == "invalid record value at $[0].body: expected a line body, got an empty one"
    with pytest.raises(OverflowError) as negative:
        TextLine(-1, "x")
    assert "index" in "".join(getattr(negative.value, "__notes__", []))
    with pytest.raises(TypeError, match="a line body must be str, bytes, bytearray, or memoryview"):
        TextLine(0, 5)
    with pytest.raises(TypeError):
        TextLine(0, "x", captures="ab")
    with pytest.raises(TypeError):
        TextLine(0, "x", captures=[1])
    with pytest.raises(TypeError):
        TextLine(0, "x", options=object())
    for body in (b"k=v", bytearray(b"k=v"), memoryview(b"k=v"), "k=v"):
        assert TextLine(0, body).body == "k=v"
    line = TextLine(0, "x", captures=("a", None))
    assert line.captures == ("a", None)


def test_text_forms_and_decoding():
    line = TextLine(2, "k=v")
    assert str(line) == line.body == "k=v"
    assert repr(line) == "TextLine(index=2, body=k=v)"
    decoded = TextLine(0, b"a\xe9b")
    assert decoded.body == "a\u00e9b"
    assert decoded.decoded_byte_size == 1
    assert TextLine(0, b"\x81").body == "\u0081"
    assert line.sourceuri is None and line.sourceurl is None and line.mtime is None
    assert line.dropped_byte_size is None
    assert line.crosscode == "" and line.crosshashcode == 0


def test_index_setter_rederives_the_sequence_and_identity():
    line = TextLine(0, "same body")
    before = (line.seqnum, line.currhashcode, line.curruuid, line.crosshashcode)
    line.index = 7
    assert line.index == 7
    assert line.seqnum == 7 and line.seqnum != before[0]
    assert line.currhashcode != before[1]
    assert line.curruuid != before[2]
    assert line.crosshashcode == before[3]
    with pytest.raises(OverflowError):
        line.index = -1


def statement_hash(xxh3_64, state, seqnum, body, crosscode=b""):
    return xxh3_64(crosscode + b"state\0" + state + b"\0seqnum\0" + seqnum.to_bytes(8, "little") + b"\0" + body)


@pytest.mark.parametrize("start,index,refusal", [
    (-5, 2, "expected a row number a count can hold, got -3"),
    (2**63 - 1, 1, "text row number exceeds i64::MAX"),
])
def test_a_row_number_out_of_range_fails_the_seqnum_not_the_identity(xxh3_64, start, index, refusal):
    options = TextOptions()
    options.start_rownum = start
    line = TextLine(index, "x", options=options)
    with pytest.raises(ValueError, match=rf"\$\[{index}\]\.seqnum: {refusal} in physical line {index + 1}"):
        line.seqnum
    # The identity numbers the line by its index instead.
    assert line.currhashcode == statement_hash(xxh3_64, b"00UNKNOWN", index, b"x")


def test_captures_of_the_row_header():
    options = TextOptions()
    options.rowheader = r"^(?P<level>[A-Z]+) (?:x) (?P<who>\w+)?"
    line = TextLine(0, "INFO x bob rest", options=options)
    assert line.captures == ("INFO", "bob")
    assert TextLine(0, "no header", options=options).captures == (None, None)
    assert TextLine(0, "plain").captures == ()


def test_derived_columns_do_not_depend_on_asking_for_the_captures_first():
    options = TextOptions()
    options.rowheader = r"^(?P<mtime>\S+) (?P<state>\w+) "
    body = "2024-06-01T10:00:00Z 40TRADE 35=8|11=A|"
    derived = ("currunix", "currhashcode", "curruuid", "crossuuid")
    plain = TextLine(0, body, options=options)
    first = tuple(getattr(plain, name) for name in derived)
    asked = TextLine(0, body, options=options)
    assert asked.captures[1] == "40TRADE"
    assert tuple(getattr(asked, name) for name in derived) == first
    assert first[0] != 0


def test_the_entry_tree_and_its_paths():
    line = TextLine(0, "8=FIX.4.4|35=D|#49=ME|35=F|")
    entries = line.entries
    assert isinstance(entries, TextEntries)
    assert len(entries) == 4
    assert str(entries) == "8=FIX.4.4 35=D #49=ME 35=F"
    assert repr(entries) == "TextEntries(8=FIX.4.4 35=D #49=ME 35=F)"
    assert [str(e) for e in entries] == ["8=FIX.4.4", "35=D", "#49=ME", "35=F"]
    assert entries[-1].value == "F" and entries[-4].key == "8"
    for position in (4, -5):
        with pytest.raises(IndexError, match="entry index out of range"):
            entries[position]
    with pytest.raises(TypeError):
        entries["x"]
    # A name reaches the first of equal keys; a FieldPath or its text.
    assert line.entry_by_path("$.35").value == "D"
    assert line.get_entry_by_path(FieldPath("[2]")).key == "49"
    assert entries.entry_by_path("$[-1]").value == "F"
    assert line.get_entry_by_path("$.nothing") is None
    with pytest.raises(ValueError, match="expected an entry at nothing, got none"):
        line.entry_by_path("nothing")
    with pytest.raises(TypeError, match="expected a FieldPath or a path string"):
        line.entry_by_path(5)


def test_changes_state_the_tree_and_snapshots_stay():
    line = TextLine(0, "plain words")
    assert line.entries is None
    with pytest.raises(ValueError, match="got a line carrying none"):
        line.entry_by_path("a")
    assert line.remove_entry_by_path("a") is None
    with pytest.raises(ValueError, match="expected a path naming an entry, got the root"):
        line.set_entry_by_path("$", "v")
    with pytest.raises(ValueError, match="expected an entry at position 3, got none"):
        line.set_entry_by_path("$[3]", "v")
    with pytest.raises(TypeError, match="an entry value must be str, bytes, bytearray, or memoryview"):
        line.set_entry_by_path("a", 5)
    line.set_entry_by_path("$.a.b", b"\xff")
    reached = line.get_entry_by_path("a.b")
    assert reached.value_bytes == b"\xff" and reached.value == "\ufffd"
    outer = line.get_entry_by_path("a")
    assert outer.value == "" and len(outer.entries) == 1
    snapshot = line.entries
    removed = line.remove_entry_by_path("a")
    assert removed == outer
    assert line.entries is not None and len(line.entries) == 0
    assert len(snapshot) == 1


def test_order_of_entries():
    line = TextLine(0, "k=v #k=v")
    plain, marked = line.entries
    assert plain < marked and str(marked) == "#k=v" and repr(plain) == "TextEntry(k=v)"
    assert plain.entries is None
    nested = TextLine(0, "k=v").entries[0]
    line.set_entry_by_path("[0].x", "1")
    with_children = line.entries[0]
    assert with_children > nested
    assert (plain == "k=v") is False
    assert plain.key_bytes == b"k" and plain.value_bytes == b"v"


def test_order_of_lines():
    a, b = TextLine(1, "zzz"), TextLine(2, "aaa")
    assert a < b and b > a and a != b
    assert TextLine(1, "x") == TextLine(1, "x")
    assert (a == "zzz") is False
    with pytest.raises(TypeError):
        a < "zzz"
    with pytest.raises(TypeError):
        hash(a)
    with pytest.raises(TypeError):
        TextLines()


# ---- Lines read from handles ---------------------------------------------------------------

import gzip  # noqa: E402

from kestrum._native import IOBase, S3File  # noqa: E402
from s3_standin import standin  # noqa: E402

TEXT = "8=FIX.4.4|35=D|\r\nplain second\rthird k=v\n".encode()


def lines_of(handle, **properties):
    return [(line.index, line.body) for line in handle.read_text_lines(**properties)]


def expected_lines():
    return [(i, body) for i, body in enumerate(TEXT.decode().splitlines())]


def test_lines_of_local_and_memory_handles(tmp_path):
    path = tmp_path / "t.txt"
    path.write_bytes(TEXT)
    assert lines_of(IOBase(str(path))) == expected_lines()
    (tmp_path / "t.txt.gz").write_bytes(gzip.compress(TEXT))
    assert lines_of(IOBase(str(tmp_path / "t.txt.gz"))) == expected_lines()
    memory = IOBase.from_bytes(TEXT)
    memory.media_type = "text/plain"
    assert lines_of(memory) == expected_lines()
    first = next(iter(IOBase(str(path)).read_text_lines()))
    assert str(first.sourceurl) == path.as_uri()
    assert first.entry_by_path("35").value == "D"
    # A line outlives the iterator and the handle it came from.
    lines = IOBase(str(path)).read_text_lines()
    kept = list(lines)
    assert [line.body for line in kept] == [body for _, body in expected_lines()]
    assert next(lines, None) is None


def test_lines_of_framed_records_and_refusals(tmp_path):
    path = tmp_path / "t.txt"
    path.write_bytes(b"H1 a\ncont\nH2 b\n")
    options = TextOptions()
    options.rowheader = r"^(?P<tag>H\d) "
    options.framing = True
    lines = list(IOBase(str(path)).read_text_lines(options=options))
    assert [(line.index, line.body, line.captures) for line in lines] == [
        (0, "H1 a\ncont", ("H1",)), (2, "H2 b", ("H2",))]
    unframed = TextOptions()
    unframed.framing = True
    with pytest.raises(ValueError, match=r"\$\.rowheader: logical-record framing requires a rowheader expression"):
        IOBase(str(path)).read_text_lines(options=unframed)
    with pytest.raises(ValueError, match="read_text_lines expects plain-text record options"):
        IOBase(str(path)).read_text_lines(options="application/vnd.apache.arrow.stream")


def test_lines_of_an_object_store_handle(isolated_store_environment):
    with standin() as store:
        store.buckets["bkt"] = {}
        store.put("bkt", "t.txt", TEXT, "text/plain")
        handle = S3File("s3://bkt/t.txt", options={
            "endpoint": store.url, "access_key_id": "testing", "secret_access_key": "testing",
            "region": "us-east-1", "max_attempts": "1"})
        lines = list(handle.read_text_lines())
        assert [(line.index, line.body) for line in lines] == expected_lines()
        assert str(lines[0].sourceuri) == "s3://bkt/t.txt"
        # Through a foreign filesystem the lines name the object by the handle's URI, not by the
        # filesystem's own bound form (which would read as a bucket "bound").
        opened = IOBase.from_uri("s3://bkt/t.txt", options={
            "endpoint_override": store.url.split("://")[1], "scheme": "http", "access_key": "testing",
            "secret_key": "testing", "region": "us-east-1"})
        lines = list(opened.read_text_lines())
        assert [(line.index, line.body) for line in lines] == expected_lines()
        assert {(str(line.sourceuri), str(line.sourceurl)) for line in lines} == {("s3://bkt/t.txt", "s3://bkt/t.txt")}
        assert str(opened.uri) == "s3://bkt/t.txt"


# A handle addressed by a location gives every line that location as identifier and object: its own uri.
@pytest.mark.parametrize("open_handle", [
    lambda path: IOBase(str(path)),
    lambda path: IOBase(path.as_uri()),
    lambda path: IOBase.from_uri(path.as_uri()),
    lambda path: IOBase.from_uri(str(path)),
    lambda path: IOBase(__import__("pyarrow.fs").fs.LocalFileSystem(), str(path)),
], ids=["path", "file url", "from_uri file url", "from_uri path", "pyarrow filesystem"])
def test_lines_name_the_location_the_handle_is_addressed_by(tmp_path, open_handle):
    path = tmp_path / "t.txt"
    path.write_bytes(TEXT)
    handle = open_handle(path)
    lines = list(handle.read_text_lines())
    assert [(line.index, line.body) for line in lines] == expected_lines()
    assert {(str(line.sourceuri), str(line.sourceurl)) for line in lines} == {(str(handle.uri), str(handle.uri))}


def test_a_state_that_does_not_read_fails_its_column_not_the_identity(xxh3_64):
    options = TextOptions()
    options.rowheader = r"^(?P<state>\w+) "
    # The identity hashes a state that does not read as unknown, like a line
    # that states none.
    line = TextLine(1, "NOPE rest", options=options)
    assert line.currhashcode == statement_hash(xxh3_64, b"00UNKNOWN", 1, b"NOPE rest")
    assert line.curruuid == line.crossuuid
    handle = IOBase.from_bytes(b"NOPE rest\n")
    handle.media_type = "text/plain"
    [row] = handle.read_arrow_reader(options=options, select=["crosscode", "currhashcode"]).read_all().to_pylist()
    crosscode = b"crosscode\x00" + row["crosscode"].encode() + b"\x00"
    assert row["currhashcode"] == statement_hash(xxh3_64, b"00UNKNOWN", 0, b"NOPE rest", crosscode)
    # The state column itself refuses it.
    with pytest.raises(ValueError, match=r'\$\[0\]\.state: .*got "NOPE" in physical line 1'):
        handle.read_arrow_reader(options=options, select=["state"]).read_all()


def test_lines_of_a_handle_addressed_by_a_urn_name_the_urn_and_the_file(tmp_path, monkeypatch):
    from kestrum._native import Url, Urn

    monkeypatch.chdir(tmp_path)
    (tmp_path / "data").mkdir()
    (tmp_path / "data" / "x.txt").write_bytes(b"a\nb\n")
    lines = list(IOBase("urn:data:x.txt").read_text_lines())
    assert [line.body for line in lines] == ["a", "b"]
    for line in lines:
        assert type(line.sourceuri) is Urn and str(line.sourceuri) == "urn:data:x.txt"
        assert type(line.sourceurl) is Url and str(line.sourceurl) == (tmp_path / "data" / "x.txt").as_uri()
