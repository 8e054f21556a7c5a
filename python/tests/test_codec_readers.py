"""The codec functions over caller-owned Python readers: the lazy iterator
and the one-shot reads, checked against json, PyYAML and tomllib on the same
documents, through read and readline, over bytes and text readers, at the
byte and document limits, with a Python exception from the reader raised
unchanged."""
import datetime
import io
import os
import re
import json
import subprocess
import sys
import textwrap
import tomllib

import pytest
import yaml

import kestrum._native as native
from kestrum._native import _codec_decode_all_reader, _codec_decode_iter, _codec_decode_reader

VALUES = [{"a": 1, "b": [1.5, "x", None, True]}, [], "text", 12, {"nested": {"k": [{"z": 0}]}}]
JSON_SEQUENCE = " \n".join(json.dumps(v) for v in VALUES).encode()
JSON_LINES = ("\n".join(json.dumps(v) for v in VALUES) + "\n\n").encode()
YAML_STREAM = yaml.safe_dump_all(VALUES, explicit_start=True).encode()


class ReadlineOnly:
    def __init__(self, data):
        self.inner = io.BytesIO(data)
        self.sizes = []

    def readline(self, size):
        self.sizes.append(size)
        return self.inner.readline(size)


class Failing:
    """Answers its first chunk, then raises an exception of its own."""

    def __init__(self, first):
        self.first, self.calls = first, 0
        self.error = OSError("the disk went away")

    def read(self, size):
        self.calls += 1
        if self.calls == 1:
            return self.first
        raise self.error


@pytest.mark.parametrize("fmt, data, expected", [
    ("json", JSON_SEQUENCE, VALUES),
    ("jsonl", JSON_LINES, VALUES),
    ("yaml", YAML_STREAM, list(yaml.safe_load_all(YAML_STREAM))),
])
@pytest.mark.parametrize("wrap", [io.BytesIO, lambda d: io.StringIO(d.decode()), ReadlineOnly])
def test_lazy_and_one_shot_reads_equal_the_peers(fmt, data, expected, wrap):
    assert list(_codec_decode_iter(wrap(data), fmt)) == expected
    assert _codec_decode_all_reader(io.BytesIO(data), fmt) == expected
    assert _codec_decode_all_reader(io.BytesIO(data), fmt) == native._codec_decode_all(data, fmt)


def test_a_long_sequence_streams_across_reads():
    values = [{"i": i, "s": "x" * (i % 50)} for i in range(5000)]
    text = "\n".join(json.dumps(v) for v in values).encode()
    for fmt in ("json", "ndjson"):
        assert list(_codec_decode_iter(io.BytesIO(text), fmt, max_documents=len(values))) == values
        assert list(_codec_decode_iter(io.StringIO(text.decode()), fmt, max_documents=len(values))) == values
    big = {"k": ["y" * 1000] * 100}
    assert list(_codec_decode_iter(io.BytesIO(json.dumps(big).encode() + b" 7"), "json")) == [big, 7]


def test_the_reading_method_is_chosen_by_format():
    lines = ReadlineOnly(JSON_LINES)
    assert list(_codec_decode_iter(lines, "jsonl")) == VALUES
    assert lines.sizes and all(size == 8192 for size in lines.sizes)
    with pytest.raises(TypeError, match=r"source must provide read\(size\) or readline\(size\)"):
        _codec_decode_iter(object(), "json")

    class Untouched:
        def read(self, size):
            raise AssertionError("read before a pull")

    with pytest.raises(ValueError, match="TOML supports exactly one document; use loads()"):
        _codec_decode_iter(Untouched(), "toml")
    lazy = _codec_decode_iter(Untouched(), "json")
    assert iter(lazy) is lazy
    with pytest.raises(StopIteration):
        next(_codec_decode_iter(io.BytesIO(b""), "json"))


class Sized:
    """Records the size of every read it answers."""

    def __init__(self, data):
        self.inner, self.sizes = io.BytesIO(data), []

    def read(self, size):
        self.sizes.append(size)
        return self.inner.read(size)


