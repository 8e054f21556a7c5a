"""A small in-memory S3 stand-in that records every request, for the tests
that count what a handle asks the store: ListObjectsV2 (prefix, delimiter,
max-keys, continuation tokens), ranged GET, HEAD, PUT (conditional on
If-Match and If-None-Match: * as S3 honours them, also on completing a
multipart upload), DELETE, the batched
DeleteObjects POST and bucket creation and deletion. Refusals can be
scripted per request kind, and an object's GETs and HEADs can be answered
in one of the hostile ways of ANSWER_MODES."""
import contextlib
import hashlib
import http.server
import re
import select
import socket
import threading
import time
import urllib.parse
from xml.sax.saxutils import escape, unescape


class Store:
    def __init__(self):
        self.buckets = {}      # name -> {key: (bytes, content type)}
        self.log = []          # (method, key path, query dict, headers) of every request
        self.refuse = {}       # request kind ("list", "get", ...) -> set of 1-based request numbers answered 403
        self.seen = {}         # request kind -> count so far
        self.after_get = None  # called with (bucket, key) after each GET of an object
        self.after_head = None  # called with (bucket, key) after each HEAD of an object
        self.modes = {}        # "bucket/key" -> one of ANSWER_MODES for its GETs and HEADs
        self.parts = {}        # multipart upload id -> {part number: bytes}
        self.part_etags = True  # whether an UploadPart answer names the part's ETag
        self.lock = threading.Lock()

    def put(self, bucket, key, data, content_type="application/octet-stream"):
        self.buckets.setdefault(bucket, {})[key] = (bytes(data), content_type)

    def keys(self, bucket):
        return sorted(self.buckets.get(bucket, {}))

    def requests(self, kind=None):
        return [r for r in self.log if kind is None or r[4] == kind]

    def clear_log(self):
        self.log.clear()
        self.seen.clear()


# Hostile answers of an object's GET (and HEAD where the mode names one):
#   no-content-range  a 206 without Content-Range, one byte short of the range
#   short-length      a 206 whose Content-Length and body lack the range's last byte
#   longer            a 206 naming and carrying 16 bytes past the range asked (of
#                     an object that much longer)
#   other-window      a 206 naming and carrying the window one byte later
#   other-total       a 206 of the range asked, of an object one byte longer
#   error-200         a 200 whose body is an XML <Error> document, without ETag
#   padded-error-200  the same, its document padded with blanks to the object's size
#   small-200         a 200 whose body is a 64-byte XML document, named by the
#                     object's ETag and content type (the HEAD states the true size)
#   drip              a 206 whose body comes one byte every DRIP_SECONDS
#   stall             a 206 whose head comes and then no byte of its body, until
#                     the client hangs up or STALL_SECONDS pass
#   head-403, head-500, head-drop
#                     a HEAD refused, failed, or left without an answer
#   huge-header       a GET or HEAD answered 200 with one header line of HUGE_HEADER bytes
#   huge-header-get   the same for a GET only (a HEAD is answered as it should be)
#   slow              the bytes asked, in pieces of SLOW_PIECE bytes every DRIP_SECONDS
ANSWER_MODES = ("no-content-range", "short-length", "longer", "other-window", "other-total", "error-200",
                "padded-error-200", "small-200",
                "drip", "stall", "slow",
                "head-403", "head-500", "head-drop", "huge-header",
                "huge-header-get")
DRIP_SECONDS = 0.25
SLOW_PIECE = 1 << 20
HUGE_HEADER = 2 << 20
STALL_SECONDS = 180


def etag(data):
    return '"' + hashlib.md5(data).hexdigest() + '"'


