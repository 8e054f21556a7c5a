"""Writes core/tests/data/decimal_cases.tsv: decimal text reading, decimal
text writing and exact rescaling cases whose expected answers come from
Python's decimal module, an independent exact implementation.

Run with the project's Python from the repository root:
    python tools/gen_decimal_cases.py

Rows (tab-separated, '#' lines are comments):
    parse    <width 128|256>  <target scale>  <text>       ok:<coefficient> | err:<reason>
    text     <coefficient>    <scale>         -            <decimal text>
    rescale  <coefficient>    <from scale>    <to scale>   <coefficient> | none
"""

import decimal
import pathlib
import random
from decimal import Decimal

decimal.getcontext().prec = 400
decimal.getcontext().Emax = 10**15
decimal.getcontext().Emin = -(10**15)

I256_MIN = -(2**255)
I256_MAX = 2**255 - 1
I128_MIN = -(2**127)
I128_MAX = 2**127 - 1
I32_MIN = -(2**31)
I32_MAX = 2**31 - 1

OUT = pathlib.Path(__file__).resolve().parent.parent / "core/tests/data/decimal_cases.tsv"


def fits_i256(v):
    return I256_MIN <= v <= I256_MAX


def expected_parse(width, scale, text):
    """The answer for a well-formed text, computed with Decimal."""
    body = text.strip()
    mantissa, _, exponent = body.partition("e") if "e" in body else body.partition("E")
    exponent = int(exponent) if exponent else 0
    if not I32_MIN <= exponent <= I32_MAX:
        return "err:invalid decimal exponent"
    sign = -1 if mantissa.startswith("-") else 1
    digits = mantissa.lstrip("+-")
    integer, _, fraction = digits.partition(".")
    raw = sign * int((integer + fraction) or "0")
    if not fits_i256(raw):
        return "err:decimal coefficient exceeds 256 bits"
    if raw == 0:
        return "ok:0"
    parsed_scale = len(fraction) - exponent
    if not I32_MIN <= parsed_scale <= I32_MAX or not I32_MIN <= scale - parsed_scale <= I32_MAX:
        return "err:decimal scale is too large"
    value = Decimal(body).scaleb(scale)
    if value != value.to_integral_value():
        return "err:decimal has more fractional digits than the field allows"
    if value.adjusted() > 77:
        return "err:decimal coefficient exceeds 256 bits"
    coefficient = int(value)
    if not fits_i256(coefficient):
        return "err:decimal coefficient exceeds 256 bits"
    if width == 128 and not I128_MIN <= coefficient <= I128_MAX:
        return "err:decimal coefficient exceeds 128 bits"
    return f"ok:{coefficient}"


def random_digits(rng, n):
    return "".join(rng.choice("0123456789") for _ in range(n))


def parse_cases(rng):
    cases = []
    for _ in range(260):
        integer = random_digits(rng, rng.choice([0, 1, 1, 2, 5, 19, 38, 39, 40, 77, 78]))
        fraction = random_digits(rng, rng.choice([0, 0, 1, 2, 3, 6, 20, 40]))
        if not integer and not fraction:
            integer = "0"
        text = rng.choice(["", "", "-", "+"]) + integer
        if fraction or rng.random() < 0.2:
            text += "." + fraction
        if rng.random() < 0.35:
            exponent = rng.choice([0, 1, -1, 2, -3, 5, 17, -17, 40, -40, 80, 2147483647, -2147483648])
            text += rng.choice("eE") + (rng.choice(["", "+"]) if exponent >= 0 else "") + str(exponent)
        if rng.random() < 0.1:
            text = " " + text + "  "
        width = rng.choice([128, 256])
        # A decimal type's positive scale is at most its precision.
        scale = rng.choice([-128, -5, -1, 0, 0, 1, 2, 3, 10, 38] + ([76] if width == 256 else []))
        cases.append(("parse", str(width), str(scale), text, expected_parse(width, scale, text)))
    # Boundaries of the two coefficient ranges, written out.
    for v in (I256_MAX, I256_MIN, I256_MAX + 1, I256_MIN - 1, I128_MAX, I128_MIN, I128_MAX + 1, I128_MIN - 1):
        for width in (128, 256):
            cases.append(("parse", str(width), "0", str(v), expected_parse(width, 0, str(v))))
    return cases


def text_cases(rng):
    cases = []
    for _ in range(120):
        coefficient = rng.choice([0, 1, -1, 5, -5, 123, 10**18, -(10**37)])
        if rng.random() < 0.6:
            coefficient = rng.randint(I256_MIN, I256_MAX) >> rng.randint(0, 254)
        scale = rng.choice([-128, -3, -1, 0, 0, 1, 2, 3, 5, 38, 76, 80, 127])
        if coefficient == 0 and scale < 0:
            # Python writes a zero with a positive exponent as "0"; the
            # system keeps one zero per place, which the unit tests pin.
            continue
        sign = 1 if coefficient < 0 else 0
        digits = tuple(int(d) for d in str(abs(coefficient)))
        text = "{:f}".format(Decimal((sign, digits, -scale)))
        cases.append(("text", str(coefficient), str(scale), "-", text))
    for v in (I256_MIN, I256_MAX):
        digits = tuple(int(d) for d in str(abs(v)))
        cases.append(("text", str(v), "3", "-", "{:f}".format(Decimal((int(v < 0), digits, -3)))))
    return cases


def rescale_cases(rng):
    cases = []
    for _ in range(160):
        coefficient = rng.choice([0, 1, -1, 1000, -1000, 12345, 12300, 10**76, -(10**75)])
        if rng.random() < 0.5:
            coefficient = rng.randint(I256_MIN, I256_MAX) >> rng.randint(0, 254)
            if rng.random() < 0.5:
                coefficient *= 10 ** rng.randint(0, 20)
                coefficient = max(min(coefficient, I256_MAX), I256_MIN)
        from_scale = rng.choice([-128, -10, -2, 0, 0, 1, 2, 5, 38, 77, 127])
        to_scale = rng.choice([-128, -10, -2, 0, 0, 1, 2, 5, 38, 77, 127])
        value = Decimal(coefficient).scaleb(to_scale - from_scale)
        result = "none"
        if value == value.to_integral_value() and fits_i256(int(value)):
            result = str(int(value))
        cases.append(("rescale", str(coefficient), str(from_scale), str(to_scale), result))
    return cases


def main():
    rng = random.Random(20240611)
    rows = parse_cases(rng) + text_cases(rng) + rescale_cases(rng)
    lines = ["# Generated by tools/gen_decimal_cases.py from Python's decimal module; do not edit."]
    lines += ["\t".join(row) for row in rows]
    OUT.parent.mkdir(parents=True, exist_ok=True)
    OUT.write_text("\n".join(lines) + "\n", encoding="utf-8")
    print(f"wrote {len(rows)} cases to {OUT}")


if __name__ == "__main__":
    main()
