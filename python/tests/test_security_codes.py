"""Security codes against python-stdnum, the order vocabularies against
simplefix's constants, and the one code reader behind every door: a cast, a
Python `Scalar`, a typed-value document and a stored Arrow cell accept and
refuse the same texts."""
import json
import random
import re

import pyarrow as pa
import pyarrow.compute as pc
import pytest
import simplefix
from stdnum import cusip, figi, isin
from stdnum.gb import sedol

from kestrum._native import ArrowCastPlan, Field, Scalar, Serie

PEERS = {"isin": isin, "cusip": cusip, "sedol": sedol, "figi": figi}
BODY = {"isin": 11, "cusip": 8, "sedol": 6, "figi": 11}

# (kind, text, the value we hold or None when refused, the deliberate
# difference from python-stdnum or None when both agree).
CODES = [
    ("isin", "US0378331005", "US0378331005", None),
    ("isin", "XS1234567896", "XS1234567896", None),
    ("isin", "xs1234567896", "XS1234567896", None),
    ("isin", "US0378331006", None, None),
    ("isin", "XS123456789", None, None),
    ("isin", "XS12345678961", None, None),
    ("isin", "1S1234567896", None, None),
    ("isin", "US037833100X", None, None),
    ("isin", "xs12345-7896", None, None),
    ("isin", "QQ0A1B2C3D40", "QQ0A1B2C3D40", "no rule on the country prefix"),
    ("isin", "US0378331005\0\0", "US0378331005", "trailing NUL padding is dropped"),
    ("isin", "US03783\x0031005", None, None),
    ("isin", " US0378331005", None, "no blank is trimmed"),
    ("isin", "", None, None),
    ("cusip", "037833100", "037833100", None),
    ("cusip", "123456782", "123456782", None),
    ("cusip", "1234567a7", "1234567A7", None),
    ("cusip", "123456783", None, None),
    ("cusip", "12345678A", None, None),
    ("cusip", "12345678", None, None),
    ("cusip", "1234567890", None, None),
    ("cusip", "1234567*" + cusip.calc_check_digit("1234567*"), None, "`*` is refused as not alphanumeric"),
    ("cusip", "1234567@" + cusip.calc_check_digit("1234567@"), None, "`@` is refused as not alphanumeric"),
    ("cusip", "1234567#" + cusip.calc_check_digit("1234567#"), None, "`#` is refused as not alphanumeric"),
    ("cusip", "123456782\0\0\0", "123456782", "trailing NUL padding is dropped"),
    ("cusip", "1234\x0056782", None, None),
    ("cusip", " 12345678", None, None),
    ("sedol", "1234563", "1234563", None),
    ("sedol", "B123456", "B123456", None),
    ("sedol", "b123456", "B123456", None),
    ("sedol", "0263494", "0263494", None),
    ("sedol", "B123457", None, None),
    ("sedol", "B12345", None, None),
    ("sedol", "B1234567", None, None),
    ("sedol", "A123457", "A123457", "no rule on vowels"),
    ("sedol", "E123453", "E123453", "no rule on vowels"),
    ("sedol", "1B2345" + sedol.calc_check_digit("1B2345"), "1B2345" + sedol.calc_check_digit("1B2345"),
     "no rule on a digit-led SEDOL holding letters"),
    ("figi", "BBG000BLNNH6", "BBG000BLNNH6", None),
    ("figi", "BBG000000007", "BBG000000007", None),
    ("figi", "bbg000blnnh6", "BBG000BLNNH6", None),
    ("figi", "BBG000BLNNH5", None, None),
    ("figi", "BSG000000007", None, None),
    ("figi", "GGG000000007", None, None),
    ("figi", "KYG00000000" + figi.calc_check_digit("KYG00000000"), None, "KY is a reserved prefix"),
    ("figi", "GHG00000000" + figi.calc_check_digit("GHG00000000"), None, "GH is a reserved prefix"),
    ("figi", "BAG000000007", None, None),
    ("figi", "BBX000000007", None, None),
    ("figi", "BBG0000ABCD3", None, None),
    ("figi", "BBG000BLNNH", None, None),
    ("figi", "BBG000BLNNH\0", None, None),
]


def pickled(kind, text):
    return Scalar._from_pickle((kind, text)).as_py()


