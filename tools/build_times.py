#!/usr/bin/env python3
"""Where a build's time goes.

Reads the compile times that tools/compile-slot logs with
KESTRUM_BUILD_TIMES=FILE (user, system and wall seconds of each compile,
timed while it holds its slot) and the build directory's .ninja_log (wall
time of every step, links included), and prints the totals, the sums per
target and the slowest units.

    tools/build_times.py --times FILE [--build build] [--top 25]
"""
import argparse
import collections
import os
import re
import sys


def target_of(output):
    m = re.search(r"CMakeFiles/([^/]+)\.dir/", output)
    return m.group(1) if m else os.path.basename(output)


def read_times(path):
    units = {}
    with open(path) as f:
        for line in f:
            parts = line.split(None, 3)
            if len(parts) != 4:
                continue
            user, system, wall, out = parts
            units[out.strip()] = (float(user) + float(system), float(wall))
    return units


def read_ninja_log(build):
    steps = {}
    path = os.path.join(build, ".ninja_log")
    if not os.path.exists(path):
        return steps
    with open(path) as f:
        for line in f:
            if line.startswith("#"):
                continue
            parts = line.rstrip("\n").split("\t")
            if len(parts) < 4:
                continue
            start, end, out = int(parts[0]), int(parts[1]), parts[3]
            steps[out] = (end - start) / 1000.0
    return steps


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--times", required=True)
    ap.add_argument("--build", default="build")
    ap.add_argument("--top", type=int, default=25)
    args = ap.parse_args()

    units = read_times(args.times)
    steps = read_ninja_log(args.build)
    if not units:
        sys.exit(f"no compile times in {args.times}")

    per_target = collections.defaultdict(lambda: [0, 0.0, 0.0])
    for out, (cpu, wall) in units.items():
        t = per_target[target_of(out)]
        t[0] += 1
        t[1] += cpu
        t[2] += wall
    total_cpu = sum(c for c, _ in units.values())
    print(f"compiles: {len(units)} units, {total_cpu:.0f} s CPU ({total_cpu / 60:.1f} min)")
    print(f"{'target':32} {'units':>6} {'CPU s':>9} {'s/unit':>7}")
    for name, (n, cpu, _) in sorted(per_target.items(), key=lambda kv: -kv[1][1]):
        print(f"{name:32} {n:6d} {cpu:9.1f} {cpu / n:7.2f}")

    links = {out: s for out, s in steps.items()
             if not out.endswith((".o", ".gch", ".pch")) and out not in units and s > 0.05}
    if links:
        print("\nother steps (links, wall s from .ninja_log):")
        for out, s in sorted(links.items(), key=lambda kv: -kv[1])[: args.top]:
            print(f"  {s:7.2f}  {out}")

    print(f"\nslowest {args.top} compiles (CPU s):")
    for out, (cpu, _) in sorted(units.items(), key=lambda kv: -kv[1][0])[: args.top]:
        print(f"  {cpu:7.2f}  {out}")


if __name__ == "__main__":
    main()
