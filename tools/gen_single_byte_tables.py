#!/usr/bin/env python3
"""Writes the high halves (bytes 0x80 to 0xFF) of the nine single-byte code
pages from Python's codecs:

- core/src/charset/single_byte_tables.inc: the code point of each byte
  (0xFFFD where the page assigns none), one array per page in the order of
  the Charset enumeration;
- core/tests/data/single_byte.tsv: every byte 0..255 of every page with its
  code point or "undefined", which the C++ charset tests decode and encode
  against.

Run from the repository root: .venv/bin/python tools/gen_single_byte_tables.py
"""
import codecs
import pathlib

ROOT = pathlib.Path(__file__).resolve().parent.parent
TABLES = ROOT / "core" / "src" / "charset" / "single_byte_tables.inc"
CASES = ROOT / "core" / "tests" / "data" / "single_byte.tsv"

# (canonical name, Python codec), in the order of the Charset enumeration.
PAGES = [
    ("iso-8859-1", "latin-1"),
    ("iso-8859-2", "iso8859-2"),
    ("iso-8859-15", "iso8859-15"),
    ("windows-1250", "cp1250"),
    ("windows-1251", "cp1251"),
    ("windows-1252", "cp1252"),
    ("ibm437", "cp437"),
    ("ibm850", "cp850"),
    ("macintosh", "mac-roman"),
]


def code_point(codec: str, byte: int):
    try:
        text = codecs.decode(bytes([byte]), codec, "strict")
    except UnicodeDecodeError:
        return None
    assert len(text) == 1
    return ord(text)


def main() -> None:
    out = [
        "// Written by tools/gen_single_byte_tables.py from Python's codecs; do not edit.",
        "// The code points of the bytes 0x80 to 0xFF of each single-byte code page,",
        "// 0xFFFD where the page assigns no character.",
    ]
    cases = ["# charset\tbyte\tcode point (from Python's codecs) or undefined"]
    for name, codec in PAGES:
        ident = "k" + "".join(part.capitalize() for part in name.replace("-", " ").split())
        out.append(f"// {name} (Python codec {codec})")
        out.append(f"constexpr char16_t {ident}[128] = {{")
        row = []
        for byte in range(0x80, 0x100):
            cp = code_point(codec, byte)
            row.append(f"0x{(0xFFFD if cp is None else cp):04X},")
            if len(row) == 8:
                out.append("    " + " ".join(row))
                row = []
        out.append("};")
        for byte in range(256):
            cp = code_point(codec, byte)
            cases.append(f"{name}\t{byte:02X}\t" + ("undefined" if cp is None else f"U+{cp:04X}"))
    TABLES.write_text("\n".join(out) + "\n", encoding="ascii")
    CASES.parent.mkdir(parents=True, exist_ok=True)
    CASES.write_text("\n".join(cases) + "\n", encoding="ascii")


if __name__ == "__main__":
    main()
