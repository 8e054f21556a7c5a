"""Appends and keyed merges into one record file from several processes and
threads at once: each returned success is a promise, so every row a writer
was told it stored is there once, whatever the interleaving."""
import fcntl
import gzip
import os
import signal
import struct
import subprocess
import sys
import textwrap
import threading
import time

import pyarrow as pa
import pytest

from kestrum._native import IOBase

NAMES = ["t.parquet", "t.arrows", "t.avro"]
ROWS = 10
# The byte, far past any content, whose lock is the turn of a file's writers.
TURN_BYTE = 1 << 62


def take_writers_turn(path):
    """Takes the turn of the file's writers as another writer does: a lock of
    the turn's byte held by this descriptor until it is closed."""
    held = os.open(path, os.O_RDWR)
    fcntl.fcntl(held, fcntl.F_OFD_SETLKW, struct.pack("hhqqi4x", fcntl.F_WRLCK, os.SEEK_SET, TURN_BYTE, 1, 0))
    return held

WORKER = textwrap.dedent(
    """
    import sys
    import pyarrow as pa
    from kestrum._native import IOBase

    path, mode, worker, count = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    stored = 0
    for i in range(count):
        first = (worker * count + i) * {rows}
        rows = pa.table({{"id": pa.array(range(first, first + {rows}), pa.int64()), "w": [worker] * {rows}}})
        handle = IOBase(path)
        if mode == "append":
            handle.append_arrow_table(rows)
        else:
            handle.merge_arrow_table(rows, merge_by="id")
        stored += 1
    print(stored)
    """
).format(rows=ROWS)


def run_each(script, arguments, count, cwd=None):
    # A worker process per list of arguments; each writes `count` times and
    # prints how many it wrote.
    procs = [
        subprocess.Popen([sys.executable, "-c", script, *argv], cwd=cwd, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True)
        for argv in arguments
    ]
    outcomes = [p.communicate(timeout=240) for p in procs]
    for proc, (out, err) in zip(procs, outcomes):
        assert proc.returncode == 0, err
        assert int(out) == count


def run_workers(script, path, how, workers, count):
    run_each(script, [[str(path), how, str(w), str(count)] for w in range(workers)], count)


def stored_ids(path):
    table = IOBase(str(path)).read_arrow_reader().read_all()
    return table.column("id").to_pylist()


@pytest.mark.parametrize("mode", ["append", "merge"])
@pytest.mark.parametrize("name", NAMES)
def test_processes_writing_one_file_lose_no_row(tmp_path, name, mode):
    path = tmp_path / name
    workers, count = 4, 12
    run_workers(WORKER, path, mode, workers, count)
    ids = stored_ids(path)
    assert sorted(ids) == list(range(workers * count * ROWS))


@pytest.mark.parametrize("shared", [False, True], ids=["own handles", "one handle"])
@pytest.mark.parametrize("name", NAMES)
def test_threads_appending_lose_no_row(tmp_path, name, shared):
    path = tmp_path / name
    threads, count = 8, 6
    one = IOBase(str(path))
    stored, failures = [], []

    def work(worker):
        for i in range(count):
            first = (worker * count + i) * ROWS
            rows = pa.table({"id": pa.array(range(first, first + ROWS), pa.int64()), "w": [worker] * ROWS})
            try:
                (one if shared else IOBase(str(path))).append_arrow_table(rows)
            except Exception as error:  # noqa: BLE001 - checked below
                failures.append(error)
            else:
                stored.extend(range(first, first + ROWS))

    running = [threading.Thread(target=work, args=(w,)) for w in range(threads)]
    for thread in running:
        thread.start()
    for thread in running:
        thread.join(timeout=240)
    # Own handles take turns; one handle shared may refuse a thread loudly
    # while another uses it, and then that thread's rows are not stored.
    if shared:
        assert all("Already borrowed" in str(error) for error in failures)
    else:
        assert not failures
    assert sorted(stored_ids(path)) == sorted(stored)