@pytest.mark.parametrize("kind, text, ours, difference", CODES)
def test_codes_agree_with_stdnum(kind, text, ours, difference):
    peer = PEERS[kind]
    if ours is None:
        with pytest.raises(ValueError):
            pickled(kind, text)
    else:
        assert pickled(kind, text) == ours
    if difference is None:
        assert peer.is_valid(text) is (ours is not None)
    else:
        assert peer.is_valid(text) is (ours is None)
    if ours is not None and "vowels" not in (difference or ""):
        # The check digit is the peer's.
        assert str(peer.calc_check_digit(ours[: BODY[kind]])) == ours[BODY[kind]]


@pytest.mark.parametrize("kind, body", [("isin", "US037833100"), ("isin", "QQ0A1B2C3D4"), ("cusip", "03783310"),
                                        ("cusip", "1234567A"), ("sedol", "B12345"), ("sedol", "026349"),
                                        ("figi", "BBG000BLNNH"), ("figi", "BBG00QT5WLM")])
def test_check_digits_agree_with_stdnum(t, kind, body):
    assert t.code_check_digit(kind, body) == int(PEERS[kind].calc_check_digit(body))


@pytest.mark.parametrize("kind, text", [("cusip", "1234567*"), ("cusip", "1234567a"), ("sedol", "b12345"),
                                        ("isin", "us037833100"), ("isin", "US03783310")])
def test_check_digits_refuse_what_has_no_value(t, kind, text):
    assert t.code_check_digit(kind, text) is None


def message(read):
    try:
        return "=" + read()
    except ValueError as e:
        return str(e)


DOORS_EXTRA = [
    ("bloomberg", "aapl us equity"), ("bloomberg", ""), ("bloomberg", "\0\0"), ("bloomberg", "x" * 33),
    ("side", "Sell Short Exempt"), ("side", "0"), ("side", "sellshortexempt1"),
    ("country", "US"), ("country", "USA"), ("country", ""), ("ccy", "EUR\0"), ("mic", "XNYSE"),
    ("state", "20NEW"), ("state", "12345678901"), ("timeinforce", "GTC"), ("unit", "é"),
]


@pytest.mark.parametrize("kind, text", [(k, x) for k, x, _, _ in CODES] + DOORS_EXTRA)
def test_every_door_reads_a_code_alike(t, kind, text):
    """A Scalar, a typed-value document and a stored Arrow cell answer the same
    value or the same refusal."""
    scalar = message(lambda: str(pickled(kind, text)))
    document = message(lambda: t.code_from_document(json.dumps({"type": kind, "value": text})))
    cell = message(lambda: t.code_from_cell(kind, text))
    # A cell's refusal is placed at its row.
    assert cell == scalar or (not scalar.startswith("=") and cell == "invalid record value at $: " + scalar)
    if kind == "state" and not scalar.startswith("="):
        # A typed document reads a state's names too (longer than its stored
        # width): what names no state is refused as a state.
        assert f'expected a state code, name or stored value, got "{text}"' in document
    else:
        # A document places the same refusal where the document ended.
        assert document == scalar or (not scalar.startswith("=") and scalar in document)


@pytest.mark.parametrize("text, typed", [
    ("0", "20NEW"), ("New", "20NEW"), ("20NEW", "20NEW"), ("D", "20ACCEPTED"), ("part_fill", "40PARTFILL"),
    ("00UNKNOWN", "00UNKNOWN"), ("bogus", None),
    # Names longer than a code's ten bytes.
    ("partiallyfilled", "40PARTFILL"), ("Pending Cancel", "60PENDCXL"), ("triggeredoractivatedbysystem", "30TRIGGER"),
    ("bogusbogusbogus", None),
])
def test_a_typed_state_value_is_read_as_a_state_and_a_stored_cell_as_it_is(t, text, typed):
    """A value given for a state field, or a typed-value document, names a
    state by its FIX code, name or stored value; a stored cell, which a cast
    fills with any text of the width, reads back as it was stored."""
    def given():
        return Serie.from_scalars(Field("c", "state", True), [text])[0].as_py()

    document = message(lambda: t.code_from_document(json.dumps({"type": "state", "value": text})))
    if typed is None:
        refusal = f'invalid state datatype: expected a state code, name or stored value, got "{text}"'
        with pytest.raises(ValueError, match=re.escape(refusal)):
            given()
        assert refusal in document
    else:
        assert given() == typed
        assert document == "=" + typed
    if len(text) <= 10:
        assert message(lambda: t.code_from_cell("state", text)) == "=" + text


