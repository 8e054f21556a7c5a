"""VIveva dictionary files through FixRegistry: a new registry read from one
file, one file or a folder's selection folded into a held registry, the
dialect each stamps, and the refusals that leave the registry as it was."""
import pytest

from kestrum._native import Field, FixRegistry, LocalFile, LocalFolder

SHARED = "this registry is shared with a message or installed as the process default; build a new one"

DICTIONARY = """<?xml version="1.0"?>
<cplugin-configuration>
  <vocabulary>
    <vocabulary-tag name="35" alt="MsgType"/>
    <vocabulary-tag name="11" alt="ClOrdID" type="string"/>
    <vocabulary-tag name="55" alt="Symbol" type="string"/>
    <vocabulary-tag name="453" alt="NoPartyIDs" type="integer"/>
    <vocabulary-tag name="448" alt="PartyID" type="string"/>
    <vocabulary-tag name="7001" alt="DeskCode" type="string"/>
  </vocabulary>
  <grammar-binding type="D">
    <grammar>
      <tag-constraint name="11" required="true"/>
      <grammar rg-name="Parties"><tag-constraint name="453"/><tag-constraint name="448"/></grammar>
      <tag-constraint name="55"/>
    </grammar>
  </grammar-binding>
</cplugin-configuration>
"""


def dictionary(tag=7001, name="DeskCode", description="desk"):
    return DICTIONARY.replace('<vocabulary-tag name="7001" alt="DeskCode" type="string"/>',
                              f'<vocabulary-tag name="{tag}" alt="{name}" type="string">'
                              f'<description>{description}</description></vocabulary-tag>')


def branches(field):
    return field.metadata.get("FIX:branches")


def held_registry():
    registry = FixRegistry()
    registry.insert(Field.from_json('{"name": "Account", "dtype": {"type": "string"}, "nullable": true, '
                                    '"metadata": {"FIX:tag": "1"}}'))
    return registry


def written(folder, name, text=DICTIONARY):
    path = folder / name
    path.write_text(text)
    return path


@pytest.mark.parametrize("location", [str, lambda p: p, lambda p: LocalFile(p.as_uri())],
                         ids=["text", "path", "handle"])
def test_from_cfb_file_reads_a_new_registry_and_its_roots(tmp_path, location):
    path = written(tmp_path, "venue.xml")
    registry, roots = FixRegistry.from_cfb_file(location(path))
    assert registry.field_by_tag(7001).fix.tag == 7001 and registry.field_by_tag(55) is not None
    assert [type(root) for root in roots] == [Field]
    assert {branches(registry.field_by_tag(tag)) for tag in (11, 55, 7001)} == {None}  # no stem stands in here
    assert all(branches(root) is None for root in roots)
    registry.insert(registry.field_by_tag(55))  # owned alone: mutable at once

    stamped, roots = FixRegistry.from_cfb_file(location(path), dialect="venue2")
    assert {branches(stamped.field_by_tag(tag)) for tag in (11, 55, 7001)} == {"venue2"}
    assert roots and all(branches(root) == "venue2" for root in roots)


@pytest.mark.parametrize("file_name, dialect, stamp", [
    ("venue.xml", None, "venue"),        # the file's stem stands in
    ("7venue.xml", None, None),          # a stem that starts with a digit stamps nothing
    ("7venue.xml", "desk", "desk"),      # a given dialect always wins
])
def test_add_cfb_file_folds_into_a_held_registry(tmp_path, file_name, dialect, stamp):
    path = written(tmp_path, file_name)
    for location in (str(path), LocalFile(path.as_uri())):
        registry = held_registry()
        added, merged = registry.add_cfb_file(location, dialect)
        assert added >= 6 and merged >= 0
        assert registry.field_by_tag(1).name == "Account"  # what was held stays
        assert branches(registry.field_by_tag(7001)) == stamp
        again = registry.add_cfb_file(location, dialect=dialect)
        assert again[0] == 0  # a second fold adds nothing


@pytest.mark.parametrize("call, kind, message", [
    (lambda r, d: r.add_cfb_file(str(d / "missing.xml")), ValueError, 'missing.xml", got nothing'),
    (lambda r, d: r.add_cfb_file(str(written(d, "bad.xml", "<c><a></b></c>"))), ValueError,
     "invalid cfb expression at byte "),
    (lambda r, d: r.add_cfb_file(str(written(d, "open.xml", "<cplugin-configuration><vocabulary>"))), ValueError,
     "expected a closed <vocabulary>"),
    (lambda r, d: r.add_cfb_file(str(written(d, "venue.xml")), ""), ValueError,
     'expected a non-empty dialect, got ""'),
    (lambda r, d: r.add_cfb_file(str(written(d, "venue.xml")), "a,b"), ValueError, "a,b"),
    (lambda r, d: r.add_cfb_file(str(written(d, "venue.xml")), 5), TypeError, ""),
    (lambda r, d: r.add_cfb_file(5), TypeError, "expected a kestrum.Url"),
    (lambda r, d: r.add_cfb_files(LocalFolder(str(d)), 5), TypeError, ""),
])
def test_refusals_leave_the_registry_as_it_was(tmp_path, call, kind, message):
    registry = held_registry()
    before = registry.into_json()
    with pytest.raises(kind) as raised:
        call(registry, tmp_path)
    assert message in str(raised.value)
    assert registry.into_json() == before


LOCATION = "expected a kestrum.Url, kestrum.Uri, kestrum.Urn, kestrum.Arn, URL string, or path-like value"


