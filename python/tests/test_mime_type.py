import copy
import os
import pathlib
import pickle

import pytest

from kestrum._native import MimeType as M

KNOWN = [name for name in vars(M) if name.isupper()]


def test_class_attributes_in_order_and_shared():
    assert len(KNOWN) == 64
    assert KNOWN[:4] == ["OCTET_STREAM", "DIRECTORY", "FILE", "JSON"]
    assert KNOWN[-1] == "TAR"
    assert M.JSON is M.JSON
    texts = {str(getattr(M, name)) for name in KNOWN}
    assert len(texts) == 64


@pytest.mark.parametrize("name", KNOWN)
def test_every_known_type_round_trips(name):
    t = getattr(M, name)
    assert M.from_str(str(t)) == t
    assert M.from_json(t.into_json()) == t
    assert pickle.loads(pickle.dumps(t)) == t
    assert eval(repr(t), {"MimeType": M}) == t
    assert t.is_known()
    if t.extension is not None:
        assert M.from_extension(t.extension) == t
    h = t.stable_hash()
    assert 0 <= h < 2**64
    signed = h - 2**64 if h >= 2**63 else h
    assert hash(t) == (signed if signed not in (-1, -2) else -2)


def test_constructors():
    assert M() == M.OCTET_STREAM and M(None) == M.OCTET_STREAM
    with pytest.raises(TypeError, match="expected a kestrum.MimeType or MIME/extension string"):
        M.from_value(None)
    assert M("application/json") == M.JSON and M("application/json") is not M.JSON
    assert M.from_str("json") == M.JSON
    assert M.from_value(" text/csv ") == M.CSV
    assert M(M.CSV) == M.CSV
    assert M.from_content_type('text/html; charset="UTF-8"') == M.HTML
    assert M.from_content_coding(" GZIP ") == M.GZIP
    with pytest.raises(ValueError, match="identity must not appear in Content-Encoding"):
        M.from_content_coding("identity")
    with pytest.raises(ValueError, match="unknown filename extension"):
        M.from_extension("nope")
    with pytest.raises(TypeError):
        M.from_str(3)


def test_custom_types():
    t = M("Application/X-Custom+JSON")
    assert str(t) == "application/x-custom+json"
    assert not t.is_known()
    assert (t.structured_suffix, t.extension, t.format) == ("json", "json", "json")
    assert t.is_textual() and t.is_structured() and not t.is_binary() and t.is_io()
    assert pickle.loads(pickle.dumps(t)) == t
    assert M("application/ld+json+").structured_suffix is None


def test_properties():
    assert str(M.SVG) == "image/svg+xml"
    assert M.SVG.structured_suffix == "xml" and M.SVG.format is None
    assert M.SVG.is_textual() and not M.SVG.is_binary()
    assert M.JSON_LINES.format == "json_lines"
    assert M.ZLIB.content_coding == "deflate"
    assert M.BZIP2.content_coding is None and M.BZIP2.is_encoding()
    assert not M.DIRECTORY.is_io() and M.FILE.is_io()
    assert [n for n in KNOWN if getattr(M, n).is_filesystem()] == ["DIRECTORY", "FILE"]
    assert M.SVG.top_level == "image" and M.SVG.subtype == "svg+xml"
    assert M.COMPRESS.extension == "Z" and M.FIX.extension is None


def test_paths(tmp_path):
    assert M.from_path("a/b/archive.tar") == M.TAR
    assert M.from_path(pathlib.PurePosixPath("x/data.CSV")) == M.CSV
    for bad in (".profile", "dir/", "a/.."):
        with pytest.raises(ValueError, match="path has no supported UTF-8 extension"):
            M.from_path(bad)
    with pytest.raises(ValueError, match="expected one non-empty filename extension"):
        M.from_path("data.")
    with pytest.raises(TypeError, match=r"expected str or os.PathLike\[str\]"):
        M.from_path(b"x.csv")
    (tmp_path / "x.json").mkdir()
    assert M.from_local_path(tmp_path / "x.json") == M.DIRECTORY
    assert M.from_local_path(str(tmp_path / "y.json")) == M.JSON
    assert M.from_local_path(tmp_path / "x") == M.FILE
    assert M.from_local_path(tmp_path / "x.unknownext") == M.FILE


def test_json():
    assert M.from_json('"text/csv"') == M.CSV
    assert M.from_json(' "csv" \n') == M.CSV
    assert M.JSON.into_json() == '"application/json"'
    with pytest.raises(ValueError, match="trailing characters"):
        M.from_json('"text/csv" x')
    with pytest.raises(ValueError, match="a MIME type/subtype string"):
        M.from_json("42")
    with pytest.raises(ValueError, match="EOF while parsing a value"):
        M.from_json("  ")
    with pytest.raises(ValueError, match="unknown filename extension"):
        M.from_json('"nope"')


def test_comparison_and_copies():
    assert M.JSON < M.CSV
    assert (M.JSON == "application/json") is False
    with pytest.raises(TypeError):
        M.JSON < "text/csv"
    assert copy.copy(M.JSON) is not M.JSON and copy.copy(M.JSON) == M.JSON
    assert copy.deepcopy(M.JSON) == M.JSON
    assert len({M.JSON, M("json"), M.CSV}) == 2
    with pytest.raises(TypeError):
        class Sub(M):
            pass


@pytest.mark.parametrize(
    ("line", "expected"),
    [
        ("8=FIX.4.4\x0135=D\x0149=A\x0110=000", "FIX"),
        ("8=FIX.4.4^A35=D^A49=A^A10=000", "FIX"),
        ("8=FIX.4.4|#35=D|49=A", "FIXUL"),
        ("MsgType=D OrderQty=100", "ULLINK"),
        ("8=FIX.4.4|35=n|213=<FIXML><Order/></FIXML>|10=1", "FIXML"),
        ('{"a": 1}', "JSON"),
        ("<doc/>", "XML"),
        ("a=1 b=2", "KEYVALUE"),
        ("hello", "OCTET_STREAM"),
    ],
)
def test_captured_line_inference(line, expected):
    assert M.infer_text(line) == getattr(M, expected)
    data = line.encode()
    for form in (data, bytearray(data), memoryview(data)):
        assert M.infer_bytes(form) == getattr(M, expected)


def test_captured_line_inference_refusals():
    # Bytes need not be UTF-8.
    assert M.infer_bytes(b"8=FIX.4.4|35=\xff|10=1") == M.FIX
    with pytest.raises(TypeError, match="a captured line must be bytes, bytearray, or memoryview"):
        M.infer_bytes("8=FIX.4.4|35=D")
    with pytest.raises(TypeError, match="line"):
        M.infer_text(b"8=FIX.4.4|35=D")
    assert M.infer_text.__doc__.startswith("Classify one captured text line")
