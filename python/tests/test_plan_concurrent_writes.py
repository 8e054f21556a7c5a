"""Plan writes from several processes into one file take turns: each delete,
insert, upsert and insert overwrite reads what the file stores and publishes
it anew in one turn of the file's writers, so no plan undoes another's
write. What a killed plan write left staged beside its file is removed by a
later write once no writer can own it."""
import fcntl
import os
import subprocess
import sys
import textwrap

import pyarrow as pa
import pytest

from kestrum._native import IOBase, Plan

WORKER = textwrap.dedent(
    """
    import sys
    import pyarrow as pa
    from kestrum._native import Plan

    url, worker, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    for i in range(count):
        Plan(f"delete from {url} where id = {worker + 2 * i}").execute()
        new = 100 + worker * count + i
        Plan(f"insert into {url}").apply_arrow(pa.table({"id": pa.array([new], pa.int64()),
                                                          "x": pa.array([i], pa.int64())}))
        Plan(f"upsert into {url} by (id)").apply_arrow(pa.table({"id": pa.array([1000 + worker], pa.int64()),
                                                                  "x": pa.array([i], pa.int64())}))
    print(count)
    """
)


@pytest.mark.parametrize("suffix", [".parquet", ".arrows", ".avro"])
def test_processes_writing_one_file_through_plans_undo_nothing(tmp_path, suffix):
    path = tmp_path / f"t{suffix}"
    url = f"'{path.as_uri()}'"
    workers, count = 2, 12
    start = pa.table({"id": pa.array(range(workers * count), pa.int64()),
                      "x": pa.array([0] * (workers * count), pa.int64())})
    Plan(f"create {url} (id int64 not null, x int64)").apply_arrow(start)
    procs = [subprocess.Popen([sys.executable, "-c", WORKER, url, str(w), str(count)],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for w in range(workers)]
    outcomes = [p.communicate(timeout=240) for p in procs]
    for proc, (out, err) in zip(procs, outcomes):
        assert proc.returncode == 0, err
        assert int(out) == count
    got = sorted((r["id"], r["x"]) for r in IOBase(str(path)).read_arrow_reader().read_all().to_pylist())
    inserted = [(100 + w * count + i, i) for w in range(workers) for i in range(count)]
    assert got == sorted(inserted + [(1000 + w, count - 1) for w in range(workers)])


TRANSFER = ".kestrum-transfer-" + "0123456789abcdef" * 2


@pytest.mark.parametrize("write", ["insert overwrite {url}", "insert into {url}", "upsert into {url} by (id)"])
def test_a_later_plan_write_removes_what_a_killed_one_left_and_no_live_writer_owns(tmp_path, write):
    path = tmp_path / "t.parquet"
    url = f"'{path.as_uri()}'"
    rows = pa.table({"id": pa.array([1, 2], pa.int64())})
    Plan(f"create {url} (id int64 not null)").apply_arrow(rows)
    abandoned = tmp_path / (".t.parquet" + TRANSFER)
    live = tmp_path / (".t.parquet" + TRANSFER.replace("0123", "4567"))
    fresh = tmp_path / (".t.parquet" + TRANSFER.replace("0123", "89ab"))
    other = tmp_path / (".u.parquet" + TRANSFER)
    for leftover in (abandoned, live, fresh, other):
        leftover.write_bytes(b"PAR1 half written")
    for old in (abandoned, live, other):
        os.utime(old, (0, 0))
    held = os.open(live, os.O_RDONLY)
    fcntl.flock(held, fcntl.LOCK_EX)
    try:
        Plan(write.format(url=url)).apply_arrow(pa.table({"id": pa.array([3], pa.int64())}))
    finally:
        os.close(held)
    # Only the file's own abandoned transfer goes: the held one is a live
    # writer's, the fresh one may be, and another file's is not this write's.
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(["t.parquet", live.name, fresh.name, other.name])
    assert len(IOBase(str(path)).read_arrow_reader().read_all()) in (1, 3)


@pytest.fixture(scope="module")
def moto_url():
    pytest.importorskip("moto")
    from store_servers import moto_server
    with moto_server() as url:
        yield url


S3_WORKER = textwrap.dedent(
    """
    import sys
    from kestrum._native import Plan

    url, worker, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    for i in range(count):
        Plan(f"delete from {url} where id = {worker + 2 * i}").execute()
    print(count)
    """
)


def test_processes_deleting_from_one_object_undo_nothing(moto_url, tmp_path):
    boto3 = pytest.importorskip("boto3")
    env = dict(os.environ, AWS_ACCESS_KEY_ID="testing", AWS_SECRET_ACCESS_KEY="testing", AWS_REGION="us-east-1",
               AWS_DEFAULT_REGION="us-east-1", AWS_ENDPOINT_URL=moto_url)
    boto3.client("s3", endpoint_url=moto_url, region_name="us-east-1", aws_access_key_id="testing",
                 aws_secret_access_key="testing").create_bucket(Bucket="deletes")
    url = "'s3://deletes/t.parquet'"
    workers, count = 2, 8
    create = ("import sys, pyarrow as pa\nfrom kestrum._native import Plan\n"
              f"Plan(\"create {url} (id int64 not null)\").apply_arrow("
              f"pa.table({{'id': pa.array(range({workers * count + 1}), pa.int64())}}))")
    subprocess.run([sys.executable, "-c", create], env=env, check=True, timeout=120)
    procs = [subprocess.Popen([sys.executable, "-c", S3_WORKER, url, str(w), str(count)], env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for w in range(workers)]
    outcomes = [p.communicate(timeout=240) for p in procs]
    for proc, (out, err) in zip(procs, outcomes):
        assert proc.returncode == 0, err
    left = subprocess.run([sys.executable, "-c", "from kestrum._native import Plan\n"
                           f"print(Plan(\"select id from {url}\").execute().read_all()['id'].to_pylist())"],
                          env=env, check=True, timeout=120, capture_output=True, text=True).stdout.strip()
    assert left == str([workers * count])