def listing(store, bucket, query):
    prefix = query.get("prefix", "")
    delimiter = query.get("delimiter")
    max_keys = int(query.get("max-keys", "1000"))
    token = query.get("continuation-token")
    objects, prefixes, count, last, truncated = [], [], 0, None, False
    for key in store.keys(bucket):
        if not key.startswith(prefix):
            continue
        if token and (key <= token[2:] or (token.startswith("p:") and key.startswith(token[2:]))):
            continue
        rest = key[len(prefix):]
        entry = None
        if delimiter and delimiter in rest:
            common = prefix + rest[:rest.index(delimiter) + 1]
            if prefixes and prefixes[-1] == common:
                continue
            entry = ("p", common)
        else:
            entry = ("k", key)
        if count == max_keys:
            truncated = True
            break
        count += 1
        last = entry
        (prefixes if entry[0] == "p" else objects).append(entry[1])
    data = store.buckets[bucket]
    body = ["<?xml version=\"1.0\" encoding=\"UTF-8\"?>",
            "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">",
            f"<Name>{bucket}</Name><Prefix>{escape(prefix)}</Prefix><KeyCount>{count}</KeyCount>",
            f"<MaxKeys>{max_keys}</MaxKeys><IsTruncated>{'true' if truncated else 'false'}</IsTruncated>"]
    if truncated:
        body.append(f"<NextContinuationToken>{escape(last[0] + ':' + last[1])}</NextContinuationToken>")
    for key in objects:
        body.append(f"<Contents><Key>{escape(key)}</Key><Size>{len(data[key][0])}</Size>"
                    f"<ETag>{escape(etag(data[key][0]))}</ETag></Contents>")
    for common in prefixes:
        body.append(f"<CommonPrefixes><Prefix>{escape(common)}</Prefix></CommonPrefixes>")
    body.append("</ListBucketResult>")
    return "".join(body).encode()


