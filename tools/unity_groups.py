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
            # A one-letter capital (a helper named T) is a name, not a macro.
            if m and m.group(1) not in _SKIP and not (len(m.group(1)) > 1 and m.group(1).isupper()):
                names[m.group(1)] = own
    return names


_INCLUDE = re.compile(r'^#\s*include\s+"([^"]+)"', re.M)


def read(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


class Headers:
    """The project headers a source reaches through quoted includes, found
    next to the includer or under the include directories, and the names
    they declare."""

    def __init__(self, include_dirs):
        self.include_dirs = include_dirs
        self.reached = {}
        self.names = {}

    def resolve(self, name, beside):
        for d in [beside, *self.include_dirs]:
            path = os.path.join(d, name)
            if os.path.isfile(path):
                return os.path.realpath(path)
        return None

    def closure(self, path, text=None):
        if path in self.reached:
            return self.reached[path]
        self.reached[path] = set()
        found = set()
        for name in _INCLUDE.findall(text if text is not None else read(path)):
            header = self.resolve(name, os.path.dirname(path))
            if header and header not in found:
                found.add(header)
                found |= self.closure(header)
        self.reached[path] = found
        return found

    def declared(self, header):
        if header not in self.names:
            self.names[header] = declared_names(read(header), ("header", header))
        return self.names[header]


def source_names(path, headers):
    """A source's names: its own, each ("local", file) unless a header it
    includes declares the same name (then it is that header's entity), and
    those of the headers it reaches, each ("header", header)."""
    text = read(path)
    names = {}
    reached = sorted(headers.closure(os.path.realpath(path), text)) if headers else []
    for header in reached:
        for n, v in headers.declared(header).items():
            names.setdefault(n, v)
    for n, v in declared_names(text, ("local", path)).items():
        if v == ("local", path) and n in names and names[n][0] == "header":
            continue
        names[n] = v
    return names


def clash(held, names):
    """Two declarations of one name clash unless they are the same text (an
    alias, a using-declaration) or both come from headers (overloads)."""
    for n, v in names.items():
        for w in held.get(n, ()):
            if w != v and not (isinstance(w, tuple) and isinstance(v, tuple) and w[0] == v[0] == "header"):
                return True
    return False


def pack(files, names, size):
    groups = []  # [names held, [files]]
    for path in files:
        for held, members in groups:
            if len(members) < size and not clash(held, names[path]):
                for n, v in names[path].items():
                    held.setdefault(n, set()).add(v)
                members.append(path)
                break
        else:
            groups.append([{n: {v} for n, v in names[path].items()}, [path]])
    return [members for _, members in groups]


def batches(files, size, include_dirs=()):
    headers = Headers(list(include_dirs)) if include_dirs else None
    names = {path: source_names(path, headers) for path in files}
    # Files that clash with many others are placed first, each opening its
    # own batch, and the rest fill in around them; then the batches are
    # evened out to the smallest size that needs no more of them.
    held = {p: {n: {v} for n, v in names[p].items()} for p in files}
    clashes = {p: sum(clash(held[q], names[p]) for q in files if q != p) for p in files}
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
    ap.add_argument("-I", dest="include_dirs", action="append", default=[],
                    help="a directory quoted includes are found under")
    ap.add_argument("files", nargs="*")
    args = ap.parse_args()
    if args.size < 1:
        sys.exit("--size must be at least 1")
    files = sorted(args.files)
    for i, members in enumerate(batches(files, args.size, args.include_dirs)):
        if args.report:
            print(f"{i}: " + " ".join(os.path.basename(m) for m in members))
        else:
            for m in members:
                print(f"{i} {m}")


if __name__ == "__main__":
    main()
