"""Value-level semantics of terms against Python, duckdb and pathspec: case
mappings, lengths and trimming against str, like/ilike and comparisons
against duckdb.sql, glob against pathspec's gitwildmatch."""

import math
import random
import unicodedata
import warnings

import duckdb
import pyarrow as pa
import pytest

from kestrum._native import Field, Term

LOWER, UPPER, LENGTH, SUBSTRING, TRIM = 0, 1, 2, 3, 4
EQ, NOT_EQ, LT, LT_EQ, GT, GT_EQ, DISTINCT, NOT_DISTINCT = range(8)
OPERATORS = {EQ: "=", NOT_EQ: "<>", LT: "<", LT_EQ: "<=", GT: ">", GT_EQ: ">=",
             DISTINCT: "IS DISTINCT FROM", NOT_DISTINCT: "IS NOT DISTINCT FROM"}

# The White_Space property (Unicode 15).
WHITE_SPACE = "".join(chr(c) for c in [*range(0x09, 0x0E), 0x20, 0x85, 0xA0, 0x1680, *range(0x2000, 0x200B),
                                       0x2028, 0x2029, 0x202F, 0x205F, 0x3000])


def call(t, position, *args, datatype="utf8"):
    return t.expr_function(position, list(args), datatype)


def all_characters():
    return [chr(c) for c in range(0x110000) if not 0xD800 <= c <= 0xDFFF]


def test_unicode_version_matches_the_tables():
    # The case tables were generated from this interpreter's database.
    assert unicodedata.unidata_version == "15.0.0"


def test_full_case_mappings_equal_python(t):
    chars = all_characters()
    special = [c for c in chars if len(c.upper()) > 1 or len(c.lower()) > 1]
    assert len(special) > 100
    for c in special:
        assert call(t, UPPER, c) == c.upper(), hex(ord(c))
        assert call(t, LOWER, c) == c.lower(), hex(ord(c))
    # Every character, each after a space, so no final-sigma context applies.
    text = " ".join(chars)
    assert call(t, UPPER, text) == text.upper()
    assert call(t, LOWER, text) == text.lower()


def test_final_sigma_is_outside_the_mapping(t):
    # Python lowers a word-final capital sigma to ς; the mapping has no context.
    assert "ΟΔΟΣ".lower() == "οδος"
    assert call(t, LOWER, "ΟΔΟΣ") == "οδοσ"


@pytest.mark.parametrize("text", ["", "héllo", "日本語", "a\U0001F600b", "e\u0301", "\x00x", "ß" * 40])
def test_length_counts_code_points(t, text):
    assert call(t, LENGTH, text) == len(text)
    assert t.expr_function(LENGTH, [text.encode()], "int64") == len(text.encode())


def test_trim_removes_white_space_only(t):
    for c in WHITE_SPACE:
        assert call(t, TRIM, c + "x y" + c) == "x y", hex(ord(c))
    # Characters Python's strip() also drops but that are not White_Space.
    for c in ["\x1c", "\x1f", "\u200b", "\u180e", "\ufeff"]:
        assert call(t, TRIM, c + "x" + c) == c + "x" + c, hex(ord(c))
    everything = WHITE_SPACE * 2 + "mid dle" + WHITE_SPACE
    assert call(t, TRIM, everything) == everything.strip(WHITE_SPACE)


@pytest.mark.parametrize(("start", "length", "expected"), [
    (2, None, "ello"), (2, 3, "ell"), (-3, None, "llo"), (0, 2, "h"), (9, None, ""), (-9, 6, "he"),
])
def test_substring_counts_from_one(t, start, length, expected):
    args = [start] if length is None else [start, length]
    assert call(t, SUBSTRING, "hello", *args) == expected


LIKE_CASES = [
    ("abc", "a%", None), ("abc", "a_c", None), ("abc", "_", None), ("", "%", None), ("", "", None),
    ("", "_", None), ("a%c", "a!%c", "!"), ("abc", "a!%c", "!"), ("aXbXc", "a%Xc", None),
    ("héllo", "h_llo", None), ("héllo", "H%LO", None), ("ÀB", "àb", None), ("50%", "%!%", "!"),
    ("a_b", "a\\_b", "\\"), ("axb", "a\\_b", "\\"), ("mississippi", "%s%s%ipp_", None),
    ("mississippi", "m%ss%ss%", None), ("abc", "%%%", None), ("abc", "abcd", None),
    ("ABC", "abc", None), ("x\ny", "x_y", None), ("日本語", "_本%", None), ("aaa", "a%a%a%a", None),
]


