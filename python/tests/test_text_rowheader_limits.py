"""Row headers of hostile size against a text read: each refuses at once in
its own words, or reads, within a small memory, and no library writes to
stderr. Each case runs in a fresh interpreter so that its peak memory is its
own."""
import json
import subprocess
import sys

import pytest

PROBE = r"""
import json, sys, time
from kestrum._native import IOBase, TextOptions
pattern = eval(sys.argv[1])
start = time.perf_counter()
options = TextOptions()
try:
    options.rowheader = pattern
    handle = IOBase.from_bytes(b"aaa\n")
    outcome = {"rows": handle.read_arrow_reader(options=options).read_all().num_rows}
except ValueError as error:
    outcome = {"error": str(error)[-160:]}
# VmHWM belongs to this process image; ru_maxrss would carry the peak of
# the parent across the fork.
peak = next(int(line.split()[1]) for line in open("/proc/self/status") if line.startswith("VmHWM"))
outcome.update(seconds=time.perf_counter() - start, peak_mib=peak / 1024)
print(json.dumps(outcome))
"""

# (name, pattern as Python source, the end of the refusal or None for a read)
CASES = [
    ("optional pieces", "'x?' * 40000", "x?x?: pattern too large - compile failed"),
    ("unrolled counted repetitions", "'[ab]{0,3}' * 15000", "[ab]{0,3}: pattern too large - compile failed"),
    ("a typed capture of many word classes", r"'(?P<x>' + '\\w{1,20}' * 3000 + ')'",
     "pattern too large - compile failed"),
    ("a typed capture over the compiled size", r"'(?P<x>' + '[\\w\\d\\s]{0,10}' * 300 + ')'",
     "expected a valid bounded regular expression: Compiled regex exceeds size limit of 10485760 bytes."),
    ("a long text", "'a' * 1_000_000", "pattern of 1000000 bytes is longer than the limit of 262144 bytes"),
    ("groups before a named one", "'^+a' + '()+' * 10000 + '(?P<z>a)'",
     "bytes of search state, over the limit of 67108864 bytes"),
    ("many named groups", "''.join('(?P<g%d>a)?' % i for i in range(3000))",
     "bytes of search state, over the limit of 67108864 bytes"),
    ("unnamed groups only", "'^+a' + '()+' * 10000", None),
    ("an alternation of many words", "'(?P<w>' + '|'.join('w%05d' % i for i in range(20000)) + ')'", None),
]


@pytest.mark.parametrize("name,pattern,refusal", CASES, ids=[case[0] for case in CASES])
def test_hostile_row_headers_cost_little_and_print_nothing(name, pattern, refusal):
    run = subprocess.run([sys.executable, "-c", PROBE, pattern], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    assert run.stderr == ""
    outcome = json.loads(run.stdout)
    if refusal is None:
        assert outcome.get("rows") == 1, outcome
    else:
        assert outcome.get("error", "").endswith(refusal), outcome
    # The engine spent seconds and gigabytes on these before it refused.
    assert outcome["seconds"] < 3, outcome
    assert outcome["peak_mib"] < 400, outcome