@pytest.mark.parametrize("fmt, data", [
    ("json", b"[" + b"1, " * 6000 + b"1]"),
    ("yaml", b"- 1\n" * 6000),
])
def test_a_stream_reads_at_most_one_buffer_at_a_time(fmt, data):
    source = Sized(data)
    assert [len(v) for v in _codec_decode_iter(source, fmt)] == [6000 + (fmt == "json")]
    assert source.sizes[0] == 8192 and max(source.sizes) == 8192


def test_limits_of_a_stream():
    it = _codec_decode_iter(io.BytesIO(b"1 2 3"), "json", max_documents=2)
    assert next(it) == 1 and next(it) == 2
    with pytest.raises(ValueError, match="invalid json data at byte 4: document limit exceeded"):
        next(it)
    with pytest.raises(StopIteration):
        next(it)
    # Past the budget a value that would fail is not looked at either.
    it = _codec_decode_iter(io.BytesIO(b"1 x"), "json", max_documents=1)
    assert next(it) == 1
    with pytest.raises(ValueError, match="invalid json data at byte 2: document limit exceeded"):
        next(it)
    # Lines within the byte budget come out before the one it cuts.
    it = _codec_decode_iter(io.BytesIO(b"[1]\n[2]\n"), "jsonl", max_input_bytes=6)
    assert next(it) == [1]
    with pytest.raises(ValueError, match="invalid json data at byte 6: input byte limit exceeded"):
        next(it)
    assert list(_codec_decode_iter(io.BytesIO(b"[1]\n[2]\n"), "jsonl", max_input_bytes=8)) == [[1], [2]]
    for fmt in ("json", "yaml", "toml", "jsonl"):
        data = {"json": b"[1,2]", "yaml": b"[1,2]", "toml": b"a=1\n", "jsonl": b"[1,2]"}[fmt]
        _codec_decode_reader(io.BytesIO(data), fmt, max_input_bytes=len(data))
        with pytest.raises(ValueError, match="input byte limit exceeded"):
            _codec_decode_reader(io.BytesIO(data), fmt, max_input_bytes=len(data) - 1)
    # The innermost array stands at depth 129, one past the default 128.
    deep = b"[" * 130 + b"]" * 130
    with pytest.raises(ValueError, match="nesting depth limit exceeded"):
        list(_codec_decode_iter(io.BytesIO(deep), "json"))