# ---- Columns -------------------------------------------------------------------

KINDS = {"country": 2, "ccy": 3, "mic": 4, "cfi": 6, "sedol": 7, "side": 8, "timeinforce": 8, "cusip": 9,
         "state": 10, "isin": 12, "figi": 12, "bloomberg": 32, "unit": 32}

SIDE_NAMES = ["UNKNOWN", "BUY", "SELL", "BUYMINUS", "SELLPLUS", "SSHORT", "SSHORTEX", "UNDISC", "CROSS", "CROSSSH",
              "CROSSSHX", "ASDEF", "OPPOSITE", "SUBSCR", "REDEEM", "LEND", "BORROW", "SELLUND"]


def side_oracle(text):
    """The stored name a side text reads as: a stored name, simplefix's Side
    code, or the folded stored or spelled-out name."""
    if text in SIDE_NAMES:
        return text
    by_code = {code: SIDES[name] for name, code in constants("SIDE_").items()}
    if text in by_code:
        return by_code[text]
    folded = "".join(c for c in text if c not in " -_").lower()
    spelled = {name.replace("_", "").lower(): stored for name, stored in SIDES.items()}
    spelled.update({name.lower(): name for name in SIDE_NAMES})
    return spelled.get(folded)


def column_oracle(kind, text):
    """What a cast writes for one text: the value, or None where it refuses.
    Identifiers must already stand in their canonical spelling; the peer's
    check digits decide, its extra rules (SEDOL letters, FIGI prefixes GH and
    KY, CUSIP punctuation) named as in CODES."""
    t = text.rstrip("\0")
    if len(t.encode()) > KINDS[kind] or "\0" in t or not t.isascii():
        return None
    if kind in PEERS:
        if not t or t != PEERS[kind].compact(t) or not t.isalnum():
            return None
        if kind == "sedol":
            ok = len(t) == 7 and t[6].isdigit() and str(sedol.calc_check_digit(t[:6])) == t[6]
        elif kind == "figi":
            ok = figi.is_valid(t) and t[:2] not in ("GH", "KY")
        else:
            ok = PEERS[kind].is_valid(t)
        return t if ok else None
    if kind == "bloomberg":
        return t or None
    if kind == "side":
        return side_oracle(t)
    if kind == "state" and not text:
        return None  # an empty text reads as no state; NUL padding alone is held to the width as the empty text
    return t


def mixed_codes(n, seed=11):
    """Valid codes of every identifier kind, wrong check digits, lower case,
    wrong lengths, NUL padding and inner NULs, side spellings and nulls."""
    rng = random.Random(seed)
    alnum = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"
    consonants = "BCDFGHJKLMNPQRSTVWXYZ"

    def valid(kind):
        if kind == "isin":
            body = rng.choice(["US", "GB", "DE", "FR", "XS", "JP"]) + "".join(rng.choice(alnum) for _ in range(9))
        elif kind == "cusip":
            body = "".join(rng.choice(alnum) for _ in range(8))
        elif kind == "sedol":
            body = "".join(rng.choice(consonants + "0123456789") for _ in range(6))
        else:
            body = rng.choice(["BB", "CC", "ZW"]) + "G" + "".join(rng.choice(consonants + "0123456789") for _ in range(8))
        return body + str(PEERS[kind].calc_check_digit(body))

    rows = []
    for _ in range(n):
        pick = rng.random()
        code = valid(rng.choice(list(PEERS)))
        if pick < 0.5:
            rows.append(code)
        elif pick < 0.6:
            rows.append(code[:-1] + str((int(code[-1]) + 1) % 10))
        elif pick < 0.67:
            rows.append(code.lower())
        elif pick < 0.74:
            rows.append(code[:-1] if rng.random() < 0.5 else code + "7")
        elif pick < 0.8:
            rows.append(code + "\0" * rng.randint(1, 4))
        elif pick < 0.84:
            at = rng.randrange(len(code))
            rows.append(code[:at] + "\0" + code[at + 1:])
        elif pick < 0.9:
            rows.append(rng.choice(["BUY", "1", "Sell Short", "h", "0", "cross", "US", "EUR", "ESVUFR", "", "XNYS"]))
        elif pick < 0.95:
            rows.append(None)
        else:
            rows.append(rng.choice(["é", "1234567*2", "12345678*", "BBG000BLNNH6 ", "ticker"]))
    return rows


MIXED = mixed_codes(100_000)


