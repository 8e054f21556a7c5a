"""Runs steps on object-store handles in one native process (the store tool's
script mode), so a handle keeps its state from one step to the next."""
import json

from store_servers import run_tool


class Failed:
    """A step's error: its kind ("Io/NotADirectory", "Absent", ...) and message."""

    def __init__(self, kind, message):
        self.kind, self.message = kind, message

    def __repr__(self):
        return f"Failed({self.kind!r}, {self.message!r})"


def encode(value):
    if isinstance(value, (bytes, bytearray)):
        return bytes(value).hex()
    if isinstance(value, bool):
        return "1" if value else "0"
    return str(value)


def run_steps(options, steps, env=None):
    """Each step is ("open", "path"|"handle", location) or (number, op, args...);
    answers one result per step: the step's JSON value or a Failed."""
    return run_steps_with(lambda op, data: run_tool("s3://unused/", op, options=options, data=data, env=env), steps)


def run_steps_with(run, steps):
    """The same through a runner of the store tool, run(op, data=...)."""
    text = "\n".join("\t".join(encode(v) for v in step) for step in steps) + "\n"
    done = run("script", data=text.encode())
    assert done.code == 0, done.err
    results = []
    for line in done.out.decode().splitlines():
        status, _, rest = line.partition(" ")
        if status == "ok":
            results.append(json.loads(rest))
        else:
            kind, _, message = rest.partition(" ")
            results.append(Failed(kind, json.loads(message)))
    assert len(results) == len(steps), done.out
    return results


def names(listing, base):
    """The listed handles as (kind, location below base), errors as Failed."""
    out = []
    for item in listing:
        if item.startswith("error "):
            out.append(item)
            continue
        kind, _, location = item.partition(" ")
        out.append((kind, location.removeprefix(base)))
    return out
