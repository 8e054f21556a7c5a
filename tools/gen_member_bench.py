#!/usr/bin/env python3
"""Writes a translation unit that declares N trivial members through the
binding layer (text signature literal, member row, shim), to measure the
compile cost per member.

    tools/gen_member_bench.py 300 > /tmp/bench300.cc
    tools/gen_member_bench.py 0 > /tmp/bench0.cc

then compile both with the command the build uses for a python/src unit
(see build/compile_commands.json) and compare the times.
"""
import sys

SHAPES = [
    ('m{i}($self)', "self_body"),
    ('m{i}($self, value, /, count=None, *, flag=False)', "call_body"),
    ('s{i}(value, other=None)', "call_body"),
    ('c{i}($cls, name, *rest)', "call_body"),
    ('u{i}($self, values=None, /, **kwargs)', "call_body"),
]


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 300
    out = [
        '#include "kspy/glue/class_table.h"',
        '#include "kspy/glue/object.h"',
        "",
        "namespace kestrum::py::bench {",
        "namespace {",
        "PyResult<Ref> self_body(Borrowed) { return Ref::none(); }",
        "PyResult<Ref> call_body(Call& c) { return c.arg(0).to_ref(); }",
        "using Obj = FrozenObject<int>;",
        "const MemberRow kMembers[] = {",
    ]
    for i in range(n):
        sig, body = SHAPES[i % len(SHAPES)]
        out.append(f'    Members<"Bench">::method<"{sig.format(i=i)}", &{body}>("member {i}"),')
    if n == 0:
        out.append('    getter("x", &self_body),')
    out += [
        "};",
        "}  // namespace",
        'const ClassSpec kBenchSpec{"Bench", "bench", nullptr, false, sizeof(Obj), &dealloc_shim<Obj>, kMembers};',
        "TypeCell bench_cell{kBenchSpec};",
        "}  // namespace kestrum::py::bench",
    ]
    print("\n".join(out))


if __name__ == "__main__":
    main()
