import inspect

import pytest


def refusal(call):
    with pytest.raises(TypeError) as info:
        call()
    return str(info.value)


def test_refusal_texts(t):
    g = t.make_gadget(1)
    cases = [
        (lambda: t.parse(), "parse() missing 1 required positional argument: 'text'"),
        (lambda: t.create(), "create() missing 2 required positional arguments: 'root' and 'schema'"),
        (lambda: t.triple(), "triple() missing 3 required positional arguments: 'a', 'b', and 'c'"),
        (lambda: t.triple(1), "triple() missing 2 required positional arguments: 'b' and 'c'"),
        (lambda: t.options(1), "options() missing 2 required keyword arguments: 'mode' and 'level'"),
        (lambda: t.options(1, mode=2), "options() missing 1 required keyword argument: 'level'"),
        (lambda: t.parse(1, 2), "parse() takes 1 positional arguments but 2 were given"),
        (lambda: t.flags(1), "flags() takes 0 positional arguments but 1 was given"),
        (lambda: t.create(1, 2, 3, 4), "create() takes from 2 to 3 positional arguments but 4 were given"),
        (lambda: t.parse(txt=1), "parse() got an unexpected keyword argument 'txt'"),
        (lambda: t.parse(1, text=2), "parse() got multiple values for argument 'text'"),
        (lambda: g.pop(key=1), "Gadget.pop() got some positional-only arguments passed as keyword arguments: 'key'"),
        (lambda: g.setdefault(key=1, default=2),
         "Gadget.setdefault() got some positional-only arguments passed as keyword arguments: 'key' and 'default'"),
        (lambda: t.Widget(), "Widget.__new__() missing 1 required positional argument: 'value'"),
        (lambda: t.Widget(1, 2, 3), "Widget.__new__() takes from 1 to 2 positional arguments but 3 were given"),
        (lambda: t.Widget(1, colour=2), "Widget.__new__() got an unexpected keyword argument 'colour'"),
        (lambda: t.Widget(1).scaled(), "Widget.scaled() missing 1 required positional argument: 'factor'"),
        (lambda: t.Widget(1).scaled(factor=2),
         "Widget.scaled() got some positional-only arguments passed as keyword arguments: 'factor'"),
        (lambda: t.Widget.from_int(), "Widget.from_int() missing 1 required positional argument: 'value'"),
    ]
    for call, message in cases:
        assert refusal(call) == message


def test_refusal_order(t):
    cases = [
        # surplus positional values come before bad keywords
        (lambda: t.parse(1, 2, txt=3), "parse() takes 1 positional arguments but 2 were given"),
        # the first bad keyword is reported alone, in the order given
        (lambda: t.parse(zz=1, yy=2), "parse() got an unexpected keyword argument 'zz'"),
        (lambda: t.create(1, root=2, zz=3), "create() got multiple values for argument 'root'"),
        # an unknown keyword before the missing arguments
        (lambda: t.create(txt=1), "create() got an unexpected keyword argument 'txt'"),
        # positional-only by keyword before missing positionals
        (lambda: t.make_gadget().setdefault(default=1),
         "Gadget.setdefault() got some positional-only arguments passed as keyword arguments: 'default'"),
        # missing positionals before missing keyword-only ones
        (lambda: t.options(), "options() missing 1 required positional argument: 'value'"),
    ]
    for call, message in cases:
        assert refusal(call) == message


def test_extraction_fills_slots(t):
    g = t.make_gadget(1)
    cases = [
        (lambda: t.create(1, 2), (1, 2, None, None)),
        (lambda: t.create(1, schema=2, format_version=3), (1, 2, None, 3)),
        (lambda: t.create(format_version=4, schema=2, root=1, partition_by=3), (1, 2, 3, 4)),
        (lambda: t.gather(1), ((1,), ())),
        (lambda: t.gather(1, 2, 3), ((1,), (2, 3))),
        (lambda: g.pop(1), ((1,), ())),
        (lambda: g.pop(1, "d"), ((1,), ("d",))),
        # ** receives `values` given by keyword: it does not fill the positional-only slot
        (lambda: g.update(values=1), ((None,), {"values": 1})),
        (lambda: g.update(1, a=2, b=3), ((1,), {"a": 2, "b": 3})),
        (lambda: g.update(), ((None,), None)),
        (lambda: t.flags(), (None,)),
        (lambda: t.flags(mode="x"), ("x",)),
    ]
    for call, expected in cases:
        assert call() == expected


def test_failed_conversion_keeps_exception_and_gains_note(t):
    cases = [
        (lambda: t.add_ints("x"), TypeError, "left"),
        (lambda: t.add_ints(1, right="y"), TypeError, "right"),
        (lambda: t.add_ints(2**70), OverflowError, "left"),
        (lambda: t.Widget("v"), TypeError, "value"),
        (lambda: t.Widget(1).scaled(1, offset=1.5), TypeError, "offset"),
    ]
    for call, kind, name in cases:
        with pytest.raises(kind) as info:
            call()
        assert type(info.value) is kind
        assert info.value.__notes__ == [f"while processing '{name}'"]
    assert t.add_ints(2, 3) == 5
    assert t.add_ints(2, None) == 3


def test_text_signatures(t):
    W, G = t.Widget, t.Gadget
    cases = [
        (W, "(value, scale=1)"),
        (W.value, "(self, /)"),
        (W.scaled, "(self, factor, /, *, offset=0)"),
        (W.from_int, "(value)"),
        (W.receiver, "(tag=None)"),
        (W.string, "(layout='string', charset=None)"),
        (G.pop, "(self, key, /, *default)"),
        (G.setdefault, "(self, key, default='', /)"),
        (G.update, "(self, values=None, /, **kwargs)"),
        (G.hold_shared, "(self, /, callback)"),
        (t.encode, "(value, format, indent=Ellipsis)"),
        (t.options, "(value, *, mode, level, verbose=False)"),
        (t.raise_error, "(variant, route='render', path=None, io_kind=None)"),
        (t.live_values, "()"),
    ]
    for obj, text in cases:
        assert str(inspect.signature(obj)) == text, obj
    # every member the test module declares has a readable signature
    for name in t.__all__:
        obj = getattr(t, name)
        inspect.signature(obj)
        if isinstance(obj, type):
            for attr, member in vars(obj).items():
                if callable(member) and not attr.startswith("__"):
                    inspect.signature(getattr(obj, attr))
    assert W.value.__doc__ == "The value."
    assert W.value.__text_signature__ == "($self)"
    assert W.__doc__ == "A final, constructible test class."
    assert G.__text_signature__ is None


def test_bindings(t):
    W = t.Widget
    assert type(W.__dict__["from_int"]) is staticmethod
    assert type(W.__dict__["receiver"]).__name__ == "classmethod_descriptor"
    assert type(W.__dict__["string"]).__name__ == "classmethod_descriptor"
    # a static method called through an instance gets no instance
    assert W(5).from_int(2).value() == 2
    # a class method called through an instance or the class gets the class
    assert W(5).receiver() is W
    assert W.string() is W
    assert t.parse.__self__ is None
