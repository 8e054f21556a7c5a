"""The packing of sources into unity batches: files that declare the same
file-level name never share a batch, everything else may."""
import subprocess
import sys
from pathlib import Path

import pytest

TOOL = Path(__file__).resolve().parents[2] / "tools" / "unity_groups.py"

HELPER_A = """namespace {
int helper(int x) { return x; }
}  // namespace
TEST(A, Works) { EXPECT_EQ(helper(1), 1); }
"""
HELPER_B = """namespace {
std::string helper(const char* x) { return x; }
}  // namespace
"""
ALIAS = "namespace {\nusing Tag = kestrum::datatype::DataTypeKindTag;\n}\n"
OTHER_ALIAS = "namespace {\nusing Tag = kestrum::budget::Tag;\n}\n"
PLAIN = "namespace {\nvoid unrelated() {}\n}\n"


def batches(tmp_path, files, size=8, headers=None):
    paths = []
    for name, text in files.items():
        path = tmp_path / name
        path.write_text(text)
        paths.append(str(path))
    includes = []
    if headers is not None:
        root = tmp_path / "include"
        for name, text in headers.items():
            (root / name).parent.mkdir(parents=True, exist_ok=True)
            (root / name).write_text(text)
        includes = ["-I", str(root)]
    out = subprocess.run([sys.executable, str(TOOL), "--size", str(size), *includes, *paths],
                         check=True, capture_output=True, text=True).stdout
    groups = {}
    for line in out.splitlines():
        batch, path = line.split(" ", 1)
        groups.setdefault(batch, set()).add(Path(path).name)
    return sorted(groups.values(), key=lambda g: sorted(g))


@pytest.mark.parametrize("files, apart", [
    # The same helper name in two files' anonymous namespaces.
    ({"a.cc": HELPER_A, "b.cc": HELPER_B, "c.cc": PLAIN}, [("a.cc", "b.cc")]),
    # Types, constants, macros and static functions of the same name.
    ({"a.cc": "struct Case {\n  int x;\n};\n", "b.cc": "class Case;\n"}, [("a.cc", "b.cc")]),
    ({"a.cc": "constexpr int kLimit = 3;\n", "b.cc": "const std::size_t kLimit{4};\n"}, [("a.cc", "b.cc")]),
    ({"a.cc": "#define CHECK_OK(x) x\n", "b.cc": "#define CHECK_OK(x) (x)\n"}, [("a.cc", "b.cc")]),
    ({"a.cc": "static bool ready() { return true; }\n",
      "b.cc": "template <class T>\nT ready(T t) { return t; }\n"}, [("a.cc", "b.cc")]),
    # An alias of the same name for another type; a name brought in by a
    # using-declaration against a helper of that name.
    ({"a.cc": ALIAS, "b.cc": OTHER_ALIAS}, [("a.cc", "b.cc")]),
    # A one-letter capital is a helper's name, not a test macro.
    ({"a.cc": "namespace {\nText T(std::string_view s) { return {}; }\n}\n",
      "b.cc": "namespace {\nText T(std::string_view s) { return {}; }\n}\n"}, [("a.cc", "b.cc")]),
    ({"a.cc": "namespace {\nusing serie::fixtures::field_of;\n}\n",
      "b.cc": "namespace {\nField field_of(std::string_view name) { return {}; }\n}\n"}, [("a.cc", "b.cc")]),
])
def test_files_declaring_the_same_name_land_apart(tmp_path, files, apart):
    groups = batches(tmp_path, files)
    for x, y in apart:
        assert not any(x in g and y in g for g in groups), groups
    assert set().union(*groups) == set(files)


@pytest.mark.parametrize("files", [
    # Aliases repeated for the same type, and names only used, not declared.
    {"a.cc": ALIAS, "b.cc": ALIAS + PLAIN},
    {"a.cc": "using ::testing::HasSubstr;\n", "b.cc": "using ::testing::HasSubstr;\nusing namespace kestrum;\n"},
    {"a.cc": HELPER_A, "b.cc": "TEST(B, Calls) {\n  helper(2);\n}\n"},
    # Members and locals are indented: they are no file-level names.
    {"a.cc": "struct A {\n  int helper;\n};\n", "b.cc": "struct B {\n  int helper() const;\n};\n"},
])
def test_files_without_a_shared_name_share_a_batch(tmp_path, files):
    assert batches(tmp_path, files) == [set(files)]


def test_batches_hold_at_most_size_files_and_come_out_even(tmp_path):
    files = {f"f{i:02}.cc": f"void only_{i}() {{}}\n" for i in range(10)}
    groups = batches(tmp_path, files, size=4)
    assert len(groups) == 3 and max(len(g) for g in groups) == 4
    # Files that clash with each other each open their own batch; the others
    # fill in around them.
    files = {f"c{i}.cc": HELPER_A for i in range(3)} | {f"p{i}.cc": f"void p{i}() {{}}\n" for i in range(3)}
    groups = batches(tmp_path, files, size=8)
    assert len(groups) == 3 and all(sum(n.startswith("c") for n in g) == 1 for g in groups)


IMPORTS = {"kspy/imports.h": "#pragma once\n#include \"kspy/base.h\"\nnamespace kestrum::py {\n"
                             "PyResult<Ref> import_batch(Borrowed o);\n}\n",
           "kspy/base.h": "#pragma once\nnamespace kestrum::py {\nPyResult<Ref> to_text(int x);\n}\n",
           "kspy/other.h": "#pragma once\nnamespace kestrum::py {\nPyResult<Ref> to_text(double x);\n}\n"}


@pytest.mark.parametrize("files, apart", [
    # A file-local helper named like a routine a header of another file of
    # the batch declares, directly or through another header.
    ({"a.cc": '#include "kspy/imports.h"\n',
      "b.cc": "namespace {\nPyResult<Ref> import_batch(Borrowed o) { return {}; }\n}\n"}, True),
    ({"a.cc": '#include "kspy/imports.h"\n',
      "b.cc": "namespace {\nPyResult<Ref> to_text(int x) { return {}; }\n}\n"}, True),
    # The definition of the header's own routine, and overloads from two headers.
    ({"a.cc": '#include "kspy/imports.h"\nPyResult<Ref> import_batch(Borrowed o) { return {}; }\n',
      "b.cc": '#include "kspy/imports.h"\n'}, False),
    ({"a.cc": '#include "kspy/base.h"\n', "b.cc": '#include "kspy/other.h"\n'}, False),
])
def test_helpers_are_kept_apart_from_header_routines_of_the_same_name(tmp_path, files, apart):
    groups = batches(tmp_path, files, headers=IMPORTS)
    assert (len(groups) == 2) == apart, groups