# The codes held only to their width take the empty text as a value; for the
# others a cast reads it as no value (null, whatever `safe` says), as for every
# target that refuses it.
BLANK_IS_NULL = {"isin", "cusip", "sedol", "figi", "bloomberg", "side", "state"}


def cast(array, kind, safe):
    plan = ArrowCastPlan(pa.field("code", array.type), Field("code", kind, True), safe=safe)
    return plan.apply(array).into_arrow_array()


@pytest.mark.parametrize("kind", list(KINDS))
def test_columns_cast_to_each_code_kind(kind):
    """Under `safe` a row is null exactly where the checks refuse it; without it
    the first refused row fails the cast, named."""
    array = pa.array(MIXED, pa.string())
    expected = [None if text is None else column_oracle(kind, text) for text in MIXED]
    got = cast(array, kind, True)
    assert got.to_pylist() == expected
    refused = [i for i, (text, value) in enumerate(zip(MIXED, expected))
               if text is not None and value is None and not (text == "" and kind in BLANK_IS_NULL)]
    if refused:
        with pytest.raises(ValueError, match=rf'^incompatible Arrow record schema: row {refused[0]} of column code: '):
            cast(array, kind, False)
    else:
        assert cast(array, kind, False).to_pylist() == expected


def buffers_of(array):
    return [b.address if b is not None else None for b in array.buffers()]


@pytest.mark.parametrize("kind, rows", [
    ("isin", ["US0378331005", None, "XS1234567896"]),
    ("side", ["BUY", "SSHORTEX", None]),
    ("state", ["anything", None]),
])
def test_canonical_text_columns_come_back_as_they_are(kind, rows):
    array = pa.array(rows, pa.string())
    got = cast(array, kind, False)
    assert got.to_pylist() == rows
    assert buffers_of(got) == buffers_of(array)


@pytest.mark.parametrize("source, kind, rows", [
    (pa.array([b"US0378331005\0\0\0\0", b"us0378331005\0\0\0\0", None], pa.binary(16)), "isin",
     ["US0378331005", None, None]),
    (pa.array([b"123456782", b"12345678"], pa.large_binary()), "cusip", ["123456782", None]),
    (pa.array(["1", "sshort", "sellshort"], pa.large_string()), "side", ["BUY", "SSHORT", None]),
    (pa.array(["B123456", "b123456"], pa.string_view()), "sedol", ["B123456", None]),
    (pa.array(["US\0", ""], pa.string()), "country", ["US", ""]),
    (pa.array([], pa.string()), "isin", []),
])
def test_every_layout_reads_the_same_rows(source, kind, rows):
    """Fixed-size and binary layouts are walked and always give a new utf8
    column; other text layouts are read as utf8 first."""
    got = cast(source, kind, True)
    assert got.type == pa.string()
    assert got.to_pylist() == rows


@pytest.mark.parametrize("kind", list(KINDS))
def test_an_empty_text_casts_as_its_value_reads(kind):
    """A cast answers for an empty text what the value itself reads as: the
    empty code where the kind takes it, else null whatever `safe` says."""
    read = Serie.from_scalars(Field("code", kind, True), [""])[0]
    expected = None if read.is_null() else ""
    assert (kind in BLANK_IS_NULL) == (expected is None)
    array = pa.array(["", None, "\0\0"])
    # A state column's cast holds NUL padding to the width and tests no row:
    # the padding alone leaves the empty text.
    padded = None if kind in BLANK_IS_NULL and kind != "state" else ""
    for layout in (array, array.cast(pa.large_string()), array.cast(pa.string_view()), array.dictionary_encode(),
                   pc.run_end_encode(array)):
        assert cast(layout, kind, True).to_pylist() == [expected, None, padded]
        assert cast(layout.slice(0, 2), kind, False).to_pylist() == [expected, None]


@pytest.mark.parametrize("rows, kind, detail", [
    (["xs1234567896"], "isin", r'^incompatible Arrow record schema: row 0 of column code: expected a securities '
                               r'identifier in its canonical spelling, got "xs1234567896"$'),
    (["123456782", "1234567820"], "cusip", r"^incompatible Arrow record schema: row 1 of column code: invalid record "
                                           r"value at \$: expected ASCII text of at most 9 bytes"),
    (["12345678"], "cusip", r'row 0 of column code: expected a securities identifier in its canonical spelling, '
                            r'got "12345678"$'),
    (["BUY", "sellshort"], "side", r"row 1 of column code: .*at most 8 bytes"),
    (["BUY", "bye"], "side", r'row 1 of column code: invalid side datatype: expected a side code, name or stored '
                             r'value, got "bye"$'),
    (["\0"], "bloomberg", r'row 0 of column code: expected a securities identifier in its canonical spelling, '
                          r'got ""$'),
])
def test_refused_rows_name_their_reason(rows, kind, detail):
    with pytest.raises(ValueError, match=detail):
        cast(pa.array(rows, pa.string()), kind, False)