# A location is read by the member itself: its refusal carries no note
# naming the argument, unlike the texts the binding converts.
@pytest.mark.parametrize("call", [
    lambda r: r.add_cfb_file(5), lambda r: r.add_json_file(5), lambda r: FixRegistry.from_cfb_file(5),
    lambda r: r.add_cfb_files(5, "*.xml"), lambda r: r.commit(5), lambda r: r.write_into(5),
    lambda r: FixRegistry.from_handle(5),
])
def test_a_refused_location_carries_no_note(call):
    with pytest.raises(TypeError) as raised:
        call(held_registry())
    assert raised.value.args == (LOCATION,)
    assert getattr(raised.value, "__notes__", []) == []


@pytest.mark.parametrize("name, text", [("bad.xml", "<c><a></b></c>"),
                                        ("open.xml", "<cplugin-configuration><vocabulary>")])
def test_only_a_fold_of_several_files_names_the_failing_file(tmp_path, name, text):
    path = written(tmp_path, name, text)
    # One file: the reader's refusal comes as it is.
    for load in (lambda: held_registry().add_cfb_file(str(path)), lambda: FixRegistry.from_cfb_file(str(path))):
        with pytest.raises(ValueError) as raised:
            load()
        assert str(raised.value).startswith("invalid cfb expression at byte ")
        assert " in file:" not in str(raised.value)
    with pytest.raises(ValueError) as raised:
        held_registry().add_cfb_files(LocalFolder(str(tmp_path)), name)
    assert str(raised.value).endswith(" in " + path.as_uri())


@pytest.mark.parametrize("text, message", [
    ("<c><a></b></c>", "mismatched tag"),
    ("<cplugin-configuration><vocabulary>", "expected a closed <vocabulary>"),
    ('<!DOCTYPE c [<!ENTITY e SYSTEM "file:///etc/hostname">]><c>&e;</c>', "an entity declaration (e)"),
])
def test_from_cfb_file_carries_the_readers_sentence(tmp_path, text, message):
    with pytest.raises(ValueError) as raised:
        FixRegistry.from_cfb_file(str(written(tmp_path, "broken.xml", text)))
    assert str(raised.value).startswith("invalid cfb expression at byte ")
    assert message in str(raised.value)


def test_add_cfb_files_folds_a_selection_in_url_order(tmp_path):
    folder = tmp_path / "dictionaries"
    folder.mkdir()
    written(folder, "b.xml", dictionary(description="from b"))
    written(folder, "a.xml", dictionary(description="from a"))
    written(folder, "notes.txt", "not a dictionary")
    registry = held_registry()
    assert registry.add_cfb_files(LocalFolder(str(folder)), "*.json") == (0, 0, 0)
    files, added, merged = registry.add_cfb_files(str(folder), "*.xml")
    assert files == 2 and added >= 6
    desk = registry.field_by_tag(7001)
    assert desk.fix.description == "from b"  # the file sorting last wins, whatever the listing's order
    assert branches(desk) == "a,b"  # each file's stem is its dialect


def test_add_cfb_files_is_all_or_nothing(tmp_path):
    for i, name in enumerate("abcde"):
        text = "<c><a></b></c>" if name == "c" else dictionary(7000 + i, f"Desk{name}")
        written(tmp_path, f"{name}.xml", text)
    registry = held_registry()
    before = registry.into_json()
    with pytest.raises(ValueError, match="c.xml"):
        registry.add_cfb_files(LocalFolder(str(tmp_path)), "*.xml", dialect="desk")
    assert registry.into_json() == before
    assert registry.get_field_by_tag(7000) is None


def test_sharing_is_refused_before_or_after_the_location(tmp_path):
    path = written(tmp_path, "venue.xml")
    registry = held_registry()
    registry.add_cfb_file(str(path))
    walk = iter(registry)
    before = registry.into_json()
    for call in (lambda: registry.add_cfb_file(str(path)), lambda: registry.add_cfb_file(5),
                 lambda: registry.add_cfb_files(str(tmp_path), "*.xml")):
        with pytest.raises(ValueError) as raised:
            call()
        assert raised.value.args[0] == SHARED
    with pytest.raises(TypeError):  # the folder is converted before the sharing is tested
        registry.add_cfb_files(5, "*.xml")
    assert registry.into_json() == before
    del walk
    registry.add_cfb_files(str(tmp_path), "*.xml")


@pytest.mark.parametrize("load", [
    lambda d: FixRegistry().add_json_file(str(d / "missing.json")),
    lambda d: FixRegistry().add_cfb_file(str(d / "missing.xml")),
    lambda d: FixRegistry.from_cfb_file(str(d / "missing.xml")),
])
def test_a_missing_dictionary_file_is_refused_naming_it(tmp_path, load):
    with pytest.raises(ValueError) as raised:
        load(tmp_path)
    assert str(raised.value).count("missing.") == 1
    # Refused as absent, never read as an empty document.
    assert str(raised.value).startswith('expected a file at "file://') and str(raised.value).endswith('", got nothing')
    assert list(tmp_path.iterdir()) == []


def test_missing_folders_read_as_nothing(tmp_path):
    assert FixRegistry().add_cfb_files(LocalFolder(str(tmp_path / "none")), "*.xml") == (0, 0, 0)
    assert len(FixRegistry.from_handle(str(tmp_path / "none"))) == len(FixRegistry())
    assert list(tmp_path.iterdir()) == []
