import pytest

from kestrum._native import Parameters, Uri


def view(query, decode=False):
    u = Uri("s3://b/k?" + query)
    return u, u.parameters(decode=decode)


def test_reading():
    u, p = view("a=1&b=2&a=3")
    assert p.keys() == ("a", "b", "a") and len(p) == 3 and p["a"] == "1"
    assert p.get_all("a") == ("1", "3") and p.into_dict() == {"a": "1", "b": "2"}
    assert p.values() == ("1", "2", "3") and p.items() == (("a", "1"), ("b", "2"), ("a", "3"))
    assert list(p) == ["a", "b", "a"] and "b" in p and 3 not in p and bool(p)
    assert p.get("zz") is None and p.get("zz", 5) == 5
    with pytest.raises(KeyError):
        p["zz"]
    assert repr(p) == 'Parameters({"a": "1", "b": "2", "a": "3"})'
    assert p.decode is False and u.parameters(True).decode is True
    with pytest.raises(TypeError):
        Parameters()


def test_key_iterator_is_a_snapshot_with_a_length_hint():
    u, p = view("a=1&b=2&a=3")
    keys = iter(p)
    assert type(keys).__name__ == "PyParameterIterator" and iter(keys) is keys
    assert type(keys).__doc__ == "Iterator over a query's keys, in the order the query spells them."
    assert keys.__length_hint__() == 3
    p["c"] = "4"
    assert next(keys) == "a" and keys.__length_hint__() == 2
    assert list(keys) == ["b", "a"] and keys.__length_hint__() == 0
    with pytest.raises(StopIteration):
        next(keys)


def test_writing_goes_back_to_the_uri():
    u, p = view("a=1&b=2&a=3")
    p["a"] = "9"
    assert str(u) == "s3://b/k?a=9&b=2"
    assert p.pop("a") == "9" and str(u) == "s3://b/k?b=2"
    assert p.pop("zz", None) is None
    with pytest.raises(KeyError):
        p.pop("zz")
    with pytest.raises(TypeError, match="pop expected at most 2 arguments, got 3"):
        p.pop("zz", 1, 2)
    del p["b"]
    assert str(u) == "s3://b/k" and p.into_query() is None
    with pytest.raises(KeyError):
        del p["b"]


def test_decoding_and_raw_views():
    u, p = view("k=a%26b+c", decode=True)
    assert p["k"] == "a&b+c"
    assert u.parameters()["k"] == "a%26b+c"
    p.append("c", "x y")
    assert str(u).endswith("&c=x%20y")
    u, raw = view("x=1")
    with pytest.raises(ValueError, match="character is not permitted"):
        raw.append("c", "x y")
    with pytest.raises(ValueError, match="a raw value must not carry the & that ends its pair"):
        raw.append("c", "1&2")
    assert str(u) == "s3://b/k?x=1"
    u, p = view("flag&&x=1")
    assert p.items() == (("flag", ""), ("x", "1"))
    p.append("y", "2")
    assert str(u) == "s3://b/k?flag=&x=1&y=2"


def test_update_setdefault_clear():
    u, p = view("z=0")
    p.update({"a": "1"}, b="2")
    assert str(u) == "s3://b/k?z=0&a=1&b=2"
    p.update([("a", "1"), ("a", "2")])
    assert p.get_all("a") == ("2",)
    for bad in ([("a",)], [["a", "1"]]):
        with pytest.raises(TypeError, match=r"expected a mapping or an iterable of \(key, value\) pairs"):
            p.update(bad)
    assert p.setdefault("n") == "" and p["n"] == ""
    with pytest.raises(TypeError):
        p.setdefault("m", None)
    p.clear()
    assert u.query() is None
    u, p = view("&")
    p.clear()
    assert str(u) == "s3://b/k?&"


def test_comparison_and_frozen():
    u, p = view("a=1")
    assert p == {"a": "1"} and p == u.parameters() and not (p != {"a": "1"})
    assert view("a=1&a=1")[1] != {"a": "1"}
    assert (p == [("a", "1")]) is False
    with pytest.raises(TypeError):
        p < p
    hash(u)
    with pytest.raises(TypeError, match="a hashed identifier is frozen; copy it before mutation"):
        p["a"] = "2"
    assert str(u) == "s3://b/k?a=1"
    n = Uri("urn:ab:c")
    with pytest.raises(ValueError, match="URN query must start"):
        n.parameters()["x"] = "1"
    assert str(n) == "urn:ab:c"


@pytest.mark.parametrize("query, decode, shown", [
    ("token=abc&x=1", False, 'Parameters({"token": "***", "x": "1"})'),
    ("X-Amz-Signature=s1&Secret%5FKey=s2&api-key=", True,
     'Parameters({"X-Amz-Signature": "***", "Secret_Key": "***", "api-key": "***"})'),
    ("X-Amz-Signature=s1&Secret%5FKey=s2", False, 'Parameters({"X-Amz-Signature": "***", "Secret%5FKey": "***"})'),
    ("tokens=abc", False, 'Parameters({"tokens": "abc"})'),
])
def test_repr_masks_secret_values_as_the_uri_repr_does(query, decode, shown):
    u, p = view(query, decode)
    assert repr(p) == shown
    assert "s1" not in repr(u) and "s2" not in repr(u)


@pytest.mark.parametrize("change, name", [
    (lambda p: p.__setitem__(1, "x"), "key"),
    (lambda p: p.__setitem__("a", 1), "value"),
    (lambda p: p.__delitem__(b"a"), "key"),
])
def test_item_assignment_refusals_name_the_argument(change, name):
    u, p = view("a=1")
    with pytest.raises(TypeError, match="cannot be converted to 'str'") as refused:
        change(p)
    assert refused.value.__notes__ == [f"while processing '{name}'"]
    assert str(u) == "s3://b/k?a=1"