# ---- Order vocabularies and identifier sources -------------------------------------

def constants(prefix):
    return {name[len(prefix):]: value.decode() for name, value in vars(simplefix).items() if name.startswith(prefix)}


SIDES = {"BUY": "BUY", "SELL": "SELL", "BUY_MINUS": "BUYMINUS", "SELL_PLUS": "SELLPLUS", "SELL_SHORT": "SSHORT",
         "SELL_SHORT_EXEMPT": "SSHORTEX", "UNDISCLOSED": "UNDISC", "CROSS": "CROSS", "CROSS_SHORT": "CROSSSH",
         "CROSS_SHORT_EXEMPT": "CROSSSHX", "AS_DEFINED": "ASDEF", "OPPOSITE": "OPPOSITE", "SUBSCRIBE": "SUBSCR",
         "REDEEM": "REDEEM", "LEND": "LEND", "BORROW": "BORROW", "SELL_UNDISCLOSED": "SELLUND"}

STATES = {"NEW": "20NEW", "PARTIALLY_FILLED": "40PARTFILL", "FILLED": "80FILLED", "DONE_FOR_DAY": "80DONEDAY",
          "CANCELED": "90CANCELED", "REPLACED": "70REPLACED", "PENDING_CANCEL": "60PENDCXL", "STOPPED": "50STOPPED",
          "REJECTED": "95REJECTED", "SUSPENDED": "50SUSPEND", "PENDING_NEW": "10PENDNEW", "CALCULATED": "80CALCULAT",
          "EXPIRED": "95EXPIRED", "ACCEPTED_FOR_BIDDING": "20ACCEPTED", "PENDING_REPLACE": "60PENDRPL"}

TIMES_IN_FORCE = {"DAY": "0", "GOOD_TILL_CANCEL": "1", "AT_THE_OPENING": "2", "IMMEDIATE_OR_CANCEL": "3",
                  "FILL_OR_KILL": "4", "GOOD_TILL_CROSSING": "5", "GOOD_TILL_DATE": "6", "AT_THE_CLOSE": "7",
                  "GOOD_THROUGH_CROSSING": "8", "AT_CROSSING": "9", "GOOD_FOR_TIME": "A", "GOOD_FOR_AUCTION": "B"}

# simplefix's names for the sources; the ones from MARKIT_RED_PAIR_CLIP on
# stand one letter past the published SecurityIDSource codes (simplefix has no
# O), and BUTCH is its spelling of DUTCH.
SOURCES = {"CUSIP": "CUSIP", "SEDOL": "SEDOL", "QUIK": "QUIK", "ISIN": "ISIN", "RIC": "RIC",
           "ISO_CURRENCY": "ISOCCY", "ISO_COUNTRY": "ISOCTRY", "EXCHANGE": "EXCHSYMB", "CTA": "CTA",
           "BLOOMBERG": "BLOOMBERG", "WERTPAPIER": "WKN", "BUTCH": "DUTCH", "VALOREN": "VALOR", "SICOVAM": "SICOVAM",
           "BELGIAN": "BELGIAN", "COMMON": "COMMON", "CLEARING": "CLEARINGHOUSE", "IDSA": "FPMLSPEC", "OPRA": "OPRA",
           "IDSA_URL": "FPMLURL", "LETTER_OF_CREDIT": "LOC", "MARKETPLACE": "MKTASSIGNED",
           "MARKIT_RED_ENTITY_CLIP": "REDENTITY", "MARKIT_RED_PAIR_CLIP": "REDPAIR", "CFTC": "CFTC",
           "IDSA_COMMODITY_REFERENCE_PRICE": "ISDACOMMODITY", "FINANCIAL_INSTRUMENT_GLOBAL_IDENTIFIER": "FIGI",
           "LEGAL_ENTITY_IDENTIFIER": "LEI", "SYNTHETIC": "SYNTHETIC", "FIM": "FIM", "INDEX_NAME": "INDEX"}