def test_a_run_of_json_values_streams_in_bounded_memory(tmp_path):
    path = tmp_path / "values.json"
    value = b'{"a": [1, 2, 3], "b": "' + b"x" * 100 + b'"} '
    path.write_bytes(value * (48 * 2**20 // len(value)))
    script = textwrap.dedent(
        f"""
        import resource
        from kestrum._native import _codec_decode_iter
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        with open({str(path)!r}, "rb") as source:
            count = sum(1 for _ in _codec_decode_iter(source, "json", max_documents=10**9))
        print(count, (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) // 1024)
        """
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120, env=os.environ)
    count, growth_mib = map(int, done.stdout.split())
    assert count == 48 * 2**20 // len(value)
    # The values read are let go of: the 48 MiB are never held together.
    assert growth_mib < 16, growth_mib


def test_a_python_exception_from_the_reader_comes_out_unchanged():
    failing = Failing(b"[1] [")
    it = _codec_decode_iter(failing, "json")
    assert next(it) == [1]
    with pytest.raises(OSError) as raised:
        next(it)
    assert raised.value is failing.error
    with pytest.raises(StopIteration):
        next(it)
    for call in (_codec_decode_reader, _codec_decode_all_reader):
        failing = Failing(b"[1")
        with pytest.raises(OSError) as raised:
            call(failing, "json")
        assert raised.value is failing.error


class _Answering:
    """A reader whose read and readline answer what the test gives, whatever size is asked."""

    def __init__(self, answer):
        self.answer = answer

    def read(self, size):
        return self.answer(size)

    readline = read


@pytest.mark.parametrize("answer, error, message", [
    (lambda size: None, TypeError, "file {}() must return str or bytes-like data"),
    (lambda size: 5, TypeError, "file {}() must return str or bytes-like data"),
    (lambda size: "x" * (size + 1), OSError, "text file {}() returned more characters than requested"),
    (lambda size: b"x" * (size + 1), OSError, "binary file {}() returned more data than requested"),
], ids=["none", "int", "more characters", "more bytes"])
def test_a_readers_wrong_answers_are_raised_as_python_exceptions(answer, error, message):
    calls = [("read", lambda: _codec_decode_reader(_Answering(answer), "json")),
             ("read", lambda: _codec_decode_reader(_Answering(answer), "yaml", placeholders={})),
             ("read", lambda: _codec_decode_all_reader(_Answering(answer), "json")),
             ("read", lambda: next(_codec_decode_iter(_Answering(answer), "yaml"))),
             ("readline", lambda: next(_codec_decode_iter(_Answering(answer), "jsonl")))]
    for method, call in calls:
        with pytest.raises(error) as raised:
            call()
        assert type(raised.value) is error and str(raised.value) == message.format(method)


def test_one_document_from_a_reader():
    with pytest.raises(ValueError, match="invalid json data at byte 2: expected one JSON value but found trailing"):
        _codec_decode_reader(io.BytesIO(b"1 2"), "json")
    with pytest.raises(ValueError, match="invalid json data at byte 0: expected one JSON value"):
        _codec_decode_reader(io.BytesIO(b"  "), "json")
    assert _codec_decode_reader(io.BytesIO(b"1\n\n2\n[3]\n"), "jsonl") == [1, 2, [3]]
    toml_text = b'title = "t"\n[owner]\nname = "x"\nn = [1, 2]\n'
    assert _codec_decode_reader(io.BytesIO(toml_text), "toml") == tomllib.loads(toml_text.decode())
    assert _codec_decode_reader(io.StringIO("a: {x: [1, 2]}\n"), "yaml") == {"a": {"x": [1, 2]}}
    with pytest.raises(ValueError, match="expected one YAML document"):
        _codec_decode_reader(io.BytesIO(b"a: 1\n---\nb: 2\n"), "yaml")
    assert _codec_decode_reader(io.BytesIO(b"a: '{{X}}'\n"), "yaml", placeholders={"X": "y"}) == {"a": "y"}
    with pytest.raises(ValueError):
        _codec_decode_reader(io.BytesIO(b"{}"), "json", environment=True)
    with pytest.raises(TypeError):
        _codec_decode_reader(io.BytesIO(b"{}"), "json", environment=None)
    # Positions count UTF-8 bytes of a text reader.
    with pytest.raises(ValueError, match="at byte 7:"):
        _codec_decode_reader(io.StringIO('["é"] oops'), "json")


def test_scalars_and_fields_of_the_lazy_iterator():
    scalars = list(_codec_decode_iter(io.BytesIO(b"1 2"), "json", native_scalar=True))
    assert all(isinstance(s, native.Scalar) for s in scalars)
    it = _codec_decode_iter(io.BytesIO(b'{"a": 1} {"a": "x"} {"a": 3}'), "json", field="row: struct<a: int64>")
    assert next(it) == {"a": 1}
    with pytest.raises(ValueError):
        next(it)
    with pytest.raises(StopIteration):
        next(it)


# ---- Encoding to files and writers -----------------------------------------------------------

from kestrum._native import _codec_encode, _codec_encode_all, _codec_encode_all_writer  # noqa: E402
from kestrum._native import _codec_encode_path, _codec_encode_writer  # noqa: E402

DOCUMENT = {"name": "x", "items": [1, 2.5, None, True], "nested": {"on": "yes"}}


@pytest.mark.parametrize("fmt, load", [
    ("json", json.loads), ("yaml", yaml.safe_load), ("toml", tomllib.loads)])
def test_one_document_to_a_path_and_to_writers(tmp_path, fmt, load):
    value = {k: v for k, v in DOCUMENT.items() if fmt != "toml" or k != "items"}
    path = tmp_path / f"d.{fmt}"
    assert _codec_encode_path(value, str(path), fmt) is None
    assert path.read_bytes() == _codec_encode(value, fmt)
    assert load(path.read_text()) == value
    binary, text = io.BytesIO(), io.StringIO()
    _codec_encode_writer(value, binary, fmt, 2)
    _codec_encode_writer(value, text, fmt, 2)
    assert binary.getvalue() == _codec_encode(value, fmt, 2) == text.getvalue().encode()


def test_many_documents_to_a_writer():
    values = [DOCUMENT, [1, 2], "s"]
    out = io.BytesIO()
    _codec_encode_all_writer(iter(values), out, "yaml")
    assert list(yaml.safe_load_all(out.getvalue())) == values
    assert out.getvalue() == _codec_encode_all(values, "yaml")
    lines = io.StringIO()
    _codec_encode_all_writer(values[:1] + [{"k": 1}], lines, "json")
    assert [json.loads(line) for line in lines.getvalue().splitlines()] == [DOCUMENT, {"k": 1}]
    _codec_encode_all_writer([], io.BytesIO(), "toml")
    with pytest.raises(ValueError, match=r"TOML supports exactly one document; use dump\(\)"):
        _codec_encode_all_writer([{"a": 1}], io.BytesIO(), "toml")
    with pytest.raises(ValueError, match="codec collection exceeds the 1024-document limit"):
        _codec_encode_all_writer(range(1025), io.BytesIO(), "json")


def test_a_writers_own_exception_comes_out_unchanged(tmp_path):
    class Refusing:
        error = OSError("no space left")

        def write(self, data):
            raise self.error

    with pytest.raises(OSError) as raised:
        _codec_encode_writer(DOCUMENT, Refusing(), "json")
    assert raised.value is Refusing.error
    with pytest.raises(OSError) as raised:
        _codec_encode_all_writer([DOCUMENT], Refusing(), "yaml")
    assert raised.value is Refusing.error
    # A value TOML cannot hold fails before the file is opened.
    path = tmp_path / "never.toml"
    with pytest.raises(ValueError):
        _codec_encode_path([1, 2], str(path), "toml")
    assert not path.exists()
    with pytest.raises(FileNotFoundError):
        _codec_encode_path(DOCUMENT, str(tmp_path / "missing" / "d.json"), "json")


class _TextWriter(io.TextIOBase):
    """A text writer that refuses bytes and takes at most `step` characters a call."""

    def __init__(self, step=None, answer=None):
        self.parts, self.step, self.answer = [], step, answer

    def writable(self):
        return True

    def write(self, text):
        if not isinstance(text, str):
            raise TypeError("write() argument must be str")
        if self.answer is not None:
            return self.answer
        taken = text if self.step is None else text[: self.step]
        self.parts.append(taken)
        return len(taken)


def test_a_text_writer_that_takes_part_of_each_write_gets_every_character():
    value = {"name": "žluťoučký kůň " * 50, "n": [1, 2, 3]}
    writer = _TextWriter(step=7)
    _codec_encode_writer(value, writer, "json")
    assert "".join(writer.parts).encode() == _codec_encode(value, "json")


@pytest.mark.parametrize("answer, error, message", [
    (0, OSError, "file write() returned an invalid character count"),
    (10**9, OSError, "file write() returned an invalid character count"),
    (-1, OSError, "file write() returned an invalid character count"),
    (True, TypeError, "file write() must return an integer or None"),
    ("x", TypeError, "file write() must return an integer or None"),
])
def test_a_text_writers_wrong_answers_are_refused(answer, error, message):
    with pytest.raises(error, match=re.escape(message)):
        _codec_encode_writer(DOCUMENT, _TextWriter(answer=answer), "json")


@pytest.mark.parametrize("indent", [-3, -2, -1, 0, 2, 40])
def test_layouts_of_every_indent_read_back(indent):
    value = {"a": [1, [2, 3], {"x": [4]}], "b": {"c": [5, 6]}, "e": []}
    toml_text = _codec_encode(value, "toml", indent).decode()
    yaml_text = _codec_encode(value, "yaml", indent).decode()
    assert tomllib.loads(toml_text) == value
    assert yaml.safe_load(yaml_text) == value
    # Compact YAML is the flow style; spaces and tabs lay TOML arrays out by line.
    assert (yaml_text.startswith("{")) == (indent == -1)
    assert ("[\n" in toml_text) == (indent in (-3, 0, 2, 40))
    if indent == 40:
        assert "\n" + " " * 16 + "1," in toml_text


def test_yaml_failures_name_byte_offsets():
    for text, offset in (('"éé": *nowhere', 8), ('ab: *nowhere', 4), ("é: [1, 2", 9)):
        with pytest.raises(ValueError, match=f"invalid yaml data at byte {offset}:"):
            native._codec_decode(text.encode(), "yaml")
    with pytest.raises(ValueError, match="invalid yaml data at byte 8:"):
        _codec_decode_reader(io.StringIO('"éé": *nowhere'), "yaml")


@pytest.mark.parametrize("fmt", ["json", "jsonl"])
def test_streamed_limits_at_n_and_n_plus_one(fmt):
    doc = b"[1, [2, 3]]"  # five nodes, two levels
    stream = (doc + b"\n") * 3
    assert list(_codec_decode_iter(io.BytesIO(stream), fmt, max_nodes=5, max_depth=2)) == [[1, [2, 3]]] * 3
    with pytest.raises(ValueError, match="decoded node limit exceeded"):
        next(_codec_decode_iter(io.BytesIO(stream), fmt, max_nodes=4))
    with pytest.raises(ValueError, match="nesting depth limit exceeded"):
        next(_codec_decode_iter(io.BytesIO(stream), fmt, max_depth=1))
    it = _codec_decode_iter(io.BytesIO(stream), fmt, max_documents=2)
    assert [next(it), next(it)] == [[1, [2, 3]]] * 2
    with pytest.raises(ValueError, match=f"invalid json data at byte {2 * (len(doc) + 1)}: document limit exceeded"):
        next(it)
    deep = b"[" * 384 + b"]" * 384
    assert list(_codec_decode_iter(io.BytesIO(deep), fmt, max_depth=1000)) == [json.loads(deep)]
    with pytest.raises(ValueError, match="JSON nesting exceeds the parser hard limit of 384"):
        list(_codec_decode_iter(io.BytesIO(b"[" + deep + b"]"), fmt, max_depth=1000))


def test_yaml_documents_come_as_their_bytes_arrive():
    failing = Failing(b"a: 1\n---\nb: [1, 2]\n---\nc: [")
    it = _codec_decode_iter(failing, "yaml")
    assert next(it) == {"a": 1}
    assert next(it) == {"b": [1, 2]}
    with pytest.raises(OSError) as raised:
        next(it)
    assert raised.value is failing.error
    with pytest.raises(StopIteration):
        next(it)
    it = _codec_decode_iter(io.BytesIO(b"a: 1\n---\nb: 2\n---\nc: 3\n"), "yaml", max_documents=2)
    assert [next(it), next(it)] == [{"a": 1}, {"b": 2}]
    with pytest.raises(ValueError, match="invalid yaml data at byte 14: document limit exceeded"):
        next(it)
    with pytest.raises(ValueError, match="invalid yaml data at byte 8: unknown YAML anchor"):
        list(_codec_decode_iter(io.StringIO('"éé": *nowhere'), "yaml"))
    with pytest.raises(ValueError, match="invalid yaml data at byte 10: input byte limit exceeded"):
        list(_codec_decode_iter(io.BytesIO(b"a: 1\n---\nb: 2\n"), "yaml", max_input_bytes=10))
    assert list(_codec_decode_iter(io.BytesIO(b"a: 1\n"), "yaml", max_input_bytes=5)) == [{"a": 1}]


class Chunked:
    """Answers at most `step` bytes per read, whatever size is asked."""

    def __init__(self, data, step):
        self.data, self.step, self.at = data, step, 0

    def read(self, size):
        piece = self.data[self.at:self.at + min(size, self.step)]
        self.at += len(piece)
        return piece


def outcome(pull):
    values = []
    try:
        for value in pull():
            values.append(value)
    except ValueError as error:
        return values, str(error)
    return values, None


@pytest.mark.parametrize("text", [
    b'1 "two" [3, {"four": 4}] null 5.5e3 true',
    b'{"a": [1, 2, {"b": "\\u00e9\\n"}]}\n\n  {"c": -0.0}   ',
    b'[1, 2] [3, oops] 4',
    b'{"unterminated": [1, 2',
    b'12 13x',
    b'"\xff"',
    # Faults past the runs of values a stream has let go of: on a later line,
    # and on the one line the whole input is.
    b'[1, 2]\n' * 20_000 + b'{"a": [1, oops]}',
    b'1 ' * 50_000 + b'x',
])
@pytest.mark.parametrize("step", [1, 2, 3, 7, 64])
def test_streamed_values_equal_the_whole_input_reader(text, step):
    whole_values, whole_error = outcome(lambda: native._codec_decode_all(text, "json"))
    streamed = outcome(lambda: _codec_decode_iter(Chunked(text, step), "json"))
    if whole_error is None:
        assert streamed == (whole_values, None)
    else:
        # The values before the fault come out first; the fault reads the same.
        assert streamed[1] == whole_error
    lines = text.replace(b" ", b"\n")
    whole_lines = outcome(lambda: native._codec_decode_all(lines, "jsonl"))
    streamed_lines = outcome(lambda: _codec_decode_iter(Chunked(lines, step), "jsonl"))
    assert streamed_lines[1] == whole_lines[1]
    if whole_lines[1] is None:
        assert streamed_lines[0] == whole_lines[0]


# Plain scalars where YAML 1.1 (PyYAML) and the system's resolution agree.
PLAIN_AGREEING = ["yes", "No", "on", "OFF", "true", "False", "null", "~", "", "12", "-7", "1_000", "0x1F", "0b101",
                  "1.5", "-2.5e+3", ".inf", "-.Inf", "text", "1.2.3", "inf", "e5", "9223372036854775808"]


@pytest.mark.parametrize("text", PLAIN_AGREEING)
def test_plain_scalars_resolve_as_pyyaml_does(text):
    document = f"a: {text}\n".encode()
    assert _codec_decode_reader(io.BytesIO(document), "yaml") == yaml.safe_load(document)
    assert native._codec_decode(document, "yaml") == yaml.load(document, Loader=yaml.CSafeLoader)


def test_pyyaml_words_we_write_stay_text():
    words = ["yes", "no", "on", "off", "y", "n", "true", "Null", "1_000", "0x10", ".inf", "~", "", "NaN", "Inf"]
    written = native._codec_encode({w: w for w in words}, "yaml")
    assert yaml.safe_load(written) == {w: w for w in words}
    assert native._codec_decode(written, "yaml") == {w: w for w in words}


def test_bytes_written_as_yaml_read_back_as_bytes():
    value = {"b": b"\x00\x01hello", "l": [b"x", b""], "nested": {"k": b"\xff" * 40}}
    for indent in (-2, -1, 4):
        written = native._codec_encode(value, "yaml", indent)
        assert yaml.safe_load(written) == value
        assert native._codec_decode(written, "yaml") == value


# Bytes that are no UTF-8 text are refused where their character starts,
# the same from a whole input and from a stream read in pieces of any size.
@pytest.mark.parametrize("data, message", [
    (b"a: \xc0\x80", "invalid yaml data at byte 3: invalid UTF-8 leading byte"),
    (b"a: \xff", "invalid yaml data at byte 3: invalid UTF-8 leading byte"),
    (b"a: \xe0\x80\x80", "invalid yaml data at byte 3: invalid utf-8 sequence of 1 bytes from index 0"),
    (b"a: \xe2\x82\x41", "invalid yaml data at byte 3: invalid utf-8 sequence of 2 bytes from index 0"),
    (b"a: \xf0\x90\x80\x41", "invalid yaml data at byte 3: invalid utf-8 sequence of 3 bytes from index 0"),
    (b"a: \xed\xa0\x80", "invalid yaml data at byte 3: invalid utf-8 sequence of 1 bytes from index 0"),
    (b"a: \xf4\x90\x80\x80", "invalid yaml data at byte 3: invalid utf-8 sequence of 1 bytes from index 0"),
    (b"a: \xc3\xa9\xe2\x82", "invalid yaml data at byte 5: failed to fill whole buffer"),
    # The parser would refuse the open sequence too; the bytes are named first.
    (b"a: [1, \xff", "invalid yaml data at byte 7: invalid UTF-8 leading byte"),
])
@pytest.mark.parametrize("step", [None, 1, 2, 5])
def test_yaml_input_that_is_not_utf8(data, message, step):
    with pytest.raises(ValueError) as info:
        if step is None:
            native._codec_decode(data, "yaml")
        else:
            list(_codec_decode_iter(Chunked(data, step), "yaml"))
    assert str(info.value) == message


@pytest.mark.parametrize("step", [1, 2, 3, 64])
def test_yaml_characters_cut_by_reads_and_the_byte_limit(step):
    text = "é: [ü, 𝄞]\n---\nb: €\n".encode()
    assert list(_codec_decode_iter(Chunked(text, step), "yaml")) == list(yaml.safe_load_all(text))
    # A three-byte character that would end past the limit names the limit.
    with pytest.raises(ValueError) as info:
        list(_codec_decode_iter(Chunked(b"a: \xe2\x82\xac", step), "yaml", max_input_bytes=5))
    assert str(info.value) == "invalid yaml data at byte 5: input byte limit exceeded"


@pytest.mark.parametrize("data, message", [
    (b"b: 1\nb: 2", "invalid yaml data at byte 5: record contains a duplicate field name"),
    (b"x: {k: 1, k: 2}", "invalid yaml data at byte 10: record contains a duplicate field name"),
    (b"1: a\n1: b", "invalid yaml data at byte 5: mapping contains a duplicate key"),
    (b"# only a comment\n", "invalid yaml data at byte 0: expected one YAML document"),
    (b"a\n---\nb\n", "invalid yaml data at byte 2: expected one YAML document but found trailing data"),
    # A second document that fails on its own reports its own failure.
    (b"a: 1\n---\nb: 2\nb: 3\n", "invalid yaml data at byte 14: record contains a duplicate field name"),
    (b"a: 1\n---\n[*x]\n", "invalid yaml data at byte 10: unknown YAML anchor"),
])
def test_yaml_document_refusals_name_where(data, message):
    with pytest.raises(ValueError) as info:
        native._codec_decode(data, "yaml")
    assert str(info.value) == message


# Keys that are no scalar text (lists, dates) are written after "? ";
# ours reads them back (a date as its text), PyYAML parses them.
@pytest.mark.parametrize("value, block, flow, read", [
    ({(1, 2): "x"}, b"? - 1\n  - 2\n: x\n", b"{? [1, 2] : x}\n", None),
    ({"m": {(1, (2, 3)): [4]}}, b"m:\n  ? - 1\n    - - 2\n      - 3\n  :\n    - 4\n", b"{m: {? [1, [2, 3]] : [4]}}\n",
     None),
    ({datetime.date(2024, 1, 1): 1, 2: 3}, b"? 2024-01-01\n: 1\n2: 3\n", b"{? 2024-01-01 : 1, 2: 3}\n",
     {"2024-01-01": 1, 2: 3}),
])
def test_complex_keys_are_written_after_a_question_mark(value, block, flow, read):
    assert native._codec_encode(value, "yaml") == block
    assert native._codec_encode(value, "yaml", -1) == flow
    for written in (block, flow):
        assert native._codec_decode(written, "yaml") == (value if read is None else read)
        # PyYAML builds no Python value with a list key, but parses the text.
        assert yaml.compose(written) is not None
        if read is not None:
            assert yaml.safe_load(written) == value


@pytest.mark.parametrize("text, written", [
    ("\x1b", b'"\\u001b"\n'),
    ("a\x08b\x0cc\td\re\nf", b'"a\\bb\\fc\\td\\re\\nf"\n'),
    ('q"\\', b'"q\\"\\\\"\n'),
    # Readers refuse DEL and the C1 controls raw, and fold U+0085 raw.
    ("\x7f\x85\x9f", b'"\\u007f\\u0085\\u009f"\n'),
    (" \u2028 \u2029 \ufeff\u00e9", '" \\u2028 \\u2029 \ufeff\u00e9"\n'.encode()),
])
def test_quoted_texts_use_json_escapes(text, written):
    assert native._codec_encode(text, "yaml") == written
    assert native._codec_decode(written, "yaml") == text
    assert yaml.safe_load(written) == text


def test_binary_scalars_and_intervals_as_written():
    import pyarrow as pa
    value = {"b": b"abc", "i": pa.scalar((1, 2, 1500000), pa.month_day_nano_interval())}
    assert native._codec_encode(value, "yaml") == b'b: !!binary "YWJj"\ni: [1, 2, 1500000]\n'
    assert native._codec_encode(value, "toml") == b'"b" = "YWJj"\n"i" = [1, 2, 1500000]\n'
    assert yaml.safe_load(native._codec_encode(value, "yaml")) == {"b": b"abc", "i": [1, 2, 1500000]}


# Variant values: metadata with no keys, or with the one key "a".
NO_KEYS = b"\x01\x00\x00"
KEY_A = b"\x01\x01\x00\x01a"


def variant(metadata, value):
    return native.Scalar._from_pickle(("variant", (metadata, value)))


@pytest.mark.parametrize("held, block, flow, toml", [
    (variant(NO_KEYS, bytes([0x03, 0x02, 0x00, 0x02, 0x04, 0x0C, 0x01, 0x0C, 0x02])),  # [1, 2]
     b"k:\n  - 1\n  - 2\n", b"{k: [1, 2]}\n", b'"k" = [1, 2]\n'),
    (variant(KEY_A, bytes([0x02, 0x01, 0x00, 0x00, 0x02, 0x0C, 0x01])),  # {"a": 1}
     b"k:\n  a: 1\n", b"{k: {a: 1}}\n", b'"k" = {"a" = 1}\n'),
    (variant(NO_KEYS, b"\x05x"), b"k: x\n", b"{k: x}\n", b'"k" = "x"\n'),  # "x"
])
def test_variants_are_written_as_the_values_they_hold(held, block, flow, toml):
    value = native.Scalar.from_struct({"k": held})
    assert native._codec_encode(value, "yaml") == block
    assert native._codec_encode(value, "yaml", -1) == flow
    assert native._codec_encode(value, "toml") == toml
    assert yaml.safe_load(block) == yaml.safe_load(flow) == tomllib.loads(toml.decode())


def test_variants_in_toml_are_checked_as_the_values_they_hold():
    record = variant(KEY_A, bytes([0x02, 0x01, 0x00, 0x00, 0x02, 0x0C, 0x01]))
    assert native._codec_encode(record, "toml") == b'"a" = 1\n'
    with pytest.raises(ValueError) as info:
        native._codec_encode({"k": variant(NO_KEYS, b"\x00")}, "toml")
    assert str(info.value) == "invalid toml data at byte 0: TOML cannot represent null"


@pytest.mark.parametrize("text", ["NaN", "nan", "Inf", "INF", "...", "<<", "1e400", "1.5", "Yes"])
def test_texts_a_reader_could_take_for_more_are_quoted(text):
    assert native._codec_encode(text, "yaml") == b'"' + text.encode() + b'"\n'
