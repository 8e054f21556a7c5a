"""Parses the same FIX lines with two builds of kestrum and says whether every
message comes out alike: its bytes, its anomalies, its stable hash, its
digest, its entries and every fact it answers, and its rows as Arrow IPC
bytes both through `arrow_reader` over the registry's schema and through
`parse_text_arrow_reader`. The lines are the order-book bench's stream and
every frame the FIX tests hold (module constants, parametrized cases and byte
literals of python/tests/test_fix_*.py); the registries are the default one,
the bench's, and those the test modules build in their registry and codec
fixtures. Frames that state no SendingTime take one fixed clock, so two runs
agree.

Run:
  .venv/bin/python tools/fix_parse_differential.py OLD_PKG_DIR NEW_PKG_DIR
(each a directory holding the `kestrum` package, e.g. build/pkg)."""
import json
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

PROBE = r'''
import ast, datetime, glob, hashlib, importlib, inspect, io, json, os, sys
import pyarrow as pa
import kestrum._native as native
from kestrum._native import FixRegistry, VovEzova

root = sys.argv[1]
sys.path[:0] = [os.path.join(root, "python", "tests"), os.path.join(root, "bench")]
import fix_books

when = datetime.datetime(2024, 1, 31, 12, 0, tzinfo=datetime.timezone.utc)
LIMIT = 1 << 20

def looks_like_frame(b):
    return b"=" in b and len(b) < LIMIT

def harvest(value, into, depth=0):
    if depth > 6:
        return
    if isinstance(value, (bytes, bytearray)):
        if looks_like_frame(bytes(value)):
            into.append(bytes(value))
    elif isinstance(value, str):
        if ("35=" in value or "\x01" in value or "|" in value) and "=" in value and len(value) < LIMIT:
            into.append(value.encode("utf-8", "surrogatepass"))
    elif isinstance(value, dict):
        for v in value.values():
            harvest(v, into, depth + 1)
    elif isinstance(value, (list, tuple)):
        for v in value[:2000]:
            harvest(v, into, depth + 1)
    elif type(value).__name__ == "ParameterSet":
        harvest(list(value.values), into, depth + 1)

def fixture_function(obj):
    for name in ("_get_wrapped_function", ):
        if hasattr(obj, name):
            return getattr(obj, name)()
    return getattr(obj, "__wrapped__", None)

frames, registries = [], [("default", FixRegistry()), ("bench", fix_books.registry())]
for path in sorted(glob.glob(os.path.join(root, "python", "tests", "test_fix_*.py"))):
    name = os.path.basename(path)[:-3]
    if name == "test_fix_message_memory":
        continue
    with open(path, "rb") as f:
        tree = ast.parse(f.read())
    for node in ast.walk(tree):
        if isinstance(node, ast.Constant) and isinstance(node.value, bytes) and looks_like_frame(node.value):
            frames.append(node.value)
    module = importlib.import_module(name)
    for key, value in sorted(vars(module).items()):
        if key.startswith("__"):
            continue
        harvest(value, frames)
        for mark in getattr(value, "pytestmark", []):
            if mark.name == "parametrize" and len(mark.args) > 1:
                harvest(list(mark.args[1]), frames)
        if key in ("registry", "codec", "dictionary", "party_codec", "field_lists"):
            fn = fixture_function(value)
            if fn is None or inspect.signature(fn).parameters:
                continue
            try:
                made = fn()
            except Exception:
                continue
            if isinstance(made, VovEzova):
                made = made.registry
            if isinstance(made, FixRegistry):
                registries.append((name + "." + key, made))

seen, unique = set(), []
for f in frames:
    if f not in seen:
        seen.add(f)
        unique.append(f)
frames = unique

def safe(f):
    try:
        return repr(f())
    except Exception as e:
        return "error " + type(e).__name__ + ": " + str(e)

FACTS = [a for a in dir(native.FixMsg) if not a.startswith("_") and not callable(getattr(native.FixMsg, a, None))]
def message_answers(m):
    out = [safe(m.into_bytes), safe(lambda: m.anomalies), safe(m.stable_hash), safe(m.digest), safe(m.entries),
           safe(m.event), safe(lambda: list(m))]
    out += [safe(lambda a=a: getattr(m, a)) for a in FACTS]
    return out

def ipc(table):
    sink = io.BytesIO()
    with pa.ipc.new_stream(sink, table.schema) as w:
        w.write_table(table)
    return sink.getvalue()

def arrow_answers(codec, reg, msgs, body):
    out = []
    try:
        out.append(hashlib.sha256(ipc(codec.arrow_reader(native.fix_schema(reg), msgs).read_all())).hexdigest())
    except Exception as e:
        out.append("error " + type(e).__name__ + ": " + str(e))
    try:
        table = pa.table({"body": [body.decode("utf-8", "replace")]})
        out.append(hashlib.sha256(ipc(codec.parse_text_arrow_reader(table).read_all())).hexdigest())
    except Exception as e:
        out.append("error " + type(e).__name__ + ": " + str(e))
    return out

result = {"frames": len(frames), "registries": {}}
bench_lines = fix_books.lines(3000)
for reg_name, reg in registries:
    codec = VovEzova(reg, threads=1, default_sending_time=when)
    h, count = hashlib.sha256(), 0
    for frame in frames:
        try:
            msgs = list(codec.parse_line(frame))
        except Exception as e:
            h.update(("error " + type(e).__name__ + ": " + str(e)).encode())
            continue
        for m in msgs:
            count += 1
            for a in message_answers(m):
                h.update(a.encode("utf-8", "surrogateescape") + b"\0")
        for a in arrow_answers(codec, reg, msgs, frame):
            h.update(a.encode() + b"\0")
    # The bench's stream read as pulled, one worker and several.
    streamed = hashlib.sha256()
    for threads in (1, 4):
        pulled = VovEzova(reg, threads=threads, default_sending_time=when)
        msgs = []
        try:
            for m in pulled.parse_lines(iter(bench_lines)):
                msgs.append(m)
                for a in message_answers(m):
                    streamed.update(a.encode("utf-8", "surrogateescape") + b"\0")
        except Exception as e:
            streamed.update(("error " + type(e).__name__ + ": " + str(e)).encode())
        try:
            streamed.update(ipc(pulled.arrow_reader(native.fix_schema(reg), msgs).read_all()))
        except Exception as e:
            streamed.update(("error " + type(e).__name__ + ": " + str(e)).encode())
        table = pa.table({"body": [b.decode() for b in bench_lines]})
        streamed.update(ipc(pulled.parse_text_arrow_reader(table).read_all()))
    result["registries"][reg_name] = [count, h.hexdigest(), streamed.hexdigest()]
print(json.dumps(result))
'''


