"""Object-store handles on a folder's tree: listings page by page and the
recursive walk, clearing and removing folders, paths that learn what their
location holds, glob, partition filters, copies, digests and compression.
Request counts are read from a recording stand-in; the same tables run
against moto's S3 server where no count is asserted."""
import gzip
import re
import zlib
from urllib.parse import unquote

import pytest
import xxhash

from handle_script import Failed, names, run_steps, run_steps_with
from s3_standin import etag, standin
from store_servers import TOOL, moto_server
from test_object_store_gcs_azure import azure, gcs  # noqa: F401 (the emulator fixtures)
from kestrum._native import S3File, S3Folder, S3Path

pytestmark = pytest.mark.skipif(not TOOL.exists(), reason="the native store tool is not built")

CREDENTIALS = [("access_key_id", "testing"), ("secret_access_key", "testing"), ("region", "us-east-1")]


class Backend:
    """A bucket "bkt" on a store: its options, a way to fill it and to read it."""

    def __init__(self, options, put, get, keys, store=None):
        self.options, self.put, self.get, self.keys, self.store = options, put, get, keys, store

    def run(self, steps, extra=()):
        return run_steps(self.options + list(extra), steps)


@pytest.fixture
def store():
    with standin() as s:
        s.buckets["bkt"] = {}
        yield s


def standin_backend(store):
    return Backend([("endpoint", store.url)] + CREDENTIALS, lambda k, d, t="application/octet-stream":
                   store.put("bkt", k, d, t), lambda k: store.buckets["bkt"].get(k, (None,))[0],
                   lambda: store.keys("bkt"), store)


@pytest.fixture(scope="module")
def moto():
    pytest.importorskip("moto")
    with moto_server() as url:
        yield url


@pytest.fixture(params=["standin", "moto"])
def backend(request, store):
    if request.param == "standin":
        return standin_backend(store)
    boto3 = pytest.importorskip("boto3")
    url = request.getfixturevalue("moto")
    client = boto3.client("s3", endpoint_url=url, aws_access_key_id="testing", aws_secret_access_key="testing",
                          region_name="us-east-1")
    client.create_bucket(Bucket="bkt")
    for page in client.get_paginator("list_objects_v2").paginate(Bucket="bkt"):
        for o in page.get("Contents", []):
            client.delete_object(Bucket="bkt", Key=o["Key"])

    def get(key):
        try:
            return client.get_object(Bucket="bkt", Key=key)["Body"].read()
        except client.exceptions.NoSuchKey:
            return None

    def keys():
        return sorted(o["Key"] for p in client.get_paginator("list_objects_v2").paginate(Bucket="bkt")
                      for o in p.get("Contents", []))

    return Backend([("endpoint", url)] + CREDENTIALS,
                   lambda k, d, t="application/octet-stream": client.put_object(Bucket="bkt", Key=k, Body=d,
                                                                                ContentType=t),
                   get, keys)


def same(got, expected):
    """A step's answer against the expected one; an error's message ends with
    the expected text (an Io error's display starts with its variant's words)."""
    if isinstance(expected, Failed):
        return isinstance(got, Failed) and got.kind == expected.kind and got.message.endswith(expected.message)
    return got == expected


def fill(backend, keys):
    for key in keys:
        backend.put(key, key.encode())


# ---- listings -------------------------------------------------------------

MARKED = ["data/", "data/.git/config", "data/.hidden", "data/a.csv", "data/p/q/", "data/sub/x"]
NESTED = ["a/b/c.txt", "a/b/d.txt", "a/e/f.txt"]


