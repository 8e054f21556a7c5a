#!/usr/bin/env python3
"""Writes core/tests/data/cp1252.tsv: every byte 0..255 and the code point
Python's cp1252 codec gives it, or "undefined" where the codec assigns none.
The C++ charset tests compare the system's own windows-1252 table to it.

Run from the repository root: .venv/bin/python tools/gen_charset_cases.py
"""
import codecs
import pathlib

OUT = pathlib.Path(__file__).resolve().parent.parent / "core" / "tests" / "data" / "cp1252.tsv"


def main() -> None:
    decoder = codecs.getdecoder("cp1252")
    lines = ["# byte\tcode point (windows-1252, from Python's cp1252 codec)"]
    for byte in range(256):
        try:
            text, _ = decoder(bytes([byte]), "strict")
        except UnicodeDecodeError:
            lines.append(f"{byte:02X}\tundefined")
            continue
        assert len(text) == 1
        lines.append(f"{byte:02X}\tU+{ord(text):04X}")
    OUT.parent.mkdir(parents=True, exist_ok=True)
    OUT.write_text("\n".join(lines) + "\n", encoding="ascii")


if __name__ == "__main__":
    main()