def start(pkg):
    env = {"PYTHONPATH": os.path.abspath(pkg), "OPENBLAS_NUM_THREADS": "1", "PATH": os.environ.get("PATH", "")}
    return subprocess.Popen([sys.executable, "-c", PROBE, ROOT], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, env=env)


def finish(pkg, probe):
    out, err = probe.communicate(timeout=1800)
    if probe.returncode != 0:
        sys.exit(f"{pkg}: {err}")
    return json.loads(out)


def main():
    old, new = sys.argv[1], sys.argv[2]
    # The two builds read side by side, each in its own process.
    probes = start(old), start(new)
    a, b = finish(old, probes[0]), finish(new, probes[1])
    same = a["frames"] == b["frames"]
    print(f"frames {a['frames']} (old) / {b['frames']} (new)")
    for reg in a["registries"]:
        theirs = b["registries"].get(reg)
        ours = a["registries"][reg]
        frames_same = theirs is not None and ours[:2] == theirs[:2]
        stream_same = theirs is not None and ours[2] == theirs[2]
        same &= frames_same and stream_same
        print(f"{reg:<44} messages {ours[0]:>5}  frames {'same' if frames_same else 'DIFFERENT'}  "
              f"bench stream {'same' if stream_same else 'DIFFERENT'}")
    sys.exit(0 if same else 1)


if __name__ == "__main__":
    main()
