import gc
import sys
import weakref

import pytest


def test_type_flags(t):
    W, G = t.Widget, t.Gadget
    for cls in (W, G):
        assert type(cls) is type
        assert cls.__module__ == "kestrum._native"
        assert not cls.__flags__ & (1 << 14)  # no garbage collection
    with pytest.raises(TypeError):
        type("Sub", (W,), {})
    Sub = type("Sub", (G,), {})
    assert issubclass(Sub, G)
    for cls in (G, Sub):
        with pytest.raises(TypeError, match="cannot create"):
            cls()


def test_no_dict_or_weakref(t):
    for obj in (t.Widget(1), t.make_gadget()):
        with pytest.raises(AttributeError):
            obj.anything = 1
        with pytest.raises(TypeError):
            weakref.ref(obj)
        assert not hasattr(obj, "__dict__")


def test_class_attribute_of_own_class(t):
    origin = t.Widget.ORIGIN
    assert type(origin) is t.Widget
    assert origin.value() == 0
    assert repr(t.Widget(4, scale=2)) == "Widget(8)"
    assert t.Widget(4).doubled == 8
    with pytest.raises(TypeError):
        hash(t.make_gadget())


def test_properties(t):
    g = t.make_gadget(3)
    g.count = 7
    assert g.count == 7
    with pytest.raises(AttributeError, match="property has no deleter"):
        del g.count
    with pytest.raises(TypeError):
        g.count = "x"
    with pytest.raises(AttributeError):
        t.Widget(1).doubled = 3


def test_borrows(t):
    g = t.make_gadget(5)
    cases = [
        (lambda: g.hold_shared(lambda o: o.count), None, 5),
        (lambda: g.hold_shared(lambda o: o.hold_shared(lambda p: p.count)), None, 5),
        (lambda: g.hold_shared(lambda o: o.bump()), "Already borrowed", None),
        (lambda: g.hold_exclusive(lambda o: o.count), "Already mutably borrowed", None),
        (lambda: g.hold_exclusive(lambda o: o.hold_shared(len)), "Already mutably borrowed", None),
    ]
    for call, refused, value in cases:
        if refused:
            with pytest.raises(RuntimeError) as info:
                call()
            assert str(info.value) == refused
        else:
            assert call() == value
    # a borrow taken inside the body panics instead
    with pytest.raises(BaseException, match="^Already mutably borrowed") as info:
        g.hold_exclusive(lambda o: o.peek())
    assert not isinstance(info.value, Exception)
    # every hold was given back
    g.bump()
    assert g.peek() == 6


class Outer:
    class Inner:
        pass


def test_downcast_messages(t):
    cases = [
        (None, "'None' is not an instance of 'Gadget'"),
        (3, "'int' object is not an instance of 'Gadget'"),
        (t.Widget(1), "'Widget' object is not an instance of 'Gadget'"),
        (Outer.Inner(), "'Outer.Inner' object is not an instance of 'Gadget'"),
    ]
    for value, message in cases:
        with pytest.raises(TypeError) as info:
            t.expect_gadget(value)
        assert str(info.value) == message
    Sub = type("Sub", (t.Gadget,), {})
    assert t.expect_gadget(t.make_gadget(4, cls=Sub)) == 4


def test_instances_release_their_values(t):
    Sub = type("Sub", (t.Gadget,), {})
    gc.collect()
    base = t.live_values()
    sub_refs = sys.getrefcount(Sub)
    objects = [t.Widget(i) for i in range(50)] + [t.make_gadget(i, cls=Sub) for i in range(50)]
    assert t.live_values() == base + 100
    assert type(objects[-1]) is Sub
    del objects
    gc.collect()
    assert t.live_values() == base
    assert sys.getrefcount(Sub) == sub_refs