@pytest.mark.parametrize("keys, folder, recursive, private, expected", [
    # one level: a page's files before its folders; the marker is no child
    (MARKED, "data/", 0, 0, ["a.csv", "p/", "sub/"]),
    (MARKED, "data/", 0, 1, [".hidden", "a.csv", ".git/", "p/", "sub/"]),
    # recursive: each folder once, just before its contents; a private key
    # is skipped whole, with its folders; a marker yields only folders
    (MARKED, "data/", 1, 0, ["a.csv", "p/", "p/q/", "sub/", "sub/x"]),
    (MARKED, "data/", 1, 1, [".git/", ".git/config", ".hidden", "a.csv", "p/", "p/q/", "sub/", "sub/x"]),
    (NESTED, "", 1, 0, ["a/", "a/b/", "a/b/c.txt", "a/b/d.txt", "a/e/", "a/e/f.txt"]),
    (NESTED, "a/", 0, 0, ["b/", "e/"]),
    ([], "", 1, 0, []),
    (["data/"], "data/", 1, 0, []),
])
def test_folder_listings(backend, keys, folder, recursive, private, expected):
    fill(backend, keys)
    base = f"s3://bkt/{folder}"
    opened, listed = backend.run([("open", "handle", base), (0, "ls", recursive, private)])
    assert opened["is"].startswith("S3Folder")
    got = names(listed, base)
    assert [name for _, name in got] == expected
    assert all(kind == ("S3Folder" if name.endswith("/") else "S3File") for kind, name in got)