@pytest.mark.parametrize(("text", "pattern", "escape"), LIKE_CASES)
def test_like_and_ilike_equal_duckdb(t, text, pattern, escape):
    def sql(op):
        tail = "" if escape is None else f" ESCAPE {quote(escape)}"
        return sql_value(f"SELECT {quote(text)} {op} {quote(pattern)}{tail}")

    assert t.expr_like(text, pattern, False, escape) == sql("LIKE")
    assert t.expr_like(text, pattern, True, escape) == sql("ILIKE")


def sql_value(query):
    """The one value a query answers, through duckdb.sql."""
    return duckdb.sql(query).fetchall()[0][0]


def quote(text):
    return "'" + text.replace("'", "''") + "'"


@pytest.mark.parametrize("text, pattern, expected", [
    # The text lowers with the full mapping (U+0130 to "i" and U+0307), the
    # pattern one character at a time with the simple one (U+0130 to "i").
    ("I", "İ%", True),
    ("İ", "İ", False),
    ("İ", "İ%", True),
    ("İstanbul", "İSTANBUL", False),
    ("i\u0307stanbul", "İ%", True),
    ("ÀB", "àb", True),
])
def test_ilike_folds_the_pattern_by_single_characters(t, text, pattern, expected):
    assert t.expr_like(text, pattern, True) is expected
    root = Field("row", "struct<s: utf8>")
    bound = Term(f"s ilike '{pattern}'").bind(root)
    assert bound.eval({"s": text}) is expected
    assert bound.evaluate_arrow_batch(pa.record_batch({"s": [text]})).to_pylist() == [expected]


def test_many_wildcards_over_a_large_text_finish(t):
    big = "a" * (1 << 20)
    assert not t.expr_like(big, "%a" * 500 + "b", False)
    assert t.expr_like(big, "%A" * 500 + "%", True)
    assert not t.expr_glob(big, "*a" * 500 + "b")
    assert t.expr_glob(big, "*a" * 500)
    assert not t.expr_glob(big, "**/" + "?*" * 500 + "b")


def sql_double(x):
    if x is None:
        return "NULL::DOUBLE"
    if math.isnan(x):
        return "'nan'::DOUBLE"
    return f"'{x!r}'::DOUBLE"


FLOATS = [None, float("nan"), float("inf"), float("-inf"), 1.5, -2.0, 0.0, 1e308]


@pytest.mark.parametrize("op", list(OPERATORS))
def test_float_comparisons_equal_duckdb(t, op):
    for a in FLOATS:
        for b in FLOATS:
            ours = t.expr_compare("float64", op, a, b)
            theirs = sql_value(f"SELECT {sql_double(a)} {OPERATORS[op]} {sql_double(b)}")
            assert ours == theirs, (a, OPERATORS[op], b)


def test_negative_zero_sorts_below_zero(t):
    # duckdb treats -0.0 and 0.0 as equal; here -0.0 is the smaller.
    assert sql_value("SELECT '-0.0'::DOUBLE = '0.0'::DOUBLE") is True
    assert t.expr_compare("float64", EQ, -0.0, 0.0) is False
    assert t.expr_compare("float64", LT, -0.0, 0.0) is True
    assert t.expr_compare("float64", NOT_DISTINCT, -0.0, -0.0) is True


INTEGERS = [None, -(2 ** 63), -1, 0, 1, 2 ** 63 - 1]
TEXTS = [None, "", "B", "a", "ab", "abc", "é", "日本", "z"]


@pytest.mark.parametrize("op", list(OPERATORS))
def test_integer_and_text_comparisons_equal_duckdb(t, op):
    for a in INTEGERS:
        for b in INTEGERS:
            lit = lambda v: "NULL::BIGINT" if v is None else f"({v})::BIGINT"
            theirs = sql_value(f"SELECT {lit(a)} {OPERATORS[op]} {lit(b)}")
            assert t.expr_compare("int64", op, a, b) == theirs, (a, b)
    for a in TEXTS:
        for b in TEXTS:
            lit = lambda v: "NULL::VARCHAR" if v is None else quote(v)
            theirs = sql_value(f"SELECT {lit(a)} {OPERATORS[op]} {lit(b)}")
            assert t.expr_compare("utf8", op, a, b) == theirs, (a, b)


