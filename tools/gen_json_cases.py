"""Writes core/tests/data/json_cases.tsv: JSON documents with the verdict of
Python's json module, made as strict as the system's document reader.

Each row: the document's bytes in hex, "ok" or "refused", and for "ok" the
compact JSON text the reader's tree must write back, in hex. Python's reader
is held to the same rules with hooks: duplicate keys, NaN/Infinity, integers
beyond 128 bits, floats beyond the double range and lone surrogates are
refused; "-0" is a negative-zero float; the input must be UTF-8.

Run: /work/main/.venv/bin/python tools/gen_json_cases.py
"""
import json
import math
import pathlib
import random

OUT = pathlib.Path(__file__).resolve().parent.parent / "core" / "tests" / "data" / "json_cases.tsv"


class Refused(Exception):
    pass


def pairs_hook(pairs):
    keys = [k for k, _ in pairs]
    if len(set(keys)) != len(keys):
        raise Refused("duplicate key")
    return ("object", pairs)


def parse_int(token):
    if token == "-0":
        return -0.0
    value = int(token)
    if value < -(2**127) or value >= 2**128:
        raise Refused("integer range")
    return value


def parse_float(token):
    value = float(token)
    if math.isinf(value):
        raise Refused("float range")
    return value


def parse_constant(name):
    raise Refused(name)


def float_text(value):
    """The writer's float form: shortest digits, plain between 1e-5 and 1e16."""
    sign = "-" if math.copysign(1.0, value) < 0 else ""
    value = abs(value)
    if value == 0:
        return sign + "0.0"
    # repr gives the shortest round-trip digits; read them and their exponent.
    text = repr(value)
    if "e" in text:
        digits_part, exp_part = text.split("e")
        exponent = int(exp_part)
    else:
        digits_part, exponent = text, None
    int_part, _, frac_part = digits_part.partition(".")
    if exponent is None:
        digits = (int_part + frac_part).lstrip("0")
        if int_part.strip("0"):
            exponent = len(int_part.lstrip("0")) - 1
        else:
            exponent = -(len(frac_part) - len(frac_part.lstrip("0")) + 1)
    else:
        digits = int_part + frac_part
        exponent += len(int_part) - 1
    digits = digits.rstrip("0") or "0"
    n = len(digits)
    if -5 <= exponent <= 15:
        if exponent < 0:
            return sign + "0." + "0" * (-exponent - 1) + digits
        if exponent >= n - 1:
            return sign + digits + "0" * (exponent - n + 1) + ".0"
        return sign + digits[: exponent + 1] + "." + digits[exponent + 1 :]
    body = digits[0] + ("." + digits[1:] if n > 1 else "")
    return sign + body + "e" + ("-" if exponent < 0 else "+") + str(abs(exponent))


def string_text(text):
    if any(0xD800 <= ord(c) <= 0xDFFF for c in text):
        raise Refused("lone surrogate")
    return json.dumps(text, ensure_ascii=False)


def write(value):
    if value is None:
        return "null"
    if value is True:
        return "true"
    if value is False:
        return "false"
    if isinstance(value, int):
        return str(value)
    if isinstance(value, float):
        return float_text(value)
    if isinstance(value, str):
        return string_text(value)
    if isinstance(value, list):
        return "[" + ",".join(write(v) for v in value) + "]"
    if isinstance(value, tuple) and value[0] == "object":
        return "{" + ",".join(string_text(k) + ":" + write(v) for k, v in value[1]) + "}"
    raise TypeError(value)


def verdict(document):
    try:
        text = document.decode("utf-8")
        value = json.loads(
            text,
            object_pairs_hook=pairs_hook,
            parse_int=parse_int,
            parse_float=parse_float,
            parse_constant=parse_constant,
        )
        return "ok", write(value).encode("utf-8")
    except (Refused, ValueError, UnicodeDecodeError, RecursionError):
        return "refused", b""


