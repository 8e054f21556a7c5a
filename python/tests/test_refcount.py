"""Reference-count leak loops: one call per convention and slot shape, on
the success path and on each error path, with the argument's and the
type's counts checked before and after."""
import sys

ROUNDS = 300


def run(call):
    for _ in range(ROUNDS):
        try:
            call()
        except (TypeError, ValueError, RuntimeError, OverflowError):
            pass


def test_no_leak_per_shape(t):
    W = t.Widget
    g = t.make_gadget(1)
    arg = "a distinct argument text"
    key = "kwarg"
    cases = {
        "vector ok": lambda: t.create(arg, arg, format_version=arg),
        "vector surplus": lambda: t.parse(arg, arg),
        "vector bad keyword": lambda: t.parse(arg, text=arg),
        "vector missing": lambda: t.options(arg),
        "vector conversion": lambda: t.add_ints(arg),
        "star": lambda: t.gather(arg, arg, arg),
        "tuple dict ok": lambda: g.update(arg, **{key: arg}),
        "tuple dict values": lambda: g.update(values=arg),
        "tuple dict surplus": lambda: g.update(arg, arg),
        "no args": lambda: W.ORIGIN.value(),
        "constructor ok": lambda: W(7),
        "constructor conversion": lambda: W(arg),
        "constructor missing": lambda: W(),
        "getter": lambda: g.count,
        "setter refused": lambda: setattr(g, "count", arg),
        "borrow refused": lambda: g.hold_exclusive(lambda o: o.count),
        "error route": lambda: t.raise_error("Parse", "render", arg),
        "downcast": lambda: t.expect_gadget(arg),
    }
    for name, call in cases.items():
        run(call)  # warm caches
        before = (sys.getrefcount(arg), sys.getrefcount(key), sys.getrefcount(W), t.live_values())
        run(call)
        after = (sys.getrefcount(arg), sys.getrefcount(key), sys.getrefcount(W), t.live_values())
        assert after == before, name
