"""The object-store handle classes against the hostile S3 stand-in
(s3_standin.py), started here on the loopback interface: answers that do not
carry the bytes asked for, failures that are not absence, a write refused
once, and a body that drips while another Python thread must keep running.
No wrong or short answer may come back as content."""
import gc
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from kestrum._native import IOBase, S3File, S3Path
from s3_standin import etag, standin

CONTENT = bytes(i * 7 % 251 for i in range(1 << 20))

# Nothing in the environment points the clients away from the test servers.
pytestmark = pytest.mark.usefixtures("isolated_store_environment")


@pytest.fixture
def store():
    with standin() as s:
        s.buckets["bkt"] = {}
        yield s


def options(store, **more):
    return {"endpoint": store.url, "access_key_id": "testing", "secret_access_key": "testing",
            "region": "us-east-1", "max_attempts": "1", **more}


READS = {
    "read_bytes": lambda h: h.read_bytes(),
    "read_range_bytes": lambda h: h.read_range_bytes(1000, 4096),
    "read_digest": lambda h: str(h.read_digest("xxh64")),
    "copy_into": lambda h: h.copy_into(IOBase.from_bytes()),
    "cursor": lambda h: h.cursor().read(),
    "pstream_bytes": lambda h: b"".join(h.pstream_bytes()),
    "open_input_stream": lambda h: h.open_input_stream().read(),
}

# Every read knows the object's size the store stated (its HEAD answer) and
# holds each answer to it, so an answer naming another size is refused too.
HOSTILE = [(mode, read) for mode in ("no-content-range", "short-length", "longer", "other-window", "error-200",
                                     "padded-error-200", "small-200", "other-total")
           for read in READS]


@pytest.mark.parametrize("mode, read", HOSTILE)
def test_answers_that_are_not_the_bytes_asked_for_are_errors(store, mode, read):
    store.put("bkt", "obj", CONTENT)
    handle = S3File("s3://bkt/obj", options=options(store))
    assert READS[read](handle) is not None  # the well-behaved store reads
    store.modes["bkt/obj"] = mode
    with pytest.raises((OSError, ValueError)) as raised:
        READS[read](S3File("s3://bkt/obj", options=options(store)))
    assert not isinstance(raised.value, FileNotFoundError)
    if mode in ("error-200", "padded-error-200"):
        assert "SlowDown: Please reduce your request rate" in str(raised.value)


# The object replaced by a longer one right after the store stated its size:
# every road reads one version whole or says the object changed while it
# was read (OSError), never that the store answered wrongly.
@pytest.mark.parametrize("read", list(READS))
def test_an_object_replaced_after_its_size_was_stated_changed_on_every_road(store, read):
    longer = CONTENT * 4
    store.put("bkt", "obj", CONTENT)

    def replace(bucket, key):
        store.after_head = None
        store.put(bucket, key, longer)

    store.after_head = replace
    try:
        got = READS[read](S3File("s3://bkt/obj", options=options(store)))
    except OSError as failure:
        assert "changed while it was read" in str(failure)
        return
    if read == "read_bytes":
        assert got == longer
    elif read in ("cursor", "pstream_bytes"):
        assert got in (CONTENT, longer)


FAILURES = {
    "HEAD answered 403": ({"mode": "head-403"}, "403"),
    "HEAD answered 500": ({"mode": "head-500"}, "500"),
    "HEAD without answer": ({"mode": "head-drop"}, "HeadObject"),
    "HEAD with a 2 MB header": ({"mode": "huge-header"}, "answer's header passed the limit of 102400 bytes"),
    "missing profile": ({"options": {"access_key_id": "", "secret_access_key": "", "profile": "nowhere"}},
                        "nowhere"),
    "failing credential process": ({"options": {"access_key_id": "", "secret_access_key": "",
                                                "credential_process": "false"}}, "credential process"),
}
ASKED = {
    "exists": lambda h: h.exists(),
    "is_file": lambda h: h.is_file(),
    "size": lambda h: h.size,
    "read_bytes": lambda h: h.read_bytes(),
}