FIXED = [
    b"[]", b"{}", b" [ ] ", b"null", b"true", b"false", b"0", b"-0", b"-0.0", b"1.0", b"1e2",
    b"1E-2", b"0.1", b"123.456e10", b"1e15", b"1e16", b"1e-5", b"1e-6", b"5e-324", b"1e-400",
    b"1e309", b"-1e309", b"18446744073709551615", b"18446744073709551616",
    b"-9223372036854775808", b"-9223372036854775809",
    b"340282366920938463463374607431768211455", b"340282366920938463463374607431768211456",
    b"-170141183460469231731687303715884105728", b"-170141183460469231731687303715884105729",
    b"01", b"-", b"1.", b"1e", b"1e+", b".5", b"+1", b"NaN", b"Infinity", b"-Infinity",
    b"[1,]", b"[1 2]", b"[1,", b'{"a" 1}', b"{1:2}", b"{", b'{"a":1 "b":2}', b'{"a":1,"a":2}',
    b'{"a":1,}', b'{"a":1,"\\u0061":2}', b'"\\x"', b'"\\u12"', b'"\\ud800"', b'"\\udc00"',
    b'"a\tb"', b'"\\ud83d\\ude00"', b'"\\u0000"', b'"\\/\\b\\f\\n\\r\\t\\"\\\\"', b"tru", b"nul",
    b"\xef\xbb\xbf1", b'"\xff"', b'"\xc3\xa9"', b'"\xed\xa0\x80"', b'"\xf4\x90\x80\x80"',
    b'"\x7f"', b"1 2", b"nullx", b"[1]x", b"  \t\n\r1\r\n", b"\x0c1", b"[\"a\",{\"b\":[null]}]",
    b'{"":0}', b'{"a":{"a":{"a":1}}}', b'["\\u00e9\\u00C9"]', b"1.5e+300", b"-1.5E-300",
    b"123456789012345678901234567890", b"0.30000000000000004", b"[0e0, -0e-0, 0.0e+1]",
]

SCALARS = ["null", "true", "false", "0", "-7", "42", "3.25", "-0.5e-3", "1e21", "9007199254740993",
           '"x"', '""', '"a\\nb"', '"\\u00fc"', '"\xc3\xbc"', '"\\ud834\\udd1e"', '"q\\"q"']


def random_value(rng, depth):
    roll = rng.random()
    if depth > 4 or roll < 0.5:
        return rng.choice(SCALARS)
    if roll < 0.75:
        items = [random_value(rng, depth + 1) for _ in range(rng.randint(0, 4))]
        return "[" + rng.choice([",", ", ", " ,"]).join(items) + "]"
    keys = [f'"k{rng.randint(0, 5)}"' for _ in range(rng.randint(0, 4))]
    members = [k + rng.choice([":", " : "]) + random_value(rng, depth + 1) for k in keys]
    return "{" + ",".join(members) + "}"


def mutate(rng, text):
    data = bytearray(text)
    if not data:
        return bytes(data)
    at = rng.randrange(len(data))
    choice = rng.random()
    if choice < 0.4:
        del data[at]
    elif choice < 0.8:
        data.insert(at, rng.choice(b'{}[],:"\\ 0-.eE\x01tfn'))
    else:
        data[at] = rng.choice(b'{}[],:"\\0x')
    return bytes(data)


def main():
    rng = random.Random(20240517)
    documents = list(FIXED)
    for _ in range(150):
        documents.append(random_value(rng, 0).encode("utf-8"))
    for _ in range(150):
        documents.append(mutate(rng, random_value(rng, 0).encode("utf-8")))
    seen = set()
    rows = ["# document (hex)\tverdict\tcompact text (hex)"]
    for document in documents:
        if document in seen:
            continue
        seen.add(document)
        result, written = verdict(document)
        rows.append(f"{document.hex()}\t{result}\t{written.hex()}")
    OUT.write_text("\n".join(rows) + "\n")
    print(f"wrote {len(rows) - 1} cases to {OUT}")


if __name__ == "__main__":
    main()