def handler(store):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def send(self, status, body=b"", headers=()):
            self.send_response(status)
            for name, value in headers:
                self.send_header(name, value)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(body)

        def error(self, status, code):
            self.send(status, f"<Error><Code>{code}</Code><Message>{code}</Message></Error>".encode())

        def target(self):
            parts = urllib.parse.urlsplit(self.path)
            query = dict(urllib.parse.parse_qsl(parts.query, keep_blank_values=True))
            path = urllib.parse.unquote(parts.path).lstrip("/")
            bucket, _, key = path.partition("/")
            return bucket, key, query

        def record(self, kind):
            bucket, key, query = self.target()
            headers = {k.lower(): v for k, v in self.headers.items()}
            with store.lock:
                store.log.append((self.command, f"{bucket}/{key}", query, headers, kind))
                store.seen[kind] = store.seen.get(kind, 0) + 1
                return store.seen[kind] in store.refuse.get(kind, ())

        def body(self):
            return self.rfile.read(int(self.headers.get("Content-Length") or 0))

        def do_GET(self):
            bucket, key, query = self.target()
            kind = "list" if not key else "get"
            if self.record(kind):
                return self.error(403, "AccessDenied")
            if bucket not in store.buckets:
                return self.error(404, "NoSuchBucket")
            if kind == "list":
                return self.send(200, listing(store, bucket, query), [("Content-Type", "application/xml")])
            if key not in store.buckets[bucket]:
                return self.error(404, "NoSuchKey")
            data, content_type = store.buckets[bucket][key]
            tag = etag(data)
            if (wanted := self.headers.get("If-Match")) and wanted != tag:
                return self.error(412, "PreconditionFailed")
            headers = [("ETag", tag), ("Content-Type", content_type)]
            status, body = 200, data
            start, end = 0, len(data) - 1
            if m := re.match(r"bytes=(\d+)-(\d*)", self.headers.get("Range", "")):
                start = int(m[1])
                end = min(int(m[2]) if m[2] else len(data) - 1, len(data) - 1)
                if start >= len(data):
                    return self.error(416, "InvalidRange")
                status, body = 206, data[start:end + 1]
                headers.append(("Content-Range", f"bytes {start}-{end}/{len(data)}"))
            mode = store.modes.get(f"{bucket}/{key}")
            if mode and not mode.startswith("head-"):
                return self.hostile(mode, data, start, end, tag, content_type)
            self.send(status, body, headers)
            if store.after_get:
                store.after_get(bucket, key)

        def hostile(self, mode, data, start, end, tag, content_type):
            head = [("ETag", tag), ("Content-Type", content_type)]
            window = f"bytes {start}-{end}/{len(data)}"
            if mode == "no-content-range":
                return self.send(206, data[start:end], head)
            if mode == "short-length":
                return self.send(206, data[start:end], head + [("Content-Range", window)])
            if mode == "longer":
                body = data[start:end + 1] + b"\xff" * 16
                return self.send(206, body, head + [("Content-Range",
                                                     f"bytes {start}-{end + 16}/{len(data) + 16}")])
            if mode == "other-window":
                body = data[start + 1:end + 2]
                return self.send(206, body, head + [("Content-Range",
                                                     f"bytes {start + 1}-{start + len(body)}/{len(data)}")])
            if mode == "other-total":
                return self.send(206, data[start:end + 1],
                                 head + [("Content-Range", f"bytes {start}-{end}/{len(data) + 1}")])
            if mode == "error-200":
                return self.send(200, b"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>SlowDown</Code>"
                                      b"<Message>Please reduce your request rate.</Message></Error>",
                                 [("Content-Type", "application/xml")])
            if mode == "padded-error-200":
                document = (b"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>SlowDown</Code>"
                            b"<Message>Please reduce your request rate.</Message></Error>")
                return self.send(200, document.ljust(len(data)), [("Content-Type", "application/xml")])
            if mode == "small-200":
                body = b"<?xml version=\"1.0\"?><Error><Code>Busy</Code></Error>".ljust(64)
                return self.send(200, body, head)
            if mode in ("huge-header", "huge-header-get"):
                return self.send_huge_header(data, head)
            if mode == "slow":
                self.send_response(206 if "Range" in self.headers else 200)
                extra = [("Content-Range", window)] if "Range" in self.headers else []
                for name, value in head + extra + [("Content-Length", str(end - start + 1))]:
                    self.send_header(name, value)
                self.end_headers()
                try:
                    for i in range(start, end + 1, SLOW_PIECE):
                        self.wfile.write(data[i:min(i + SLOW_PIECE, end + 1)])
                        self.wfile.flush()
                        time.sleep(DRIP_SECONDS)
                except OSError:
                    pass
                self.close_connection = True
                return
            if mode == "stall":
                self.send_response(206)
                for name, value in head + [("Content-Range", window), ("Content-Length", str(end - start + 1))]:
                    self.send_header(name, value)
                self.end_headers()
                self.wfile.flush()
                until = time.monotonic() + STALL_SECONDS
                try:
                    while time.monotonic() < until:
                        readable, _, _ = select.select([self.connection], [], [], 0.1)
                        if readable and not self.connection.recv(1, socket.MSG_PEEK):
                            break  # the client hung up
                except OSError:
                    pass
                self.close_connection = True
                return
            if mode == "drip":
                self.send_response(206)
                for name, value in head + [("Content-Range", window), ("Content-Length", str(end - start + 1))]:
                    self.send_header(name, value)
                self.end_headers()
                try:
                    for i in range(start, end + 1):
                        self.wfile.write(data[i:i + 1])
                        self.wfile.flush()
                        time.sleep(DRIP_SECONDS)
                except OSError:
                    pass
                self.close_connection = True

        def send_huge_header(self, data, head):
            self.send(200, data, head + [("X-Padding", "a" * HUGE_HEADER)])
            self.close_connection = True

        def do_HEAD(self):
            bucket, key, _ = self.target()
            mode = store.modes.get(f"{bucket}/{key}", "")
            if mode == "huge-header":
                found = store.buckets.get(bucket, {}).get(key, (b"", ""))
                return self.send_huge_header(found[0], [("ETag", etag(found[0])), ("Content-Type", found[1])])
            if mode == "head-drop":
                self.close_connection = True
                return
            if mode in ("head-403", "head-500"):
                return self.send(int(mode[5:]))
            if self.record("head"):
                return self.send(403)
            found = store.buckets.get(bucket, {}).get(key)
            if found is None:
                return self.send(404)
            self.send(200, found[0], [("ETag", etag(found[0])), ("Content-Type", found[1])])
            if store.after_head:
                store.after_head(bucket, key)

        def do_PUT(self):
            bucket, key, query = self.target()
            data = self.body()
            if "uploadId" in query:
                self.record("part")
                store.parts.setdefault(query["uploadId"], {})[int(query["partNumber"])] = data
                return self.send(200, headers=[("ETag", etag(data))] if store.part_etags else [])
            if self.record("put" if key else "create"):
                return self.error(403, "AccessDenied")
            if not key:
                store.buckets.setdefault(bucket, {})
                return self.send(200)
            if bucket not in store.buckets:
                return self.error(404, "NoSuchBucket")
            with store.lock:
                # Conditional writes, as S3 makes them: on the ETag standing,
                # or on no object standing.
                if self.conditions_refuse(bucket, key):
                    return self.error(412, "PreconditionFailed")
                store.put(bucket, key, data, self.headers.get("Content-Type", "application/octet-stream"))
            self.send(200, headers=[("ETag", etag(data))])

        def do_DELETE(self):
            bucket, key, query = self.target()
            if "uploadId" in query:
                self.record("abort-upload")
                store.parts.pop(query["uploadId"], None)
                return self.send(204)
            if self.record("delete" if key else "drop"):
                return self.error(403, "AccessDenied")
            if not key:
                if store.buckets.get(bucket):
                    return self.error(409, "BucketNotEmpty")
                store.buckets.pop(bucket, None)
                return self.send(204)
            store.buckets.get(bucket, {}).pop(key, None)
            self.send(204)

        def conditions_refuse(self, bucket, key):
            """Whether the write's If-Match or If-None-Match refuses it."""
            found = store.buckets[bucket].get(key)
            if (wanted := self.headers.get("If-Match")) and (found is None or etag(found[0]) != wanted):
                return True
            return self.headers.get("If-None-Match") == "*" and found is not None

        def multipart(self, bucket, key, query):
            if "uploads" in query:
                self.record("create-upload")
                upload = f"u{len(store.parts)}"
                store.parts[upload] = {}
                return self.send(200, f"<InitiateMultipartUploadResult><UploadId>{upload}</UploadId>"
                                      "</InitiateMultipartUploadResult>".encode())
            self.record("complete")
            parts = store.parts.pop(query["uploadId"], {})
            with store.lock:
                if self.conditions_refuse(bucket, key):
                    return self.error(412, "PreconditionFailed")
                data = b"".join(parts[n] for n in sorted(parts))
                store.put(bucket, key, data)
            self.send(200, f"<CompleteMultipartUploadResult><ETag>{escape(etag(data))}</ETag>"
                           "</CompleteMultipartUploadResult>".encode())

        def do_POST(self):
            bucket, key, query = self.target()
            if "uploads" in query or "uploadId" in query:
                self.body()
                return self.multipart(bucket, key, query)
            data = self.body()
            if self.record("batch"):
                return self.error(403, "AccessDenied")
            keys = [unescape(k, {"&quot;": '"', "&apos;": "'"})
                    for k in re.findall(r"<Key>(.*?)</Key>", data.decode(), re.S)]
            store.log[-1][2]["keys"] = keys
            for key in keys:
                store.buckets.get(bucket, {}).pop(key, None)
            self.send(200, b"<?xml version=\"1.0\"?><DeleteResult></DeleteResult>")

    return Handler


class Server(http.server.ThreadingHTTPServer):
    def handle_error(self, request, client_address):
        pass  # a client that hung up on a hostile answer


@contextlib.contextmanager
def standin():
    store = Store()
    server = Server(("127.0.0.1", 0), handler(store))
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        store.url = f"http://127.0.0.1:{server.server_address[1]}"
        yield store
    finally:
        server.shutdown()
        server.server_close()