@pytest.mark.parametrize("cls", [S3File, S3Path])
@pytest.mark.parametrize("asked", list(ASKED))
@pytest.mark.parametrize("failure", list(FAILURES))
def test_only_a_missing_object_is_absence(store, cls, asked, failure):
    setup, named = FAILURES[failure]
    store.put("bkt", "obj", CONTENT)
    if "mode" in setup:
        store.modes["bkt/obj"] = setup["mode"]
    handle = cls("s3://bkt/obj", options=options(store, **setup.get("options", {})))
    if cls is S3Path and "mode" in setup:
        # A path learns its kind and size by listing, which the store
        # answers; what it then asks of the object meets the failure.
        if asked in ("exists", "is_file"):
            assert ASKED[asked](handle)
            return
        if asked == "size":
            assert handle.size == len(CONTENT)
            return
    with pytest.raises((OSError, ValueError)) as raised:
        ASKED[asked](handle)
    assert not isinstance(raised.value, FileNotFoundError)
    assert named in str(raised.value)


@pytest.mark.parametrize("wrap", [lambda h: h.buffered(), lambda h: h.into_coded(codec="gzip")])
@pytest.mark.parametrize("failure", ["HEAD answered 403", "missing profile"])
def test_a_failure_under_a_cache_or_a_coding_is_no_absence_either(store, wrap, failure):
    setup, named = FAILURES[failure]
    store.put("bkt", "obj", CONTENT)
    if "mode" in setup:
        store.modes["bkt/obj"] = setup["mode"]
    handle = wrap(S3File("s3://bkt/obj", options=options(store, **setup.get("options", {}))))
    with pytest.raises((OSError, ValueError)) as raised:
        handle.read_bytes()
    assert not isinstance(raised.value, FileNotFoundError)
    assert named in str(raised.value)


@pytest.mark.parametrize("cls", [S3File, S3Path])
def test_a_missing_object_reads_as_absent(store, cls):
    handle = cls("s3://bkt/missing", options=options(store))
    assert not handle.exists() and not handle.is_file() and handle.size == 0
    with pytest.raises(FileNotFoundError):
        handle.read_bytes()
    assert [r[0] for r in store.requests("get")] == []


def test_every_request_names_the_application(store):
    handle = S3File("s3://bkt/obj", options=options(store))
    handle.write_bytes(b"named")
    assert handle.read_bytes() == b"named" and S3Path("s3://bkt/obj", options=options(store)).is_file()
    S3Path("s3://bkt/obj", options=options(store)).unlink()
    assert {"put", "get", "head", "delete"} <= {r[4] for r in store.requests()}
    assert {r[3].get("user-agent") for r in store.requests()} == {"kestrum/0.1.13"}


OVERSIZED_HEADER_READS = {
    "exists": lambda h: h.exists(),
    "read_bytes": lambda h: h.read_bytes(),
    "read_range_bytes": lambda h: h.read_range_bytes(0, 24),
}


# The header met by the HEAD every read starts with, or (the HEAD answered
# as it should be) by the GET that follows it.
@pytest.mark.parametrize("mode, read", [("huge-header", "exists"), ("huge-header", "read_bytes"),
                                        ("huge-header-get", "read_bytes"), ("huge-header-get", "read_range_bytes")])
def test_an_answer_header_past_the_limit_is_named_as_such(store, mode, read):
    store.put("bkt", "obj", CONTENT[:64])
    store.modes["bkt/obj"] = mode
    handle = S3File("s3://bkt/obj", options=options(store, request_timeout="2", connect_timeout="2"))
    with pytest.raises(OSError) as raised:
        OVERSIZED_HEADER_READS[read](handle)
    assert not isinstance(raised.value, FileNotFoundError)
    message = str(raised.value)
    operation = "HeadObject" if mode == "huge-header" else "GetObject"
    assert f"{operation} at s3://bkt/obj failed: a line of the answer's header passed the limit of 102400 bytes" \
        in message
    assert "memory" not in message.lower()


