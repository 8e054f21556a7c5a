"""The layer check on a small tree of its own: what it lets pass and what it stops."""
import subprocess
import sys
from pathlib import Path

import pytest

CHECK = Path(__file__).resolve().parents[2] / "tools" / "check_layers.py"

MAP = """# Layers

## Layers

- `base` — the bottom.
- `text` `codes` — two peers.
- `kind`+`shape` — partners.
- `top` — the top.
"""

# A tree that keeps the map: each area includes itself and lower layers,
# the partners include each other, Python reaches a public header.
CLEAN = {
    "core/src/LAYERS.md": MAP,
    "core/src/pch.h": "#include <vector>\n",
    "core/src/base/base.h": "#pragma once\n",
    "core/src/base/base_internal.h": "#pragma once\n",
    "core/src/text/text.h": '#include "kestrum/base/base.h"\n',
    "core/src/text/text.cc": '#include "kestrum/text/text.h"\n#include "kestrum/base/base_internal.h"\n',
    "core/src/codes/codes.h": '#include "kestrum/base/base.h"\n',
    "core/src/kind/kind.h": '#include "kestrum/shape/shape.h"\n#include "kestrum/text/text.h"\n',
    "core/src/shape/shape.h": '#include "kestrum/kind/kind.h"\n',
    "core/src/top/top.cc": '#include <kestrum/kind/kind.h>\n#include "kestrum/codes/codes.h"\n',
    "python/src/glue/obj.cc": '#include "kestrum/kind/kind.h"\n',
}


def run(root: Path, *extra: str):
    return subprocess.run([sys.executable, str(CHECK), "--root", str(root), *extra],
                          capture_output=True, text=True, timeout=60)


def write(root: Path, files: dict):
    for rel, text in files.items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)


def test_a_tree_that_keeps_the_map_passes(tmp_path):
    write(tmp_path, CLEAN)
    done = run(tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr
    # The partners' mutual includes are the one cycle, and it is declared.
    assert "include cycles between areas: 1 (0 outside partner groups)" in done.stdout


@pytest.mark.parametrize(
    "rel, text, expected",
    [
        # an include that goes up a layer, reported at its line
        ("core/src/base/base.h", '#pragma once\n#include "kestrum/text/text.h"\n',
         "core/src/base/base.h:2: `base` includes kestrum/text/text.h, a higher layer"),
        # peers of one layer that the map does not pair
        ("core/src/codes/codes.cc", '#include "kestrum/text/text.h"\n',
         "core/src/codes/codes.cc:1: `codes` includes kestrum/text/text.h, an area of its own layer"),
        # an area the map does not place
        ("core/src/stray/stray.h", '#include "kestrum/base/base.h"\n',
         "area `stray` has no line in core/src/LAYERS.md"),
        # an include of an area the map does not know
        ("core/src/top/more.cc", '#include "kestrum/nowhere/x.h"\n',
         "core/src/top/more.cc:1: kestrum/nowhere/x.h: area `nowhere` has no line"),
        # the core reaching into the Python layer
        ("core/src/top/py.cc", '#include "kspy/glue/obj.h"\n',
         "core/src/top/py.cc:1: the core includes the Python layer"),
        # Python reaching a private header of the core
        ("python/src/glue/bad.cc", '#include "kestrum/base/base_internal.h"\n',
         "python/src/glue/bad.cc:1: kestrum/base/base_internal.h is private to the core"),
        # Python naming a header that is not there
        ("python/testing/bad.cc", '#include "kestrum/base/gone.h"\n',
         "python/testing/bad.cc:1: kestrum/base/gone.h is not a header of the core"),
    ],
)
def test_a_planted_break_fails_with_its_place(tmp_path, rel, text, expected):
    write(tmp_path, CLEAN)
    write(tmp_path, {rel: text})
    done = run(tmp_path)
    assert done.returncode == 1
    assert expected in done.stdout


def test_an_undeclared_cycle_is_counted(tmp_path):
    write(tmp_path, CLEAN)
    write(tmp_path, {"core/src/base/up.cc": '#include "kestrum/text/text.h"\n'})
    done = run(tmp_path)
    assert done.returncode == 1
    # the new base <-> text besides the partners' own, declared cycle
    assert "include cycles between areas: 2 (1 outside partner groups)" in done.stdout


def test_cycles_only_counts_without_a_map(tmp_path):
    write(tmp_path, {k: v for k, v in CLEAN.items() if k != "core/src/LAYERS.md"})
    done = run(tmp_path, "--cycles-only")
    assert done.returncode == 0
    assert done.stdout.strip() == "include cycles between areas: 1"
