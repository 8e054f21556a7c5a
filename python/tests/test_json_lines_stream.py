"""JSON lines past the 64 MiB that bounds one document are ordinary rows:
they read as a stream of batches, the root inferred over every line as
pyarrow.json infers it, with memory bounded by one run of lines; a file
under a content coding streams the same rows as it decodes."""
import gzip
import json
import os
import subprocess
import sys
import textwrap

import pyarrow.json as pj
import pytest

import kestrum._native as native

LINE = '{"id": %d, "name": "name-%07d", "score": %d.5, "tags": ["a", "b"], "note": "' + "x" * 60 + '"}\n'


@pytest.fixture(scope="module")
def big(tmp_path_factory):
    path = tmp_path_factory.mktemp("jsonl") / "rows.jsonl"
    count = 0
    with open(path, "w") as out:
        while out.tell() <= 64 * 2**20 + 2**20:
            out.write("".join(LINE % (i, i, i % 97) for i in range(count, count + 10_000)))
            count += 10_000
        # The last line holds a null and a member no earlier line has: the
        # root of every line, not of the first run, types the rows.
        out.write(json.dumps({"id": None, "name": "last", "score": 1.5, "tags": [], "note": "", "extra": 7}) + "\n")
    return path, count + 1


@pytest.fixture(scope="module")
def big_gzip(big):
    path, count = big
    coded = path.with_name(path.name + ".gz")
    with open(path, "rb") as plain, gzip.open(coded, "wb", compresslevel=1) as out:
        while piece := plain.read(8 << 20):
            out.write(piece)
    return coded, count


@pytest.mark.parametrize("stored", ["big", "big_gzip"], ids=["rows.jsonl", "rows.jsonl.gz"])
def test_json_lines_past_one_document_read_as_pyarrow_json_reads_them(request, big, stored):
    path, count = big
    read = request.getfixturevalue(stored)[0]
    batches = list(native.IOBase(str(read)).read_arrow().into_arrow_reader())
    assert len(batches) > 1 and sum(b.num_rows for b in batches) == count
    peer = pj.read_json(path)
    assert sorted(batches[0].schema.names) == sorted(peer.schema.names)
    assert batches[0].slice(0, 3).to_pylist() == peer.slice(0, 3).to_pylist()
    assert batches[-1].slice(batches[-1].num_rows - 1).to_pylist() == peer.slice(count - 1).to_pylist()
    assert [v for b in batches for v in b.column("name").to_pylist()] == peer.column("name").to_pylist()


def test_streamed_json_lines_hold_one_run_at_a_time(big):
    path, count = big
    script = textwrap.dedent(
        f"""
        import resource
        import kestrum._native as native
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        rows = 0
        for batch in native.IOBase({str(path)!r}).read_arrow().into_arrow_reader():
            rows += batch.num_rows
        print(rows, (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) // 1024)
        """
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120, env=os.environ)
    rows, growth_mib = map(int, done.stdout.split())
    assert rows == count
    # Runs of lines are read one at a time; pyarrow.json, which holds every
    # row, grows by about five times the file.
    assert growth_mib < 4 * os.path.getsize(path) / 2**20, growth_mib