REPORTED_WRITES = {
    "write_bytes": lambda h: h.write_bytes(b"reported as not written"),
    "flush": lambda h: (h.pwrite(0, b"reported as not written"), h.flush()),
    "close": lambda h: (h.pwrite(0, b"reported as not written"), h.close()),
}


@pytest.mark.parametrize("write", list(REPORTED_WRITES))
def test_a_write_that_raised_is_never_sent_again(store, write):
    store.refuse["put"] = {1}
    handle = S3File("s3://bkt/obj", options=options(store))
    with pytest.raises((OSError, ValueError)):
        REPORTED_WRITES[write](handle)
    del handle
    gc.collect()
    assert len(store.requests("put")) == 1
    assert store.keys("bkt") == []


def test_content_written_since_the_last_report_is_still_published_at_the_end(store):
    handle = S3File("s3://bkt/obj", options=options(store))
    handle.write_bytes(b"first")
    handle.pwrite(0, b"F")  # not yet reported on: published when the handle ends
    del handle
    gc.collect()
    assert store.buckets["bkt"]["obj"][0] == b"First"


DRIPPED = {
    "read_range_bytes": (CONTENT[:64], lambda h: h.read_range_bytes(0, 24)),
    "read_digest": (CONTENT[:8], lambda h: h.read_digest("xxh64")),
}


@pytest.mark.parametrize("read", list(DRIPPED))
def test_a_dripping_body_times_out_while_other_threads_run(store, read):
    content, call = DRIPPED[read]
    store.put("bkt", "obj", content)
    store.modes["bkt/obj"] = "drip"
    handle = S3File("s3://bkt/obj", options=options(store, request_timeout="1"))
    ticks, done = [], threading.Event()

    def count():
        while not done.is_set():
            ticks.append(1)
            done.wait(0.01)

    counter = threading.Thread(target=count)
    counter.start()
    ticks.clear()
    try:
        with pytest.raises(OSError) as raised:
            call(handle)
        seen = len(ticks)
    finally:
        done.set()
        counter.join()
    assert "within the request timeout" in str(raised.value)
    # The counting thread went on while the read waited on the network.
    assert seen > 5
    assert len(store.requests("get")) == 1


BIG = CONTENT * 20  # 20 MiB
THREE_RANGES = ["bytes=0-8388607", "bytes=16777216-20971519", "bytes=8388608-16777215"]
# A whole read asks for the object in one GET while the request timeout
# leaves its body time to arrive on a slow link; with a request timeout of
# 2 s, 20 MiB go in three ranges of 8 MiB.
WHOLE_READ_ROADS = {"one GET": ({}, [None]), "ranges": ({"request_timeout": "2"}, THREE_RANGES)}


@pytest.mark.parametrize("road", list(WHOLE_READ_ROADS))
@pytest.mark.parametrize("mode", [None, "short-length", "other-window", "other-total"])
def test_a_large_object_is_read_in_checked_requests_of_one_version(store, mode, road):
    more, ranges = WHOLE_READ_ROADS[road]
    store.put("bkt", "big", BIG)
    store.modes["bkt/big"] = mode
    handle = S3File("s3://bkt/big", options=options(store, **more))
    if mode:
        with pytest.raises((OSError, ValueError)):
            handle.read_bytes()
        return
    assert handle.read_bytes() == BIG
    gets = store.requests("get")
    assert sorted(r[3].get("range") or "" for r in gets) == sorted(r or "" for r in ranges)
    assert {r[3].get("if-match") for r in gets} == {etag(BIG)}
    # The size is asked once.
    assert len(store.requests("head")) == 1