def test_a_kept_handle_reads_what_another_writer_published(tmp_path):
    path = tmp_path / "t.parquet"
    kept = IOBase(str(path))
    kept.append_arrow_table(pa.table({"id": pa.array([0], pa.int64())}))
    assert kept.read_arrow_reader().read_all().num_rows == 1
    IOBase(str(path)).append_arrow_table(pa.table({"id": pa.array([1], pa.int64())}))
    kept.append_arrow_table(pa.table({"id": pa.array([2], pa.int64())}))
    assert sorted(stored_ids(path)) == [0, 1, 2]


def test_a_write_started_from_the_stream_of_another(tmp_path):
    target, other = tmp_path / "t.parquet", tmp_path / "other.parquet"
    IOBase(str(target)).overwrite_arrow_table(pa.table({"id": pa.array([0], pa.int64())}))
    schema = pa.schema([("id", pa.int64())])

    def feeding(path):
        def batches():
            IOBase(str(path)).append_arrow_table(pa.table({"id": pa.array([7], pa.int64())}))
            yield pa.record_batch([pa.array([1], pa.int64())], schema=schema)
        return pa.RecordBatchReader.from_batches(schema, batches())

    # Another file of the folder is written in a turn of its own.
    IOBase(str(target)).overwrite_arrow_reader(feeding(other))
    assert stored_ids(target) == [1] and stored_ids(other) == [7]
    # A write of the same file begun inside the first is refused, the file as
    # it was. The failure reaches the overwrite through the stream it reads.
    with pytest.raises((OSError, ValueError), match="a write of the same file is in progress on this thread"):
        IOBase(str(target)).overwrite_arrow_reader(feeding(target))
    assert stored_ids(target) == [1]


TREE_WORKER = textwrap.dedent(
    """
    import sys
    import pyarrow as pa
    from kestrum._native import IOBase, RecordOptions

    root, worker, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    options = RecordOptions("application/vnd.apache.parquet")
    options.field = pa.schema([pa.field("id", pa.int64()),
                               pa.field("part", pa.string(), metadata={{"FIELD:partition": "true"}})])
    for i in range(count):
        first = (worker * count + i) * {rows}
        ids = list(range(first, first + {rows}))
        rows = pa.table({{"id": pa.array(ids, pa.int64()), "part": [f"p{{n % 3}}" for n in ids]}})
        IOBase(root + "/").append_arrow_table(rows, options=options)
    print(count)
    """
).format(rows=ROWS)