def test_unsigned_comparison_of_a_negative_is_unknown(t):
    assert t.expr_compare("uint64", LT, -1, 1) is None
    assert t.expr_compare("int64", LT, -1, 1) is True


@pytest.mark.parametrize(("value", "target", "sql"), [
    ("42", "int32", "'42'::INTEGER"),
    ("+42", "int8", "'+42'::TINYINT"),
    (7, "int64", "7::BIGINT"),
    (-7, "int16", "(-7)::SMALLINT"),
    (1, "float64", "1::DOUBLE"),
    (5, "boolean", "5::BOOLEAN"),
    (0, "boolean", "0::BOOLEAN"),
    ("abc", "utf8", "'abc'::VARCHAR"),
])
def test_casts_equal_duckdb(t, value, target, sql):
    assert t.expr_cast(target, value, False) == sql_value(f"SELECT {sql}")


def test_casts_that_differ_from_duckdb_by_design(t):
    # duckdb rounds a float to the nearest integer; the cast truncates toward zero.
    assert sql_value("SELECT 2.9::DOUBLE::INTEGER") == 3
    assert t.expr_cast("int32", 2.9, False) == 2
    assert t.expr_cast("int32", -2.9, False) == -2
    # duckdb refuses the empty text as a number; here it is null.
    with pytest.raises(duckdb.ConversionException):
        sql_value("SELECT ''::INTEGER")
    assert t.expr_cast("int32", "", False) is None
    # duckdb trims spaces around a number; here they are refused.
    assert sql_value("SELECT ' 42'::INTEGER") == 42
    with pytest.raises(ValueError, match="expected a whole number, got string"):
        t.expr_cast("int32", " 42", False)
    # NaN has no integer: refused, null under try_cast.
    with pytest.raises(ValueError, match="expected a whole number, got f64"):
        t.expr_cast("int32", float("nan"), False)
    assert t.expr_cast("int32", float("nan"), True) is None


GLOB_PATTERNS = [
    "*.py", "foo", "/foo", "foo/", "a/*/c", "a/**/c", "a/**", "**/b", "**", "*", "**/", "*/", "?", "?x",
    "[a-c]x", "[!a-c]x", "[^a]", "a[!x]b", "\\*", "\\#x", "#x", "!x", "", "   ", "a*b", "x  ", "x\\ ",
    "é?", "a/b/", "**/a/**/b", "a/**/**/b", "[]]", "[!]]x", "a\\", "dir/*.txt", "/*", "a//b",
]
GLOB_PATHS = [
    "a", "x", "ax", "bx", "dx", "foo", "foo/bar", "x/foo", "x/foo/y", "a/b/c", "a/c", "a/b/x/c", "a/", "a/b",
    "b", "x/b", "a.py", "src/deep/a.py", "a.pyc", "*", "#x", "ab", "a/x/b", "axb", "x ", "éü", "dir/a.txt",
    "dir/sub/a.txt", "]", "]x", "a//b", "a/b/", "q/a/r/b",
]


def test_glob_equals_pathspec_gitwildmatch(t):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        import pathspec

        for pattern in GLOB_PATTERNS:
            try:
                spec = pathspec.PathSpec.from_lines("gitwildmatch", [pattern])
            except Exception:
                spec = None  # a malformed pattern matches nothing
            for path in GLOB_PATHS:
                expected = spec.match_file(path) if spec is not None else False
                assert t.expr_glob(path, pattern) == expected, (pattern, path)


def test_glob_equals_pathspec_on_generated_patterns(t):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        import pathspec

        rng = random.Random(20261218)
        for _ in range(3000):
            pattern = "".join(rng.choice("ab/*?[]!\\-") for _ in range(rng.randint(1, 9)))
            path = "".join(rng.choice("ab/") for _ in range(rng.randint(1, 8)))
            try:
                expected = pathspec.PathSpec.from_lines("gitwildmatch", [pattern]).match_file(path)
            except Exception:
                expected = False
            assert t.expr_glob(path, pattern) == expected, (pattern, path)
