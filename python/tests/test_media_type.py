import copy
import pickle

import pytest

from kestrum._native import MediaType as MT
from kestrum._native import MimeType as M


def test_constructors_and_text():
    assert MT() == MT(None) == MT(M.OCTET_STREAM)
    with pytest.raises(TypeError, match="expected a kestrum.MediaType, kestrum.MimeType, or media string"):
        MT.from_value(None)
    m = MT("text/csv; charset=UTF8 ; encodings = gzip , zst")
    assert str(m) == "text/csv;charset=utf-8;encodings=application/gzip,application/zstd"
    assert repr(m) == 'MediaType.from_str("text/csv;charset=utf-8;encodings=application/gzip,application/zstd")'
    assert eval(repr(m), {"MediaType": MT}) == m
    assert MT.from_str("gz").base == M.GZIP and len(MT.from_str("gz")) == 0
    e = MT.from_extension("gz")
    assert e.base == M.OCTET_STREAM and e.encodings == (M.GZIP,)
    assert MT.from_extension("tgz").encodings == (M.GZIP,) and MT.from_extension("tgz").base == M.TAR
    assert MT.from_extension("nope") == MT()
    assert MT.from_extensions(["csv", "gz"]) == MT("text/csv;encodings=gzip")
    with pytest.raises(TypeError, match="extensions must be an iterable of strings, not one string"):
        MT.from_extensions("csv")
    for text in ("file:///in/data.csv.gz", "./data.csv.gz"):
        assert MT.from_str(text) == MT("text/csv;encodings=gzip")
    assert MT.from_str(".csv") == MT()
    assert MT.from_str("application/vnd.apache.parquet").base == M.PARQUET
    assert MT.from_str("data/file.csv").base == M.CSV
    assert MT.from_file_name("dir/") == MT() and MT.from_path("/") == MT()
    assert MT.from_file_name("A.TGZ") == MT("application/x-tar;encodings=gzip")
    assert MT.from_parts(M.CSV, ["gz", M.ZSTD]).encodings == (M.GZIP, M.ZSTD)
    with pytest.raises(ValueError, match="is_encoding predicate"):
        MT.from_parts(M.CSV, ["csv"])
    with pytest.raises(TypeError, match="not one string"):
        MT.from_parts(M.CSV, "gzip")


# A compound extension is the text after one leading dot, byte for byte
# (letters in any case); a single extension is looked up without the blanks
# around it.
@pytest.mark.parametrize("extension, expected", [
    ("tgz", "application/x-tar;encodings=gzip"),
    (".TGZ", "application/x-tar;encodings=gzip"),
    (" svgz\t", "application/octet-stream"),
    ("\t.tbz2 ", "application/octet-stream"),
    (". tgz", "application/octet-stream"),
    (" tgz", "application/octet-stream"),
    ("tgz ", "application/octet-stream"),
    (" gz ", "application/octet-stream;encodings=gzip"),
    (" json ", "application/json"),
    ("", "application/octet-stream"),
])
def test_extensions_with_surrounding_blanks(extension, expected):
    assert MT.from_extension(extension) == MT(expected)


@pytest.mark.parametrize("text", ["nope", "", " \t "])
def test_word_that_names_nothing_is_an_octet_stream(text):
    assert MT.from_str(text) == MT()


@pytest.mark.parametrize(
    "text, message",
    [("text/csv;", "expected charset= or encodings= after media base"),
     ("text/csv;encodings=", "encodings list must not be empty"),
     ("text/csv;encodings=text/plain", "is_encoding predicate is true"),
     ("text/csv;q=1", "only the charset and encodings media attributes are supported"),
     ("text/csv;charset=utf-8;charset=utf-8", "duplicate charset attribute")],
)
def test_refused_media_text(text, message):
    with pytest.raises(ValueError, match=message):
        MT.from_str(text)


def test_headers():
    assert MT.from_content_headers() == MT()
    m = MT.from_content_headers('text/csv; charset="latin1"', "gzip, br")
    assert str(m) == "text/csv;charset=iso-8859-1;encodings=application/gzip,application/x-brotli"
    for bad in (" ", "identity", "gzip,"):
        with pytest.raises(ValueError):
            MT.from_content_headers(content_encoding=bad)