def test_processes_appending_to_one_partitioned_tree_lose_no_row(tmp_path):
    root = tmp_path / "tree"
    workers, count = 4, 8
    procs = [
        subprocess.Popen([sys.executable, "-c", TREE_WORKER, str(root), str(w), str(count)],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        for w in range(workers)
    ]
    for proc in procs:
        out, err = proc.communicate(timeout=240)
        assert proc.returncode == 0, err
        assert int(out) == count
    back = IOBase(str(root) + "/").read_arrow_reader(options="application/vnd.apache.parquet").read_all()
    assert sorted(back.column("id").to_pylist()) == list(range(workers * count * ROWS))
    assert sorted(p.name for p in root.iterdir()) == ["part=p0", "part=p1", "part=p2"]


TEXT_WORKER = textwrap.dedent(
    """
    import sys
    import pyarrow as pa
    from kestrum._native import IOBase

    path, how, worker, count = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    kept, opened = how.split(":")
    opener = IOBase.from_uri if opened == "uri" else IOBase
    handle = opener(path)
    for i in range(count):
        lines = pa.table({"body": [f"w{worker}-{i}-{j}" for j in range(5)]})
        (handle if kept == "kept" else opener(path)).append_arrow_table(lines)
    print(count)
    """
)


@pytest.mark.parametrize("kept", ["kept", "own"], ids=["one handle per process", "a handle per append"])
@pytest.mark.parametrize("name, opened", [("t.txt", "path"), ("t.txt.gz", "path"), ("t.txt", "uri")],
                         ids=["t.txt", "t.txt.gz", "t.txt from a uri"])
def test_processes_appending_lines_to_one_text_file_lose_none(tmp_path, name, opened, kept):
    # A local name given to from_uri is held through the local filesystem of
    # the foreign-filesystem handles; its appends take the file's turn too.
    path = tmp_path / name
    workers, count = 4, 25 if opened == "path" else 150
    run_workers(TEXT_WORKER, path, f"{kept}:{opened}", workers, count)
    lines = [line.body for line in IOBase(str(path)).read_text_lines()]
    expected = [f"w{w}-{i}-{j}" for w in range(workers) for i in range(count) for j in range(5)]
    assert sorted(lines) == sorted(expected)
    # Each append's lines stay together, in their order.
    for w in range(workers):
        mine = [line for line in lines if line.startswith(f"w{w}-")]
        assert mine == [f"w{w}-{i}-{j}" for i in range(count) for j in range(5)]


BYTES_WORKER = textwrap.dedent(
    """
    import sys
    from kestrum._native import IOBase

    path, door, worker, count = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    for i in range(count):
        line = f"w{worker}-{i}\\n".encode()
        handle = IOBase.from_uri(path) if door.startswith("uri:") else IOBase(path)
        if door == "append_bytes":
            handle.append_bytes(line)
        elif door.endswith("open_append_stream"):
            with handle.open_append_stream() as stream:
                stream.write(line)
        elif door == "scope":
            with handle:
                handle.append_bytes(line)
        else:
            import pyarrow as pa
            handle.append_arrow_table(pa.table({"body": [line.decode().strip()]}))
    print(count)
    """
)


@pytest.mark.parametrize("doors", [("append_bytes",) * 2, ("open_append_stream",) * 2,
                                   ("append_bytes", "append_arrow_table"),
                                   ("open_append_stream", "append_arrow_table"),
                                   ("uri:open_append_stream", "append_bytes"),
                                   ("uri:open_append_stream", "append_arrow_table"),
                                   ("scope", "append_bytes"), ("scope", "append_arrow_table")],
                         ids=lambda doors: "+".join(sorted(set(doors))))
@pytest.mark.parametrize("name", ["t.txt", "t.txt.gz"])
def test_processes_appending_bytes_to_one_text_file_lose_none(tmp_path, name, doors):
    # Byte appends and append streams take their turn among the file's
    # writers, the record appends of its lines among them: an append stream
    # of a handle from a URI too, and appends inside a block, which take
    # their turn when the block's end publishes them.
    path = tmp_path / name
    IOBase(str(path)).append_bytes(b"head\n")
    count = 120
    run_each(BYTES_WORKER, [[str(path), door, str(w), str(count)] for w, door in enumerate(doors)], count)
    lines = [line.body for line in IOBase(str(path)).read_text_lines()]
    assert lines[0] == "head"
    assert sorted(lines[1:]) == sorted(f"w{w}-{i}" for w in range(2) for i in range(count))


@pytest.mark.parametrize("name", ["t.txt", "t.txt.gz", "t.txt.zst"])
def test_byte_appends_of_one_process_keep_each_other(tmp_path, name):
    path = tmp_path / name
    IOBase(str(path)).append_bytes(b"head\n")
    # Two append streams open at once: each lands where the file ends when
    # its bytes are appended, as two streams of pyarrow's own filesystem do.
    first, second = IOBase(str(path)).open_append_stream(), IOBase(str(path)).open_append_stream()
    first.write(b"a1\n")
    second.write(b"b1\n")
    first.close()
    second.close()
    # A kept handle appends to the content as it stands, not as it read it.
    one, other = IOBase(str(path)), IOBase(str(path))
    one.append_bytes(b"x1\n")
    other.append_bytes(b"x2\n")
    one.append_bytes(b"x3\n")
    assert IOBase(str(path)).read_bytes() == b"head\na1\nb1\nx1\nx2\nx3\n"


@pytest.mark.parametrize("name, code, decode", [("t.txt", bytes, bytes), ("t.txt.gz", gzip.compress, gzip.decompress)])
def test_a_blocks_appends_are_published_in_the_writers_turn(tmp_path, name, code, decode):
    # Another writer takes the turn of the file's writers, reads the file, and
    # a moment later writes it extended: the end of a block that appended
    # waits for that turn, and its bytes land after the other writer's
    # instead of being written over.
    path = tmp_path / name
    path.write_bytes(code(b"head\n"))
    handle = IOBase(str(path))
    handle.__enter__()
    handle.append_bytes(b"mine\n")
    turn = take_writers_turn(path)
    try:
        ending = threading.Thread(target=handle.__exit__, args=(None, None, None))
        ending.start()
        read = decode(path.read_bytes())
        time.sleep(0.3)
        path.write_bytes(code(read + b"theirs\n"))
    finally:
        os.close(turn)
    ending.join(timeout=60)
    assert decode(path.read_bytes()) == b"head\ntheirs\nmine\n"


RACING_WORKER = textwrap.dedent(
    """
    import os
    import sys
    import pyarrow as pa
    from kestrum._native import IOBase

    path, door, worker, count = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    opener = IOBase.from_uri if sys.argv[5] == "uri" else IOBase
    handle, done = opener(path), path + ".done"
    line = lambda n: f"w{worker}-{n}\\n".encode()
    print("ready", flush=True)
    sys.stdin.readline()
    if door == "append_arrow_table":
        try:
            for i in range(count):
                handle.append_arrow_table(pa.table({"body": [f"w{worker}-{i}"]}))
        finally:
            open(done, "w").close()
        stored = count
    else:
        # Lines as fast as one handle takes them, until the record appends
        # are over: every record append meets byte appends in flight.
        stored = 0
        if door == "append_bytes":
            while not os.path.exists(done):
                handle.append_bytes(line(stored))
                stored += 1
        elif door == "scope":
            while not os.path.exists(done):
                with handle:
                    handle.append_bytes(line(stored))
                stored += 1
        else:
            with handle.open_append_stream() as stream:
                while not os.path.exists(done):
                    stream.write(line(stored))
                    stored += 1
    print(stored)
    """
)


@pytest.mark.parametrize("door, opened, name", [
    ("append_bytes", "path", "t.txt"), ("open_append_stream", "path", "t.txt"), ("append_bytes", "uri", "t.txt"),
    ("open_append_stream", "uri", "t.txt"), ("open_append_stream", "uri:path", "t.txt"),
    ("open_append_stream", "uri", "t.txt.gz"), ("scope", "path", "t.txt")])
def test_record_appends_of_lines_amid_fast_byte_appends_write_over_none(tmp_path, door, opened, name):
    # A record append of lines reads where the file ends, then writes there:
    # byte appends of another process take the same turn, so none of their
    # bytes is written over, and the record append is never refused. The
    # byte appends' handle may come from a URI while the record appends' does
    # not ("uri:path"); appends inside a block take the turn when it ends.
    path = tmp_path / name
    IOBase(str(path)).append_bytes(b"head\n")
    count = 200
    openers = opened.split(":") * (2 if ":" not in opened else 1)
    procs = [
        subprocess.Popen([sys.executable, "-c", RACING_WORKER, str(path), how, str(w), str(count), openers[w]],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        for w, how in enumerate([door, "append_arrow_table"])
    ]
    for proc in procs:
        assert proc.stdout.readline() == "ready\n"
    for proc in procs:
        proc.stdin.write("\n")
        proc.stdin.flush()
    stored = []
    for proc in procs:
        out, err = proc.communicate(timeout=240)
        assert proc.returncode == 0, err
        stored.append(int(out))
    assert stored[1] == count
    lines = [line.body for line in IOBase(str(path)).read_text_lines()]
    assert lines[0] == "head"
    assert sorted(lines[1:]) == sorted([f"w0-{i}" for i in range(stored[0])] + [f"w1-{i}" for i in range(count)])


SPELLING_WORKER = textwrap.dedent(
    """
    import sys
    import pyarrow as pa
    from kestrum._native import IOBase

    name, mode, worker, count = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    for i in range(count):
        first = (worker * count + i) * {rows}
        ids = range(first, first + {rows})
        if name.endswith(".txt"):
            rows = pa.table({{"body": [str(n) for n in ids]}})
        else:
            rows = pa.table({{"id": pa.array(ids, pa.int64())}})
        handle = IOBase(name)
        if mode == "append":
            handle.append_arrow_table(rows)
        else:
            handle.merge_arrow_table(rows, merge_by="id")
    print(count)
    """
).format(rows=ROWS)


@pytest.mark.parametrize("name, mode", [(name, mode) for name in ["t.parquet", "t.arrows", "t.arrow", "t.avro"]
                                        for mode in ["append", "merge"]] + [("t.txt", "append")])
def test_processes_writing_one_file_through_its_spellings_lose_no_row(tmp_path, name, mode):
    # One file named four ways (its path, a link to it from another folder, a
    # path relative to the workers' folder, a file URI): one turn of writers.
    real = tmp_path / "real" / name
    real.parent.mkdir()
    (tmp_path / "other").mkdir()
    link = tmp_path / "other" / ("link" + real.suffix)
    link.symlink_to(real)
    spellings = [str(real), str(link), os.path.join("real", name), real.as_uri()]
    count = 12
    run_each(SPELLING_WORKER, [[spelling, mode, str(w), str(count)] for w, spelling in enumerate(spellings)], count,
             cwd=tmp_path)
    if name.endswith(".txt"):
        stored = [int(line.body) for line in IOBase(str(real)).read_text_lines()]
    else:
        stored = stored_ids(real)
    assert sorted(stored) == list(range(len(spellings) * count * ROWS))
    # The turns left nothing beside the file, and the link is still a link.
    assert os.listdir(real.parent) == [name] and link.is_symlink()


def slow_writer_cases():
    cases = []
    for name in ["t.parquet", "t.arrows", "t.arrow", "t.avro", "t.txt"]:
        for mode in ["append", "merge", "overwrite"]:
            if not (name.endswith(".txt") and mode == "merge"):
                cases.append((name, mode))
    return cases


@pytest.mark.parametrize("name, mode", slow_writer_cases())
def test_a_write_beside_a_writer_pulling_a_slow_stream_does_not_wait_for_it(tmp_path, name, mode):
    # One thread writes `a` from a stream that waits until the other thread
    # has overwritten `b`, another file of the same folder: the writer of `b`
    # takes the turn of `b` alone, and the stream's writer takes the turn of
    # `a` only once its stream ended.
    suffix = os.path.splitext(name)[1]
    a, b = tmp_path / ("a" + suffix), tmp_path / ("b" + suffix)
    text = suffix == ".txt"
    schema = pa.schema([("body", pa.string())]) if text else pa.schema([("id", pa.int64())])

    def batch(n):
        return pa.record_batch([pa.array([str(n)] if text else [n], schema.field(0).type)], schema=schema)

    IOBase(str(a)).overwrite_arrow_table(pa.Table.from_batches([batch(0)]))
    other_written, failures = threading.Event(), []

    def slow():
        yield batch(1)
        other_written.wait(60)
        yield batch(2)

    def write_a():
        handle, reader = IOBase(str(a)), pa.RecordBatchReader.from_batches(schema, slow())
        try:
            if mode == "merge":
                handle.merge_arrow_reader(reader, merge_by="id")
            else:
                getattr(handle, f"{mode}_arrow_reader")(reader)
        except Exception as error:  # noqa: BLE001 - checked below
            failures.append(error)

    writer = threading.Thread(target=write_a, daemon=True)
    writer.start()
    overwrite = threading.Thread(target=lambda: IOBase(str(b)).overwrite_arrow_table(
        pa.Table.from_batches([batch(9)])), daemon=True)
    overwrite.start()
    overwrite.join(timeout=30)
    finished = not overwrite.is_alive()
    other_written.set()
    writer.join(timeout=60)
    assert finished, "the write of another file waited for the stream's writer"
    assert not failures and not writer.is_alive()
    column = "body" if text else "id"
    read_a = IOBase(str(a)).read_arrow_reader().read_all().column(column).to_pylist()
    read_b = IOBase(str(b)).read_arrow_reader().read_all().column(column).to_pylist()
    expected = [1, 2] if mode == "overwrite" else [0, 1, 2]
    assert read_a == ([str(n) for n in expected] if text else expected)
    assert read_b == (["9"] if text else [9])


WAITING_WORKER = textwrap.dedent(
    """
    import sys
    import pyarrow as pa
    from kestrum._native import IOBase

    path, door = sys.argv[1], sys.argv[2]
    handle = IOBase(path)
    print("ready", flush=True)
    try:
        if door == "append_bytes":
            handle.append_bytes(b"late\\n")
        else:
            handle.append_arrow_table(pa.table({"id": pa.array([1], pa.int64())}))
    except KeyboardInterrupt:
        print("interrupted", flush=True)
        sys.exit(3)
    print("written", flush=True)
    """
)


@pytest.mark.parametrize("name, door", [("t.parquet", "append_arrow_table"), ("t.txt", "append_bytes")])
def test_ctrl_c_stops_a_writer_waiting_for_its_turn(tmp_path, name, door):
    # Another writer holds the file's turn for as long as the test runs: the
    # waiting writer raises KeyboardInterrupt on Ctrl-C, without writing.
    path = tmp_path / name
    if door == "append_bytes":
        path.write_bytes(b"head\n")
    else:
        IOBase(str(path)).overwrite_arrow_table(pa.table({"id": pa.array([0], pa.int64())}))
    before = path.read_bytes()
    turn = take_writers_turn(path)
    try:
        proc = subprocess.Popen([sys.executable, "-c", WAITING_WORKER, str(path), door], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        try:
            assert proc.stdout.readline() == "ready\n"
            time.sleep(0.5)
            proc.send_signal(signal.SIGINT)
            out, err = proc.communicate(timeout=60)
        finally:
            proc.kill()
        assert (proc.returncode, out) == (3, "interrupted\n"), err
        assert path.read_bytes() == before
    finally:
        os.close(turn)


def test_an_overwrite_of_a_file_written_in_place_waits_for_its_turn(tmp_path):
    # A file of two links is written where it stands, with nothing to publish
    # at the end: the overwrite takes the file's turn before it writes, so it
    # never changes the file between another writer's read and rewrite.
    path = tmp_path / "t.parquet"
    IOBase(str(path)).overwrite_arrow_table(pa.table({"id": pa.array([0], pa.int64())}))
    os.link(path, tmp_path / "also.parquet")
    before = path.read_bytes()
    rows = pa.table({"id": pa.array([1, 2], pa.int64())})
    turn = take_writers_turn(path)
    try:
        writer = threading.Thread(target=lambda: IOBase(str(path)).overwrite_arrow_table(rows), daemon=True)
        writer.start()
        time.sleep(0.5)
        unchanged = path.read_bytes() == before
    finally:
        os.close(turn)
    writer.join(timeout=60)
    assert unchanged and not writer.is_alive()
    assert stored_ids(path) == [1, 2] and stored_ids(tmp_path / "also.parquet") == [1, 2]
