#!/usr/bin/env python3
"""Unity batches of C++ sources that can share one translation unit.

Every source's file-level names (types, aliases, functions, variables,
macros declared at the left margin, where this tree's style puts namespace
members, anonymous ones included) are read, and the sources are packed,
first fit, into batches of at most SIZE sources in which no name is
declared twice (an alias may repeat for the same target). A new file whose helper shares a name with another file's
therefore lands in another batch instead of breaking the build; and one whose
helper escapes this reading fails the compile of its batch with the
compiler's own redefinition message.

    tools/unity_groups.py --size 8 FILE...   prints "BATCH FILE" lines
    tools/unity_groups.py --size 8 --report FILE...   prints the batches
"""
import argparse
import os
import re
import sys

# Names a file declares at the left margin. Function bodies and class members
# are indented in this tree's style, so they are not read.
_TYPE = re.compile(r"^(?:template\s*<[^;{]*>\s*)?(?:struct|class|union|enum(?:\s+class|\s+struct)?|concept)\s+(\w+)")
_ALIAS = re.compile(r"^(?:template\s*<[^;{]*>\s*)?using\s+(\w+)\s*=")
# A using-declaration brings a name into the file's scope as well.
_USING = re.compile(r"^using\s+(?!namespace\b)[\w:<>]*::(\w+)\s*;")
_MACRO = re.compile(r"^#\s*define\s+(\w+)")
# A declaration: some type words, then the declared name, then "(", "=",
# "{", "[" or ";". Statement and preprocessor lines never start at the margin
# with these shapes, except test macros, which are all capitals.
_DECL = re.compile(r"^(?!namespace\b|using\b|return\b|template\b|typedef\b|extern\s+\"|static_assert\b|friend\b)"
                   r"[A-Za-z_][\w:<>,\s\*&]*?[\s\*&>]([A-Za-z_]\w*)\s*(?:\(|=|\{|\[|;)")
_TYPEDEF = re.compile(r"^typedef\b.*?\b(\w+)\s*;")
_SKIP = {"operator", "main"}


def declared_names(text, own=""):
    """The file-level names of a source, each with what makes two of them
    the same declaration: an alias or a using-declaration its text (either
    may be declared again for the same entity), anything else the file that
    declares it."""
    names = {}
    for line in text.splitlines():
        if not line or line[0] in " \t/}*{":
            continue
        m = _ALIAS.match(line) or _USING.match(line)
        if m:
            names[m.group(1)] = " ".join(line.split())
            continue
        for pattern in (_TYPE, _MACRO, _TYPEDEF):
            m = pattern.match(line)
            if m:
                names[m.group(1)] = own
                break
        else:
            m = _DECL.match(line)
            if m and m.group(1) not in _SKIP and not m.group(1).isupper():
                names[m.group(1)] = own
    return names


def clash(held, names):
    return any(held.get(n, v) != v for n, v in names.items())


def pack(files, names, size):
    groups = []  # [names held, [files]]
    for path in files:
        for held, members in groups:
            if len(members) < size and not clash(held, names[path]):
                held.update(names[path])
                members.append(path)
                break
        else:
            groups.append([dict(names[path]), [path]])
    return [members for _, members in groups]


def batches(files, size):
    names = {}
    for path in files:
        with open(path, encoding="utf-8", errors="replace") as f:
            names[path] = declared_names(f.read(), path)
    # Files that clash with many others are placed first, each opening its
    # own batch, and the rest fill in around them; then the batches are
    # evened out to the smallest size that needs no more of them.
    clashes = {p: sum(clash(names[p], names[q]) for q in files if q != p) for p in files}
    order = sorted(files, key=lambda p: (-clashes[p], p))
    best = pack(order, names, size)
    even = -(-len(files) // max(1, len(best)))
    if even < size:
        evened = pack(order, names, even)
        if len(evened) <= len(best):
            best = evened
    return [sorted(members) for members in best]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--size", type=int, default=8)
    ap.add_argument("--report", action="store_true")
    ap.add_argument("files", nargs="*")
    args = ap.parse_args()
    if args.size < 1:
        sys.exit("--size must be at least 1")
    files = sorted(args.files)
    for i, members in enumerate(batches(files, args.size)):
        if args.report:
            print(f"{i}: " + " ".join(os.path.basename(m) for m in members))
        else:
            for m in members:
                print(f"{i} {m}")


if __name__ == "__main__":
    main()
