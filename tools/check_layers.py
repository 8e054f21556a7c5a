#!/usr/bin/env python3
"""Holds the core's includes to the layers of core/src/LAYERS.md.

Every `#include "kestrum/<area>/..."` of a file under core/src/<area>/ must
name the file's own area, an area of a lower layer, or a partner joined to it
with `+` in its own layer. core/ never includes python/ ("kspy/..."). Python
sources (python/src, python/testing) reach the core only through public
headers: `kestrum/<area>/<name>.h` that exists and is not a `*_internal.h`.

Prints the offending file:line of each break and the count of include cycles
between areas (all of them, and those not inside one partner group); exits 1
when anything breaks the rules. Plain Python 3, no packages.

    tools/check_layers.py [--root DIR] [--cycles-only]
"""
from __future__ import annotations

import argparse
import os
import re
import sys
from collections import defaultdict

INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]((?:kestrum|kspy)/[^">]+)[">]')
LAYER_LINE = re.compile(r"^- (.+?) — ")
GROUP = re.compile(r"`[a-z0-9_]+`(?:\+`[a-z0-9_]+`)*")
SOURCE_EXT = (".h", ".cc", ".inc", ".def")
CYCLE_CAP = 100_000


class LayerMap:
    def __init__(self) -> None:
        self.layer: dict[str, int] = {}   # area -> layer index, bottom 0
        self.group: dict[str, int] = {}   # area -> partner group id
        self.names: list[str] = []        # layer index -> its line's areas

    @classmethod
    def read(cls, path: str) -> "LayerMap":
        found = cls()
        in_layers = False
        with open(path, encoding="utf-8") as f:
            for number, line in enumerate(f, 1):
                if line.startswith("## "):
                    in_layers = line.strip() == "## Layers"
                    continue
                if not in_layers:
                    continue
                m = LAYER_LINE.match(line)
                if not m:
                    continue
                index = len(found.names)
                groups = GROUP.findall(m.group(1))
                if not groups:
                    raise SystemExit(f"{path}:{number}: a layer line names no area")
                for g in groups:
                    gid = len(found.group)
                    for area in g.replace("`", "").split("+"):
                        if area in found.layer:
                            raise SystemExit(f"{path}:{number}: area `{area}` is listed twice")
                        found.layer[area] = index
                        found.group[area] = gid
                found.names.append(" ".join(groups))
        if not found.names:
            raise SystemExit(f"{path}: no layer lines under '## Layers'")
        return found

    def partners(self, a: str, b: str) -> bool:
        return self.group[a] == self.group[b]


def source_files(top: str):
    for dirpath, dirnames, filenames in os.walk(top):
        dirnames.sort()
        for name in sorted(filenames):
            if name.endswith(SOURCE_EXT):
                yield os.path.join(dirpath, name)


def includes(path: str):
    with open(path, encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            m = INCLUDE.match(line)
            if m:
                yield number, m.group(1)


def area_edges(root: str):
    """(area, included area) -> first file:line, over core/src."""
    core = os.path.join(root, "core", "src")
    edges: dict[tuple[str, str], str] = {}
    areas: set[str] = set()
    for path in source_files(core):
        rel = os.path.relpath(path, core)
        if os.sep not in rel:
            continue  # the precompiled header and this map are no area's
        area = rel.split(os.sep)[0]
        areas.add(area)
        for number, target in includes(path):
            parts = target.split("/")
            if parts[0] != "kestrum" or len(parts) < 3 or parts[1] == area:
                continue
            edges.setdefault((area, parts[1]), f"core/src/{rel}:{number}")
    return areas, edges


def count_cycles(nodes, succ) -> int:
    """Elementary cycles of a small directed graph (Johnson's search), capped."""
    order = sorted(nodes)
    count = 0

    def unblock(u, blocked, blocked_by):
        pending = [u]
        while pending:
            x = pending.pop()
            if x in blocked:
                blocked.discard(x)
                pending.extend(blocked_by.pop(x, ()))

    def circuit(v, start, allowed, blocked, blocked_by) -> bool:
        nonlocal count
        closed = False
        blocked.add(v)
        for w in sorted(succ.get(v, ())):
            if w not in allowed or count >= CYCLE_CAP:
                continue
            if w == start:
                count += 1
                closed = True
            elif w not in blocked and circuit(w, start, allowed, blocked, blocked_by):
                closed = True
        if closed:
            unblock(v, blocked, blocked_by)
        else:
            for w in succ.get(v, ()):
                if w in allowed:
                    blocked_by[w].add(v)
        return closed

    for i, start in enumerate(order):
        circuit(start, start, set(order[i:]), set(), defaultdict(set))
        if count >= CYCLE_CAP:
            break
    return count


def check(root: str, map_path: str) -> tuple[list[str], dict[tuple[str, str], str], set[str]]:
    layers = LayerMap.read(map_path)
    problems: list[str] = []
    areas, edges = area_edges(root)
    for area in sorted(areas - layers.layer.keys()):
        problems.append(f"core/src/{area}/: area `{area}` has no line in {os.path.relpath(map_path, root)}")

    core = os.path.join(root, "core", "src")
    for path in source_files(core):
        rel = os.path.relpath(path, core)
        if os.sep not in rel:
            continue
        area = rel.split(os.sep)[0]
        for number, target in includes(path):
            where = f"core/src/{rel}:{number}"
            parts = target.split("/")
            if parts[0] == "kspy":
                problems.append(f"{where}: the core includes the Python layer ({target})")
                continue
            if len(parts) < 3:
                problems.append(f"{where}: {target} is outside every area")
                continue
            other = parts[1]
            if other == area or area not in layers.layer:
                continue
            if other not in layers.layer:
                problems.append(f"{where}: {target}: area `{other}` has no line in the layer map")
            elif layers.layer[other] > layers.layer[area]:
                problems.append(f"{where}: `{area}` includes {target}, a higher layer "
                                f"({layers.names[layers.layer[other]]} above {layers.names[layers.layer[area]]})")
            elif layers.layer[other] == layers.layer[area] and not layers.partners(area, other):
                problems.append(f"{where}: `{area}` includes {target}, an area of its own layer "
                                f"that the map does not pair with it")

    for top in ("python/src", "python/testing"):
        for path in source_files(os.path.join(root, top)):
            rel = os.path.relpath(path, root)
            for number, target in includes(path):
                parts = target.split("/")
                if parts[0] != "kestrum":
                    continue
                where = f"{rel}:{number}"
                name = parts[-1]
                if len(parts) < 3:
                    problems.append(f"{where}: {target} is outside every area of the core")
                elif name.endswith("_internal.h") or not name.endswith(".h"):
                    problems.append(f"{where}: {target} is private to the core")
                elif not os.path.isfile(os.path.join(core, *parts[1:])):
                    problems.append(f"{where}: {target} is not a header of the core")
    return problems, edges, set(layers.group)


def cycle_counts(edges, groups_of) -> tuple[int, int]:
    succ: dict[str, set[str]] = defaultdict(set)
    nodes: set[str] = set()
    for a, b in edges:
        succ[a].add(b)
        nodes.update((a, b))
    every = count_cycles(nodes, succ)
    # Cycles left once each partner group counts as one node.
    merged: dict[str, set[str]] = defaultdict(set)
    for a, b in edges:
        ga, gb = groups_of(a), groups_of(b)
        if ga != gb:
            merged[ga].add(gb)
    undeclared = count_cycles({groups_of(a) for a in nodes}, merged)
    return every, undeclared


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    parser.add_argument("--map", help="the layer map (default: ROOT/core/src/LAYERS.md)")
    parser.add_argument("--cycles-only", action="store_true",
                        help="only count the include cycles between areas (needs no map)")
    args = parser.parse_args(argv)
    root = os.path.abspath(args.root)
    map_path = args.map or os.path.join(root, "core", "src", "LAYERS.md")

    if args.cycles_only:
        _, edges = area_edges(root)
        every, _ = cycle_counts(edges, lambda a: a)
        print(f"include cycles between areas: {every}")
        return 0

    problems, edges, _ = check(root, map_path)
    layers = LayerMap.read(map_path)
    every, undeclared = cycle_counts(edges, lambda a: f"#{layers.group[a]}" if a in layers.group else a)
    for p in problems:
        print(p)
    print(f"include cycles between areas: {every} ({undeclared} outside partner groups)")
    if problems or undeclared:
        print(f"layer check failed: {len(problems)} include(s) break the layer map", file=sys.stderr)
        return 1
    print("layer check passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