@pytest.mark.parametrize("road", list(WHOLE_READ_ROADS))
@pytest.mark.parametrize("cls", [S3File, S3Path])
def test_an_append_reads_a_large_object_in_checked_requests_of_one_version(store, cls, road):
    more, ranges = WHOLE_READ_ROADS[road]
    store.put("bkt", "big", BIG)
    # One PUT for the whole object: the stand-in takes no multipart upload.
    whole = {"multipart_threshold": str(64 << 20), **more}
    handle = cls("s3://bkt/big", options=options(store, **whole))
    assert handle.append_bytes(b"tail") == len(BIG)
    handle.close()
    assert store.buckets["bkt"]["big"][0] == BIG + b"tail"
    gets = store.requests("get")
    assert sorted(r[3].get("range") or "" for r in gets) == sorted(r or "" for r in ranges)
    assert {r[3].get("if-match") for r in gets} == {etag(BIG)}
    # A wrong answer to one range is an error, and the object is left as it was.
    store.modes["bkt/big"] = "other-window"
    with pytest.raises((OSError, ValueError)):
        cls("s3://bkt/big", options=options(store, **whole)).append_bytes(b"more")
    assert store.buckets["bkt"]["big"][0] == BIG + b"tail"


def test_a_part_accepted_without_an_etag_fails_the_upload_and_aborts_it(store):
    # The completion could only name the part by an empty ETag.
    store.part_etags = False
    try:
        handle = S3File("s3://bkt/parted", options=options(store, multipart_threshold="5MiB", part_size="5MiB"))
        with pytest.raises((OSError, ValueError), match="the store accepted a part without an ETag"):
            handle.write_bytes(b"p" * (6 << 20))
    finally:
        store.part_etags = True
    assert [r[4] for r in store.requests() if r[4] in ("part", "complete", "abort-upload")] == ["part",
                                                                                                 "abort-upload"]
    assert "parted" not in store.buckets["bkt"]


# A Ctrl-C reaches a read that waits on a stalled answer, whether its bytes
# drip in or none come: the read stops at once with the KeyboardInterrupt,
# not when the request timeout (120 s by default) runs out; a whole read in
# parallel ranges stops all of them. The read runs in a child process, sent
# SIGINT once the store has its GET.
INTERRUPTED_READ = textwrap.dedent(
    """
    import sys
    from kestrum._native import S3File
    endpoint, read, timeout = sys.argv[1], sys.argv[2], sys.argv[3]
    options = {"endpoint": endpoint, "access_key_id": "testing", "secret_access_key": "testing",
               "region": "us-east-1", "max_attempts": "1"}
    if timeout:
        options["request_timeout"] = timeout
    handle = S3File("s3://bkt/obj", options=options)
    reads = {"read_bytes": lambda: handle.read_bytes(), "read_digest": lambda: handle.read_digest("xxh64"),
             "cursor": lambda: handle.cursor().read(), "ranges": lambda: handle.read_bytes()}
    try:
        reads[read]()
    except KeyboardInterrupt:
        print("KeyboardInterrupt")
    else:
        print("read")
    """
)
# The object each read waits on, and the request timeout it has: 256 MiB
# with 60 s go in eight ranges at once.
INTERRUPTED_READS = {"read_bytes": (4096, ""), "read_digest": (4096, ""), "cursor": (4096, ""),
                     "ranges": (256 << 20, "60")}


@pytest.mark.parametrize("read", list(INTERRUPTED_READS))
@pytest.mark.parametrize("mode", ["drip", "stall"])
def test_a_ctrl_c_stops_a_read_waiting_on_a_stalled_answer(store, mode, read):
    size, timeout = INTERRUPTED_READS[read]
    store.put("bkt", "obj", CONTENT[:size] if size <= len(CONTENT) else bytes(size))
    store.modes["bkt/obj"] = mode
    child = subprocess.Popen([sys.executable, "-c", INTERRUPTED_READ, store.url, read, timeout],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        for _ in range(600):
            if store.requests("get") or child.poll() is not None:
                break
            time.sleep(0.05)
        assert store.requests("get"), child.communicate()[1][-2000:]
        time.sleep(1.5)  # well inside the answer's wait
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=20)
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    assert out.strip() == "KeyboardInterrupt", out + err[-2000:]
    if read == "ranges":
        assert len(store.requests("get")) > 1