def test_sequence():
    m = MT("text/csv;encodings=gzip,zstd")
    assert len(m) == 2 and m[0] == M.GZIP and m[-1] == M.ZSTD and m.encoding == M.ZSTD
    for index in (2, -3):
        with pytest.raises(IndexError) as raised:
            m[index]
        assert raised.value.args == (index,)
    with pytest.raises(TypeError):
        m["0"]
    assert "gz" in m and M.ZSTD in m
    assert "text/csv" not in m and 42 not in m
    assert m.extensions == ["csv", "gz", "zst"] and m.extension == "zst"
    assert m.is_binary() and m.is_text() and m.is_encoded()
    assert list(m) == [M.GZIP, M.ZSTD]


def test_mutation_and_freezing():
    m = MT("text/csv;encodings=gzip,zstd")
    it = iter(m)
    m.push_encoding("br")
    assert it.__length_hint__() == 2
    assert list(it) == [M.GZIP, M.ZSTD] and it.__length_hint__() == 0
    assert m.encodings == (M.GZIP, M.ZSTD, M.BROTLI)
    with pytest.raises(ValueError, match="invalid media type encoding expression at byte 3"):
        m.push_encoding("csv")
    assert m.clear_encodings() is True and m.clear_encodings() is False
    m.set_encodings(["gz"])
    m.set_encodings([])
    assert ";encodings=" not in str(m)
    m.set_charset("cp1252")
    assert m.charset == "windows-1252"
    m.set_base("json")
    assert str(m) == "application/json;charset=windows-1252"
    hash(m)
    with pytest.raises(TypeError, match="a hashed MediaType is frozen; copy it before mutation"):
        m.set_charset(None)
    with pytest.raises(TypeError, match="frozen"):
        m.set_base(object())
    c = copy.copy(m)
    assert c == m
    c.set_charset(None)
    assert c != m and c < m
    with pytest.raises(TypeError):
        m.set_charset(3)


def test_identity_json_and_order():
    m = MT("text/csv;charset=utf-8;encodings=gzip")
    assert pickle.loads(pickle.dumps(m)) == m
    assert MT.from_json(m.into_json()) == m
    assert m.into_json() == '{"base":"text/csv","charset":"utf-8","encodings":["application/gzip"]}'
    assert MT.from_json('["csv", null, ["gz"]]') == MT("text/csv;encodings=gzip")
    with pytest.raises(ValueError, match="duplicate field `base`"):
        MT.from_json('{"base":"csv","base":"csv"}')
    with pytest.raises(ValueError, match="missing field `base`"):
        MT.from_json("{}")
    with pytest.raises(ValueError, match="is_encoding predicate"):
        MT.from_json('{"base":"csv","encodings":["csv"]}')
    assert (MT("text/csv") == M.CSV) is False
    assert MT("text/csv") < MT("text/csv;encodings=gzip") < MT("text/csv;charset=utf-8")
    assert m.stable_hash() == MT(str(m)).stable_hash()
    assert hash(MT(str(m))) == hash(MT(str(m)))


# Media types whose text from_str would read as a file name (a custom base
# with a dotted subtype names an extension) next to plain ones: repr,
# pickle and copies rebuild an equal value either way.
AWKWARD = [
    MT.from_content_headers("tion/vnd.apache.parpache.parquet"),
    MT.from_content_headers("tion/x.tar.gz", "gzip"),
    MT.from_content_headers("foo/bar.json; charset=utf-8"),
    MT.from_content_headers("application/vnd.apache.parquet"),
    MT.from_str("text/csv;charset=utf-8;encodings=gzip"),
    MT(),
]


@pytest.mark.parametrize("m", AWKWARD, ids=str)
def test_repr_pickle_and_copies_rebuild_an_equal_value(m):
    assert eval(repr(m), {"MediaType": MT}) == m
    assert pickle.loads(pickle.dumps(m)) == m
    assert copy.copy(m) == m and copy.deepcopy(m) == m


def test_repr_reads_the_json_form_only_when_the_text_would_read_back_otherwise():
    custom = MT.from_content_headers("tion/vnd.apache.parpache.parquet")
    assert MT.from_str(str(custom)) != custom
    assert repr(custom) == (
        'MediaType.from_json("{\\"base\\":\\"tion/vnd.apache.parpache.parquet\\",\\"encodings\\":[]}")')
    assert repr(MT.from_str("text/csv")) == 'MediaType.from_str("text/csv")'