@pytest.mark.parametrize("setting, asked", [(2, "2"), (0, "1"), (10000, "5000"), (None, "1000")])
def test_listings_go_page_by_page_with_the_clamped_page_size(store, setting, asked):
    backend = standin_backend(store)
    fill(backend, [f"k/{i}" for i in range(5)])
    extra = [] if setting is None else [("list_page_size", setting)]
    listed = backend.run([("open", "handle", "s3://bkt/k/"), (0, "ls", 1, 0)], extra)[1]
    assert len(listed) == 5
    lists = store.requests("list")
    assert {r[2]["max-keys"] for r in lists} == {asked}
    pages = -(-5 // int(asked))
    assert len(lists) == pages  # the last page carries no token: no request after it
    assert "continuation-token" not in lists[0][2]
    assert all("continuation-token" in r[2] for r in lists[1:])


def test_a_failed_page_ends_the_listing_after_the_children_before_it(store):
    backend = standin_backend(store)
    fill(backend, [f"k/{i}" for i in range(5)])
    store.refuse["list"] = {2}
    for recursive in (0, 1):
        store.clear_log()
        listed = backend.run([("open", "handle", "s3://bkt/k/"), (0, "ls", recursive, 0)],
                             [("list_page_size", 2)])[1]
        assert [n for _, n in names(listed[:2], "s3://bkt/k/")] == ["0", "1"]
        assert len(listed) == 3 and listed[2].startswith("error ")
        assert len(store.requests("list")) == 2


def test_listed_objects_know_their_size(store):
    backend = standin_backend(store)
    backend.put("s/one", b"x" * 10)
    backend.put("s/deep/two", b"y" * 20)
    sizes = backend.run([("open", "handle", "s3://bkt/s/"), (0, "sizes", 1)])[1]
    assert sizes == [20, 10]
    assert store.requests("head") == [] and store.requests("get") == []


# ---- clearing and removing folders -------------------------------------

def test_clearing_alternates_pages_and_batched_deletes(store):
    backend = standin_backend(store)
    for i in range(2500):
        store.put("bkt", f"big/{i:05}", b"")
    store.put("bkt", "big/", b"")
    store.put("bkt", "big/.private", b"")
    store.put("bkt", "other", b"kept")
    assert backend.run([("open", "handle", "s3://bkt/big/"), (0, "clear")])[1] is None
    assert store.keys("bkt") == ["other"]
    kinds = [r[4] for r in store.log]
    assert kinds == ["list", "batch", "list", "batch", "list", "batch"]
    assert [len(r[2]["keys"]) for r in store.requests("batch")] == [1000, 1000, 502]


DIR_NOT_EMPTY = ("expected an empty container to remove, got s3://bkt/d/, which still has children; "
                 "pass recursive to delete them too")


@pytest.mark.parametrize("keys, location, steps, answers, left, requests", [
    # a prefix holding only its marker is not empty
    (["d/"], "s3://bkt/d/", [("remove", 0)], [Failed("Io/DirectoryNotEmpty", DIR_NOT_EMPTY)], ["d/"], ["list"]),
    (["d/", "d/x", "e"], "s3://bkt/d/", [("remove", 1)], [None], ["e"], ["list", "batch"]),
    # an empty or never-used prefix: one probe, nothing deleted
    (["e"], "s3://bkt/d/", [("remove", 0)], [None], ["e"], ["list"]),
    # truncation to 0 of a prefix makes no request; anything else is refused
    ([], "s3://bkt/d/", [("truncate", 0), ("truncate", 1), ("pwrite", 0, b"")],
     [None, Failed("Io/IsADirectory", "expected a truncation to 0 for the directory s3://bkt/d/, got 1"),
      Failed("Io/IsADirectory", "expected a file to write 0 bytes into, got the directory s3://bkt/d/")], [], []),
    # the root: every key goes, then the bucket
    (["x", "y/z"], "s3://bkt/", [("remove", 1)], [None], None, ["list", "batch", "drop"]),
    ([], "s3://bkt/", [("truncate", 0)], [None], [], ["create"]),
])
def test_folder_removal_and_byte_refusals(store, keys, location, steps, answers, left, requests):
    backend = standin_backend(store)
    fill(backend, keys)
    got = backend.run([("open", "handle", location)] + [(0,) + step for step in steps])[1:]
    assert [same(a, b) for a, b in zip(got, answers)] == [True] * len(answers)
    if left is None:
        assert "bkt" not in store.buckets
    else:
        assert store.keys("bkt") == left
    assert [r[4] for r in store.log] == requests


@pytest.mark.parametrize("option, step, message, requests", [
    ("allow_bucket_deletion", ("remove", 1), "this client is not allowed to delete the bucket bkt", ["list", "batch"]),
    ("allow_bucket_creation", ("truncate", 0), "this client is not allowed to create the bucket bkt", []),
])
def test_bucket_permissions_are_asked_before_the_bucket_request(store, option, step, message, requests):
    backend = standin_backend(store)
    fill(backend, ["x"])
    got = backend.run([("open", "handle", "s3://bkt/"), (0,) + step], [(option, "false")])[1]
    assert same(got, Failed("Io/PermissionDenied", message))
    assert [r[4] for r in store.log] == requests


@pytest.mark.parametrize("make", [lambda f: f.mkdir(), lambda f: f.truncate(0)])
def test_a_refused_bucket_creation_is_a_permission_error_in_python(store, make):
    folder = S3Folder("s3://fresh/", options={"endpoint": store.url, "allow_bucket_creation": "false",
                                              **dict(CREDENTIALS)})
    with pytest.raises(PermissionError, match="this client is not allowed to create the bucket fresh$"):
        make(folder)
    assert store.log == []


@pytest.mark.parametrize("location", ["s3://bkt/", "s3://bkt/some/prefix/"])
def test_a_refused_question_about_a_bucket_or_prefix_is_raised_not_read_as_absent(store, location):
    store.put("bkt", "some/prefix/k", b"k")
    store.refuse["list"] = {1}
    folder = S3Folder(location, options={"endpoint": store.url, **dict(CREDENTIALS)})
    with pytest.raises(ValueError, match="failed with 403 AccessDenied"):
        folder.exists()
    assert folder.exists() and [r[4] for r in store.log] == ["list", "list"]


def test_a_google_bucket_without_a_project_is_refused_before_any_request():
    # The endpoint is the discard port: a request sent would fail otherwise.
    folder = S3Folder("gs://bkt/", options={"endpoint": "http://127.0.0.1:9", "anonymous": "true"})
    message = ("expected a Google project to own the bucket: name one with GoogleOptions::with_project or the "
               "project_id property")
    with pytest.raises(OSError, match=re.escape(message) + "$"):
        folder.truncate(0)


# A path joined onto a folder resolves its dot segments as a URI path does,
# never above the bucket; other segments, empty ones included, stay as given.
# Joining asks the store nothing (the endpoint is the discard port).
@pytest.mark.parametrize("name, joined, cls", [
    ("../", "s3://bkt/data/", S3Folder),
    ("..", "s3://bkt/data/", S3Folder),
    ("./", "s3://bkt/data/sub/", S3Folder),
    ("./x.bin", "s3://bkt/data/sub/x.bin", S3Path),
    ("a/../b.bin", "s3://bkt/data/sub/b.bin", S3Path),
    ("../../../x.bin", "s3://bkt/x.bin", S3Path),
    ("a//b.bin", "s3://bkt/data/sub/a//b.bin", S3Path),
])
def test_a_joined_path_resolves_its_dot_segments(name, joined, cls):
    folder = S3Folder("s3://bkt/data/sub/", options=dict([("endpoint", "http://127.0.0.1:9")] + CREDENTIALS))
    child = folder.joinpath(name)
    assert type(child) is cls and str(child.uri) == joined


# ---- paths ----------------------------------------------------------------

@pytest.mark.parametrize("keys, key, kind, listings", [
    (["a", "a/b"], "a", "file", 1),
    (["a.txt", "a/b"], "a", "directory", 2),
    (["a.txt"], "a", "unknown", 2),
    ([], "a", "unknown", 1),
    (["a/b"], "a", "directory", 1),
    (["x"], "data/", "directory", 0),
    (["x"], "", "directory", 0),
    (["logs/2024-01/x"], "logs/2024-*/", "directory", 0),
])
def test_paths_learn_their_kind_with_few_listings(store, keys, key, kind, listings):
    backend = standin_backend(store)
    fill(backend, keys)
    got = backend.run([("open", "path", f"s3://bkt/{key}"), (0, "kind"), (0, "kind")])
    assert got[1] == got[2] == kind
    assert len(store.requests("list")) == listings  # learnt once, then kept
    assert all(r[2]["max-keys"] == "1" for r in store.requests("list"))


def test_a_path_to_nothing_reads_nothing_until_it_forgets(store):
    backend = standin_backend(store)
    empty = xxhash.xxh3_64(b"").hexdigest()
    got = backend.run([
        ("open", "path", "s3://bkt/none"),
        (0, "size"), (0, "read"), (0, "range", 0, 10), (0, "ls", 1, 0), (0, "kind"), (0, "clear"),
        (0, "stream", 0, 7), (0, "digest", "xxh3-64"),
        ("open", "path", "s3://bkt/none"), (1, "write", b"late"),
        (0, "read"),            # still what it learnt: nothing
        (0, "close"), (0, "read"),  # forgotten, learnt again
        ("open", "path", "s3://bkt/new"), (2, "append", b"made"), (2, "kind"),
    ])
    assert got[1:9] == [0, "", "", [], "unknown", None, "", f"xxh3-64:{empty}"]
    assert got[11] == "" and got[13] == b"late".hex()
    assert got[15:] == [0, "file"]
    assert store.keys("bkt") == ["new", "none"]


FILE_MEDIA = [
    ("t.parquet", "application/vnd.apache.parquet", True, False),
    ("x.bin", "application/octet-stream", False, True),
    ("raw", "inode/file", False, True),
]


# A path and the file it resolves to derive one media type from the key.
@pytest.mark.parametrize("kind, key, media, tabular, atomic", [
    *[("path", *row) for row in FILE_MEDIA], *[("handle", *row) for row in FILE_MEDIA],
    ("path", "x/", "inode/directory", False, False),
    ("path", "logs/*.csv", "inode/directory", False, False),
])
def test_media_types_need_no_request(store, kind, key, media, tabular, atomic):
    backend = standin_backend(store)
    got = backend.run([("open", kind, f"s3://bkt/{key}"), (0, "media"), (0, "tabular"), (0, "atomic")])
    assert got[1:] == [media, tabular, atomic]
    if media != "inode/directory":
        assert store.log == []  # only a container's tabular question walks its tree


@pytest.mark.parametrize("keys, tabular", [
    (["dir/sub/part.csv"], True), (["dir/x/y/z.parquet", "dir/notes.txt"], True), (["dir/notes.txt"], False),
])
def test_a_container_path_is_tabular_when_a_table_file_lies_below(store, keys, tabular):
    backend = standin_backend(store)
    fill(backend, keys)
    got = backend.run([("open", "path", "s3://bkt/dir/"), (0, "tabular"), ("open", "handle", "s3://bkt/dir/"),
                       (1, "tabular")])
    assert got[1] == got[3] == tabular


def test_a_path_keeps_an_explicit_media_type_for_the_object_it_creates(store):
    backend = standin_backend(store)
    got = backend.run([("open", "path", "s3://bkt/x/"), (0, "set_media", "text/csv"), (0, "media"),
                       ("open", "path", "s3://bkt/x"), (1, "set_media", "text/csv"), (1, "media"),
                       (1, "write", b"a,b\n")])
    assert got[2] == "inode/directory" and got[5] == "text/csv"
    assert store.buckets["bkt"]["x"] == (b"a,b\n", "text/csv")


def test_close_publishes_what_is_pending_and_remove_discards_it(store):
    backend = standin_backend(store)
    backend.put("gone", b"old")
    got = backend.run([("open", "path", "s3://bkt/kept"), (0, "pwrite", 0, b"abc"), (0, "close"),
                       ("open", "path", "s3://bkt/gone"), (1, "pwrite", 0, b"xyz"), (1, "remove", 0), (1, "drop")])
    assert got[2] is None and got[5] is None
    assert store.keys("bkt") == ["kept"] and store.buckets["bkt"]["kept"][0] == b"abc"
    assert [r[1] for r in store.requests("put")] == ["bkt/kept"]


def test_positional_writes_stay_pending_until_published(store):
    backend = standin_backend(store)
    backend.put("f.bin", b"stored")
    got = backend.run([("open", "handle", "s3://bkt/f.bin"), (0, "truncate", 0), (0, "pwrite", 0, b"ab"),
                       (0, "pwrite", 2, b"cd"), (0, "read"), (0, "size"), (0, "drop")])
    assert got[4:6] == [b"abcd".hex(), 4]
    # truncation to 0 downloads nothing; the one upload is the handle's end
    assert [r[4] for r in store.log] == ["put"] and store.buckets["bkt"]["f.bin"][0] == b"abcd"
    store.clear_log()
    backend.run([("open", "handle", "s3://bkt/f.bin"), (0, "pwrite", 1, b"Z"), (0, "read"), (0, "flush")])
    # the content is read like a whole read (its size and version, then its bytes)
    assert [r[4] for r in store.log] == ["head", "get", "put"] and store.buckets["bkt"]["f.bin"][0] == b"aZcd"


@pytest.mark.parametrize("kind", ["handle", "path"])
def test_byte_streams_refuse_a_zero_batch(store, kind):
    got = standin_backend(store).run([("open", kind, "s3://bkt/f.bin"), (0, "stream", 0, 0)])[1]
    assert same(got, Failed("Io/InvalidInput", "byte stream batch_size must be greater than zero"))


# ---- glob, partitions, copies ----------------------------------------------

GLOB_KEYS = ["f/a.csv", "f/b.txt", "f/sub/c.csv"]


@pytest.mark.parametrize("pattern, expected", [
    ("*.csv", ["a.csv"]),
    ("**/*.csv", ["a.csv", "sub/c.csv"]),
    ("**", ["a.csv", "b.txt", "sub/", "sub/c.csv"]),
    ("sub/*.csv", ["sub/c.csv"]),
    ("sub", ["sub"]),
    ("missing.csv", []),
    ("[!ab]*.csv", []),
    ("[^ab]*.csv", []),
    ("[a-c].csv", ["a.csv"]),
    ("[.csv", []),
    ("", []),
    ("/", []),
])
def test_glob_on_a_folder(backend, pattern, expected):
    fill(backend, GLOB_KEYS)
    listed = backend.run([("open", "handle", "s3://bkt/f/"), (0, "glob", pattern, 0)])[1]
    assert [n for _, n in names(listed, "s3://bkt/f/")] == expected


# Patterns match keys as they are stored, spaces and brackets included, not
# the escaped form a location spells them in.
@pytest.mark.parametrize("pattern, expected", [
    ("a b*", ["a b.csv"]),
    ("[[]x].csv", ["[x].csv"]),
    ("*x].csv", ["[x].csv"]),
    ("*%*", ["p%q.csv"]),
    ("**/*.csv", ["a b.csv", "d e/f g.csv", "p%q.csv", "[x].csv"]),
])
def test_glob_matches_keys_as_stored(backend, pattern, expected):
    fill(backend, ["f/a b.csv", "f/[x].csv", "f/p%q.csv", "f/d e/f g.csv", "f/plain.txt"])
    listed = backend.run([("open", "handle", "s3://bkt/f/"), (0, "glob", pattern, 0)])[1]
    assert sorted(unquote(n) for _, n in names(listed, "s3://bkt/f/")) == sorted(expected)


def test_glob_with_one_segment_lists_one_level(store):
    backend = standin_backend(store)
    fill(backend, GLOB_KEYS)
    backend.run([("open", "handle", "s3://bkt/f/"), (0, "glob", "*.csv", 0)])
    assert [r[2].get("delimiter") for r in store.requests("list")] == ["/"]


def test_glob_on_an_object(store):
    backend = standin_backend(store)
    fill(backend, GLOB_KEYS)
    got = backend.run([("open", "handle", "s3://bkt/f/a.csv"), (0, "glob", "*", 0), (0, "glob", "x/*", 0)])
    assert got[1] == []
    assert same(got[2], Failed("Io/NotADirectory",
                               "expected a container to resolve x against, got the file s3://bkt/f/a.csv"))


@pytest.mark.parametrize("location, filters, expected", [
    ("s3://bkt/t/", "year=2024", ["year=2024/a.parquet"]),
    ("s3://bkt/t/", "", ["year=2024/a.parquet", "year=2025/b.parquet"]),
    ("s3://bkt/t/year=2024/", "year=2024", ["year=2024/a.parquet"]),
    ("s3://bkt/t/year=2024/a.parquet", "", []),
])
def test_children_where_hands_out_leaves_carrying_the_partitions(backend, location, filters, expected):
    fill(backend, ["t/year=2024/a.parquet", "t/year=2025/b.parquet"])
    listed = backend.run([("open", "handle", location), (0, "where", filters)])[1]
    assert [n for _, n in names(listed, "s3://bkt/t/")] == expected


CONTENT = bytes(i * 7 % 251 for i in range(150_000))


def test_copies_between_handles(backend):
    backend.put("src/rows.csv", CONTENT, "text/csv")
    backend.put("dir/kept", b"kept")
    got = backend.run([
        ("open", "handle", "s3://bkt/src/rows.csv"), ("open", "handle", "s3://bkt/copy.bin"),
        (0, "copy", 1), (1, "media"),
        ("open", "handle", "s3://bkt/dir/"), ("open", "handle", "s3://bkt/empty.bin"),
        (2, "copy", 3), (3, "media"), (3, "read"),
        (0, "copy", 2),
        ("open", "path", "s3://bkt/src/rows.csv"), ("open", "path", "s3://bkt/via-path"), (4, "copy", 5),
    ])
    assert got[2] == 150_000 and got[3] == "text/csv"
    assert backend.get("copy.bin") == CONTENT
    assert got[6] == 0 and got[7] == "inode/directory" and got[8] == ""
    assert same(got[9], Failed("Io/IsADirectory",
                               "expected a file to write 65536 bytes into, got the directory s3://bkt/dir/"))
    assert backend.get("dir/kept") == b"kept"
    assert got[12] == 150_000 and backend.get("via-path") == CONTENT


# ---- digests -----------------------------------------------------------------

BIG = bytes((i * 131 + i // 256) % 256 for i in range(200_000))
ONE_SHOT = {"xxh32": xxhash.xxh32, "xxh64": xxhash.xxh64, "xxh3-64": xxhash.xxh3_64, "xxh3-128": xxhash.xxh3_128}


def digest_of(algorithm, data):
    return f"{algorithm}:{ONE_SHOT[algorithm](data).hexdigest()}"


@pytest.mark.parametrize("algorithm", list(ONE_SHOT))
def test_digests_of_objects_equal_the_one_shot_digest(backend, algorithm):
    backend.put("big.bin", BIG)
    top = 2 ** 64 - 1
    got = backend.run([
        ("open", "handle", "s3://bkt/big.bin"),
        (0, "digest", algorithm), (0, "range_digest", 1000, 70_000, algorithm),
        (0, "range_digest", 300_000, 5, algorithm), (0, "range_digest", 199_990, 100, algorithm),
        (0, "range_digest", 5, 0, algorithm), (0, "range_digest", top, 2, algorithm),
        ("open", "path", "s3://bkt/big.bin"), (1, "digest", algorithm), (1, "range_digest", 1000, 70_000, algorithm),
        ("open", "handle", "s3://bkt/absent.bin"), (2, "digest", algorithm),
        ("open", "path", "s3://bkt/absent.bin"), (3, "digest", algorithm),
    ])
    assert got[1] == got[8] == digest_of(algorithm, BIG)
    assert got[2] == got[9] == digest_of(algorithm, BIG[1000:71_000])
    assert got[3] == got[5] == got[6] == got[11] == got[13] == digest_of(algorithm, b"")
    assert got[4] == digest_of(algorithm, BIG[199_990:])


def test_digests_see_pending_content_and_ask_only_what_they_need(store):
    backend = standin_backend(store)
    backend.put("big.bin", BIG)
    got = backend.run([("open", "handle", "s3://bkt/big.bin"), (0, "range_digest", 7, 0, "xxh64")])
    assert got[1] == digest_of("xxh64", b"") and store.requests("get") == []
    got = backend.run([("open", "handle", "s3://bkt/big.bin"), (0, "range_digest", 10, 20, "xxh64")])
    # a short range pulls at most one stream batch beyond it
    assert [r[3]["range"] for r in store.requests("get")] == ["bytes=10-65545"]
    changed = b"zz" + BIG[2:]
    got = backend.run([("open", "handle", "s3://bkt/big.bin"), (0, "pwrite", 0, b"zz"),
                       (0, "digest", "xxh3-64"), (0, "range_digest", 0, 10, "xxh3-64"), (0, "drop")])
    assert got[2:4] == [digest_of("xxh3-64", changed), digest_of("xxh3-64", changed[:10])]


# A ranged read asks the store for the object's size at most once, and not
# at all when the handle came from a listing that stated it.
@pytest.mark.parametrize("make, asked", [
    (lambda o: S3File("s3://bkt/big.bin", options=o), ["head", "get"]),
    (lambda o: S3Path("s3://bkt/big.bin", options=o), ["list", "get"]),
    (lambda o: next(iter(S3Folder("s3://bkt/", options=o).iterdir())), ["get"]),
], ids=["object", "path", "listed"])
def test_a_ranged_read_asks_the_size_at_most_once(store, make, asked):
    store.put("bkt", "big.bin", BIG)
    handle = make({"endpoint": store.url, **dict(CREDENTIALS)})
    store.clear_log()
    assert handle.read_range_bytes(10, 20) == BIG[10:30]
    assert [r[4] for r in store.log] == asked
    assert [r[3]["range"] for r in store.requests("get")] == ["bytes=10-29"]


@pytest.mark.parametrize("algorithm", list(ONE_SHOT))
def test_containers_have_no_digest(store, algorithm):
    backend = standin_backend(store)
    fill(backend, ["d/x"])
    got = backend.run([("open", "handle", "s3://bkt/d/"), (0, "digest", algorithm),
                       (0, "range_digest", 0, 0, algorithm),
                       ("open", "path", "s3://bkt/d"), (1, "digest", algorithm)])
    for failed in (got[1], got[2], got[4]):
        assert failed.kind == "NotAtomic" and "digest" in failed.message and "directory" in failed.message


def test_a_stream_over_many_windows_reads_one_version(store):
    backend = standin_backend(store)
    data = bytes(range(256)) * (9 * 4096)  # 9 MiB
    backend.put("v.bin", data)
    got = backend.run([("open", "handle", "s3://bkt/v.bin"), (0, "digest", "xxh3-128")])
    assert got[1] == digest_of("xxh3-128", data)
    assert len(store.requests("get")) == 8  # windows of 64 KiB doubling to 8 MiB
    # Every window asks for the version whose size the store stated first.
    if_match = [r[3].get("if-match") for r in store.requests("get")]
    assert set(if_match) == {etag(data)}

    def replace(bucket, key):
        store.after_get = None
        store.put(bucket, key, b"another version")

    store.after_get = replace
    got = backend.run([("open", "handle", "s3://bkt/v.bin"), (0, "digest", "xxh3-128")])
    assert isinstance(got[1], Failed) and "changed while it was read" in got[1].message


# ---- compression --------------------------------------------------------------

TEXT = b"".join(b"%d,row %d\n" % (i, i) for i in range(20_000))


def test_compression_round_trips_through_objects(backend):
    backend.put("t.csv", TEXT, "text/csv")
    got = backend.run([
        ("open", "handle", "s3://bkt/t.csv"), ("open", "handle", "s3://bkt/t.out"), ("open", "handle", "s3://bkt/t.back"),
        (0, "compress", 1, "gzip", 6), (1, "media"), (1, "decompress", 2), (2, "media"),
        ("open", "handle", "s3://bkt/t.z"), (0, "compress", 3, "deflate", 9), (3, "media"),
        ("open", "handle", "s3://bkt/d/"), ("open", "handle", "s3://bkt/from-folder"),
        (4, "compress", 5, "zstd", 3), (5, "media"),
    ])
    assert gzip.decompress(backend.get("t.out")) == TEXT
    assert got[3] == len(backend.get("t.out"))
    assert "text/csv" in got[4] and "application/gzip" in got[4]
    assert got[5] == len(TEXT) and backend.get("t.back") == TEXT and got[6] == "text/csv"
    assert zlib.decompress(backend.get("t.z"), -15) == TEXT
    assert "gzip" not in got[9]  # the encodings are replaced, not appended
    assert got[13].startswith("inode/directory") and "application/zstd" in got[13]


# ---- the same handles on Google Cloud Storage and Azure Blob Storage ----------

@pytest.fixture(params=["gcs", "azure"])
def emulated(request):
    run = request.getfixturevalue(request.param)
    scheme = "gs" if request.param == "gcs" else "az"
    bucket = "handles-tree"
    assert run("mkbucket", bucket).code == 0
    return scheme, bucket, run


def test_folder_operations_on_the_other_stores(emulated):
    scheme, bucket, run = emulated
    base = f"{scheme}://{bucket}/d/"
    got = run_steps_with(run, [
        ("open", "handle", base + "a.csv"), (0, "write", TEXT[:5000]),
        ("open", "handle", base + "sub/b.txt"), (1, "write", b"bee"),
        ("open", "handle", base + ".hidden"), (2, "write", b"h"),
        ("open", "handle", base), (3, "ls", 0, 0), (3, "ls", 1, 0), (3, "glob", "**/*.txt", 0),
        (0, "digest", "xxh64"), (0, "range_digest", 10, 100, "xxh64"),
        ("open", "path", f"{scheme}://{bucket}/d"), (4, "kind"),
        ("open", "handle", base + "copy.csv"), (0, "copy", 5), (5, "read"),
        ("open", "handle", base + "a.csv.gz"), (0, "compress", 6, "gzip", 6),
        (3, "remove", 0), (3, "remove", 1), (3, "ls", 1, 1),
    ])
    assert [n for _, n in names(got[7], base)] == ["a.csv", "sub/"]
    assert [n for _, n in names(got[8], base)] == ["a.csv", "sub/", "sub/b.txt"]
    assert [n for _, n in names(got[9], base)] == ["sub/b.txt"]
    assert got[10] == digest_of("xxh64", TEXT[:5000]) and got[11] == digest_of("xxh64", TEXT[10:110])
    assert got[13] == "directory"
    assert got[15] == 5000 and bytes.fromhex(got[16]) == TEXT[:5000]
    assert isinstance(got[18], int) and got[18] > 0
    assert same(got[19], Failed("Io/DirectoryNotEmpty", "pass recursive to delete them too"))
    assert got[20] is None and got[21] == []