SHIFTED = {"MARKIT_RED_PAIR_CLIP", "CFTC", "IDSA_COMMODITY_REFERENCE_PRICE", "FINANCIAL_INSTRUMENT_GLOBAL_IDENTIFIER",
           "LEGAL_ENTITY_IDENTIFIER", "SYNTHETIC", "FIM", "INDEX_NAME"}


def test_sides_read_from_fix_codes_and_names(t):
    found = constants("SIDE_")
    assert set(found) == set(SIDES)
    for name, code in found.items():
        assert t.side_from_text(code) == SIDES[name]
        assert t.side_from_text(name.replace("_", " ").title()) == SIDES[name]
        assert t.side_from_text(SIDES[name]) == SIDES[name]
    assert t.side_from_text("0") is None
    assert t.side_from_text("h") is None


def test_order_states_read_from_fix_codes_and_names(t):
    found = constants("ORDSTATUS_")
    assert set(found) == set(STATES)
    for name, code in found.items():
        assert t.state_from_text(code) == STATES[name]
        assert t.state_from_text(name.replace("_", " ").title()) == STATES[name]
    # ExecType codes F to L read as their trade and status states.
    for name, state in [("TRADE", "40TRADE"), ("TRADECORRECT", "40TRDCORR"), ("TRADECANCEL", "40TRDCXL"),
                        ("ORDERSTATUS", "30STATUS"), ("TRADEINCLEARINGHOLD", "40TRDHOLD"),
                        ("TRADERELEASEDTOCLEARING", "80TRDRELS"), ("TRIGGERED", "30TRIGGER")]:
        assert t.state_from_text(getattr(simplefix, "EXECTYPE_" + name).decode()) == state
    assert t.state_from_text("M") is None
    assert t.state_from_text("20new") is None


def test_times_in_force_read_from_fix_codes_and_names(t):
    found = constants("TIMEINFORCE_")
    assert set(found) == set(TIMES_IN_FORCE)
    for name, code in found.items():
        assert t.time_in_force_from_text(code) == TIMES_IN_FORCE[name]
        assert t.time_in_force_from_text(name.replace("_", " ").title()) == TIMES_IN_FORCE[name]
    assert t.time_in_force_from_text("GTC") == "GTC"
    assert t.time_in_force_from_text("123456789") is None


def test_identifier_sources_read_from_fix_codes(t):
    found = constants("SECURITYIDSOURCE_")
    assert set(found) == set(SOURCES)
    for name, code in found.items():
        published = chr(ord(code) - 1) if name in SHIFTED else code
        assert t.parse_id_source(published) == SOURCES[name], name
        assert t.parse_id_source(SOURCES[name].lower()) == SOURCES[name]
    for text, source in [(" Isin ", "ISIN"), ("ISIN Number", "ISIN"), ("bbg symb", "BLOOMBERG"),
                         ("Reuters", "REUTERS"), ("r", "R")]:
        assert t.parse_id_source(text) == source
    with pytest.raises(ValueError, match="a ticker is the name a person knows an instrument by"):
        t.parse_id_source(" Ticker ")
    with pytest.raises(ValueError, match="got 33 bytes"):
        t.parse_id_source("Q" * 33)


@pytest.mark.parametrize("code, classified", [
    ("ESVUFR", ("Equities", "Common/ordinary shares")), ("ESXXXX", ("Equities", "Common/ordinary shares")),
    ("KCXXXX", ("Strategies", "Credit")), ("OPASPS", ("Listed options", "Put options")),
    ("DBFTFB", ("Debt instruments", "Bonds")), ("ESZUFR", None), ("esvufr", None), ("ESVUF", None),
    ("KCAXXX", None), ("GXXXXX", None), ("ZXXXXX", None),
])
def test_cfi_codes_classify(t, code, classified):
    assert t.cfi_class(code) == classified


@pytest.mark.parametrize("a, b, merged", [
    ("ESVXXR", "ESXUFX", "ESVUFR"), ("ESVUFR", "ESNUFR", "ESXUFR"), ("ESXXXX", "ESVUFR", "ESVUFR"),
    ("ESVUFR", "EPVRFR", None), ("ESVUFR", "DBFTFB", None), ("ESVUFR", "ESZUFR", None),
])
def test_cfi_codes_merge(t, a, b, merged):
    assert t.cfi_merge(a, b) == merged
