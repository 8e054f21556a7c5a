"""FixRegistry documents and folders: JSON snapshots and pickles, registry
folders on a local folder, an in-memory filesystem and a moto S3 bucket,
added document files, and the module's FIX functions, the process-wide
registry among them in fresh processes."""
import json
import os
import subprocess
import sys
import textwrap

import pyarrow.fs as pafs
import pytest

import kestrum._native as native
from kestrum._native import Field, FixRegistry, FsFolder, LocalFolder

SHARED = "this registry is shared with a message or installed as the process default; build a new one"


def fixed(name, tag, dtype="utf8", **entries):
    f = Field(name, dtype)
    f.metadata["FIX:tag"] = str(tag)
    for key, value in entries.items():
        f.metadata[f"FIX:{key}"] = value
    return f


def sample():
    registry = FixRegistry()
    registry.set_codeset("SideCodeSet", [{"value": "1", "name": "Buy"}, {"value": "2", "name": "Sell"}])
    for field in (fixed("MsgType", 35), fixed("Side", 54, codeset="SideCodeSet"), fixed("Symbol", 55), fixed("ClOrdID", 11),
                  fixed("Account", 1), fixed("PartyID", 448), fixed("NoPartyIDs", 453, "int32")):
        registry.insert(field)
    item = {"name": "item", "nullable": False, "dtype": {"type": "struct", "fields": [
        {"name": "PartyID", "dtype": {"type": "string"}, "nullable": True, "metadata": {"FIX:tag": "448"}}]}}
    group = Field.from_json(json.dumps({"name": "Parties", "nullable": True, "metadata": {"FIX:counter": "453"},
                                        "dtype": {"type": "serie", "field": item}}))
    registry.insert(group)
    registry.register_msgtype("D", "NewOrderSingle")
    return registry


# ---- documents -------------------------------------------------------------------------

def test_json_snapshot_reads_back_equal_and_through_python_json():
    registry = sample()
    text = registry.into_json()
    assert sorted(json.loads(text)) == ["codesets", "components", "fields", "groups"]
    again = FixRegistry.from_json(text)
    assert again == registry and again.into_json() == text
    assert again.stable_hash() == registry.stable_hash()
    assert FixRegistry.from_json(json.dumps(json.loads(text))) == registry
    with pytest.raises(TypeError, match="while processing|str"):
        FixRegistry.from_json(5)
    with pytest.raises(ValueError):
        FixRegistry.from_json('{"fields": [')


def test_stable_hash_is_the_same_in_another_process():
    script = textwrap.dedent("""
        import sys
        from kestrum._native import FixRegistry
        print(FixRegistry.from_json(sys.stdin.read()).stable_hash())
    """)
    registry = sample()
    done = subprocess.run([sys.executable, "-c", script], input=registry.into_json(), capture_output=True, text=True,
                          check=True)
    assert int(done.stdout) == registry.stable_hash()


# ---- folders ---------------------------------------------------------------------------

def local_folder(tmp_path):
    return LocalFolder(str(tmp_path / "registry")), tmp_path / "registry"


def memory_folder(tmp_path):
    fsspec = pytest.importorskip("fsspec")
    memory = fsspec.filesystem("memory")
    root = f"/fix-{tmp_path.name}"
    memory.mkdir(root)
    return FsFolder(pafs.PyFileSystem(pafs.FSSpecHandler(memory)), root), None


def shard_of(tag):
    return f"fields/{tag // 100:09d}.json"


def check_commits(folder, write_foreign, foreign_exists):
    registry = sample()
    first = registry.commit(folder)
    assert list(first) == ["written", "skipped", "removed"]
    assert shard_of(54) in first["written"] and shard_of(65003) in first["written"]
    assert "groups/Parties.json" in first["written"] and first["removed"] == []
    assert "components/fixmsg.json" in first["written"]
    write_foreign()
    second = registry.commit(folder)
    assert second == {"written": [], "skipped": len(first["written"]), "removed": []}
    assert FixRegistry.from_handle(folder) == registry

    changed = FixRegistry.from_handle(folder)
    changed.update(fixed("Symbol", 55, description="the instrument"))
    third = changed.commit(folder)
    # Symbol is a column of the fixed row: the row's document moves with it.
    assert third["written"] == ["components/fixmsg.json", shard_of(55)] and third["removed"] == []
    assert FixRegistry.from_handle(folder) == changed

    changed.remove("Parties")
    fourth = changed.commit(folder)
    assert "groups/Parties.json" in fourth["removed"]
    assert foreign_exists()
    assert FixRegistry.from_handle(folder) == changed
    assert changed.write_into(folder) is None


def test_local_folder_commits(tmp_path):
    folder, path = local_folder(tmp_path)
    foreign = path / "groups" / "README.txt"
    check_commits(folder, lambda: foreign.write_text("kept"), foreign.exists)
    # A path text names the same folder.
    assert FixRegistry.from_handle(str(path)) == FixRegistry.from_handle(folder)


def test_in_memory_filesystem_commits(tmp_path):
    folder, _ = memory_folder(tmp_path)
    foreign = folder / "groups" / "notes.txt"
    check_commits(folder, lambda: foreign.write_bytes(b"kept"), foreign.exists)


def test_two_fields_on_one_tag_read_back_from_the_registrys_own_snapshots(tmp_path):
    # Insert files a second name on a held tag as a field of its own (Side and
    # BuySell on 54): the registry's snapshot and folder hold both, and read back.
    registry = sample()
    registry.insert(fixed("BuySell", 54))
    assert registry.get_field_by_name("BuySell") is not None
    assert FixRegistry.from_json(registry.into_json()) == registry
    folder, _ = local_folder(tmp_path)
    registry.write_into(folder)
    assert FixRegistry.from_handle(folder) == registry


def test_a_missing_folder_loads_a_new_registry(tmp_path):
    assert FixRegistry.from_handle(str(tmp_path / "absent")) == FixRegistry()
    assert not (tmp_path / "absent").exists()


def test_a_malformed_document_names_itself(tmp_path):
    folder, path = local_folder(tmp_path)
    sample().commit(folder)
    (path / "fields" / "000000000.json").write_text("{")
    with pytest.raises(ValueError, match="000000000.json"):
        FixRegistry.from_handle(folder)


MISSING_MEMBER = {"name": "Hdr", "nullable": True, "metadata": {}, "dtype": {"type": "struct", "fields": [
    {"name": "Gone", "dtype": {"type": "string"}, "nullable": True, "metadata": {"FIX:field": "Gone"}}]}}
MISSING_COMPONENT = {"name": "A", "nullable": True, "metadata": {}, "dtype": {"type": "struct", "fields": [
    {"name": "Missing", "dtype": {"type": "null"}, "nullable": True, "metadata": {"FIX:component": "Missing"}}]}}


@pytest.mark.parametrize("document, content, reason", [
    ("fields/000000001.json", [{"name": "Foo", "dtype": {"type": "string"}, "nullable": True,
                                "metadata": {"FIX:tag": "99"}}],
     "invalid record value at Foo: expected a tag of shard 1, from 100 to 199, got tag 99"),
    ("codesets/Side.json", {"name": "SideCodeSet", "codes": [{"value": "1", "name": "Buy"}]},
     "invalid record value at SideCodeSet: expected the code set name to equal its filename stem"),
    ("fields/0.json", {}, "invalid record value at fields: expected a JSON array of field documents"),
    # Definitions are built once every document is read: a refusal still
    # names the document the definition came from.
    ("components/Hdr.json", MISSING_MEMBER, 'expected a fields at "Gone in '),
    # A reference to a definition no document states is refused before any
    # definition is built, and also names the document that states it.
    ("components/A.json", MISSING_COMPONENT, 'expected a components at "Missing in '),
])
def test_a_refused_folder_document_is_located_by_its_url(tmp_path, document, content, reason):
    target = tmp_path / document
    target.parent.mkdir(parents=True)
    target.write_text(json.dumps(content))
    with pytest.raises(ValueError) as refused:
        FixRegistry.from_handle(str(tmp_path))
    message = str(refused.value)
    assert reason in message
    assert " in " + target.as_uri() in message


def test_commit_runs_on_a_shared_registry(tmp_path):
    registry = sample()
    view = registry.msgtype("D")
    assert registry.commit(str(tmp_path / "r"))["written"]
    del view


def test_location_refusals(tmp_path):
    with pytest.raises(TypeError):
        FixRegistry.from_handle(5)


@pytest.fixture(scope="module")
def s3_bucket():
    pytest.importorskip("moto")
    boto3 = pytest.importorskip("boto3")
    from store_servers import moto_server

    with moto_server() as url:
        client = boto3.client("s3", endpoint_url=url, aws_access_key_id="testing", aws_secret_access_key="testing",
                              region_name="us-east-1")
        client.create_bucket(Bucket="fixreg")
        options = {"endpoint": url, "access_key_id": "testing", "secret_access_key": "testing",
                   "region": "us-east-1"}
        yield client, options


@pytest.mark.usefixtures("isolated_store_environment")
def test_s3_bucket_commits(s3_bucket):
    client, options = s3_bucket
    folder = native.S3Folder("s3://fixreg/registry/", options=options)
    key = "registry/groups/foreign.txt"

    def exists():
        return client.list_objects_v2(Bucket="fixreg", Prefix=key).get("KeyCount", 0) == 1

    check_commits(folder, lambda: client.put_object(Bucket="fixreg", Key=key, Body=b"kept"), exists)


# ---- added document files --------------------------------------------------------------

@pytest.mark.parametrize("member, message", [
    # an absence names the document after the missing name
    ({"FIX:field": "Nope"}, 'expected a fields at "Nope in {uri}", got nothing'),
    # a record refusal keeps its path and ends its reason with the document
    ({"FIX:field": "Nope", "FIX:component": "Other"},
     "invalid record value at x: expected exactly one FIX field, component, or group reference in {uri}"),
])
def test_a_refused_json_file_names_itself_after_the_refusal(tmp_path, member, message):
    document = tmp_path / "dictionary.json"
    component = {"name": "A", "nullable": True, "metadata": {},
                 "dtype": {"type": "struct", "fields": [{"name": "x", "dtype": {"type": "null"}, "nullable": True,
                                                         "metadata": member}]}}
    document.write_text(json.dumps({"codesets": [], "fields": [], "groups": [], "components": [component]}))
    with pytest.raises(ValueError) as raised:
        FixRegistry().add_json_file(str(document))
    assert str(raised.value) == message.format(uri=document.as_uri())


def test_a_refused_fold_of_a_json_file_comes_as_the_fold_refuses_it(tmp_path):
    def target():
        registry = FixRegistry()
        registry.add_field(Field("Alpha", "utf8", metadata={"FIX:tag": "5001"}))
        return registry
    snapshot = FixRegistry()
    snapshot.add_field(Field("alpha", "int64", metadata={"FIX:tag": "5003"}))
    document = tmp_path / "dictionary.json"
    document.write_text(snapshot.into_json())
    with pytest.raises(ValueError) as merged:
        target().merge_with(FixRegistry.from_json(snapshot.into_json()))
    registry = target()
    before = registry.into_json()
    with pytest.raises(ValueError) as added:
        registry.add_json_file(str(document))
    assert str(added.value) == str(merged.value)
    assert registry.into_json() == before


def test_add_json_file_folds_a_snapshot(tmp_path):
    document = tmp_path / "dictionary.json"
    document.write_text(sample().into_json())
    registry = FixRegistry()
    added, merged = registry.add_json_file(str(document))
    assert added >= 6 and merged >= 0
    assert registry["Parties[0].PartyID"].fix.tag == 448 and registry.codeset("SideCodeSet")

    broken = tmp_path / "broken.json"
    broken.write_text('{"fields": [')
    before = registry.into_json()
    with pytest.raises(ValueError, match="broken.json"):
        registry.add_json_file(str(broken))
    assert registry.into_json() == before

    view = registry.msgtype("D")
    with pytest.raises(ValueError) as raised:
        registry.add_json_file(5)  # sharing is tested before the location
    assert raised.value.args[0] == SHARED
    del view


# ---- module functions ------------------------------------------------------------------

def test_fix_schema_tags_and_own_fields():
    tags = native.fix_schema_tags()
    assert len(tags) == 127 and len(set(tags)) == 127
    assert tags[:8] == [65003, 65062, 65063, 65023, 65021, 65025, 65053, 52]
    assert tags[-5:] == [93, 89, 10, 65049, 65027]
    assert tags.index(9) == tags.index(1907) + 1
    assert 65026 not in tags and not set(range(65068, 65078)) & set(tags)
    assert native.fix_schema_tags() == tags

    own = native.fix_crate_fields()
    assert [f.fix.tag for f in own] == sorted(f.fix.tag for f in own) and own[0].fix.tag == 65003
    own[0].fix.description = "changed"
    assert native.fix_crate_fields()[0].fix.description == "When the event happened: the settled instant, UTC."


# The replacement of an instrument identifier is documented under the
# definition's display name; its plan reads the definition's own name.
@pytest.mark.parametrize("name, display, source", [("omsinstrumentid", "OmsInstrumentId", "OMSINSTRUMENTID"),
                                                   ("ullinkinstrumentid", "UllinkInstrumentId", "ULLINKINSTRUMENTID")])
def test_own_instrument_identifiers_document_their_replacement(name, display, source):
    [own] = [f for f in native.fix_crate_fields() if f.name == name]
    [entry] = json.loads(own.metadata["FIX:replacements"])
    assert entry["doc"] == f"{display} names an instrument under the {source} source"
    assert f"securityaltid: {name}," in entry["plan"]


def test_fix_schema_over_a_registry():
    registry = sample()
    root = native.fix_schema(registry)
    names = [c.name for c in root]
    assert root.name == "fix" and not root.nullable and names[-1] == "fixentries"
    assert names.index("Parties") == names.index("NoPartyIDs") + 1
    assert not root.field("currunix").nullable and root.field("Symbol").nullable
    assert root.field("Symbol").metadata["display"] == "Symbol"
    assert [c.name for c in native.fix_schema(registry, "row")] == names
    empty = native.fix_schema(FixRegistry(), name="row")
    assert "Symbol" not in [c.name for c in empty]
    with pytest.raises(TypeError) as raised:
        native.fix_schema(5)
    assert "while processing 'registry'" in raised.value.__notes__
    with pytest.raises(TypeError) as raised:
        native.fix_schema(registry, 5)
    assert "while processing 'name'" in raised.value.__notes__


def run_fresh(script, env=None, home=None, stdin=""):
    environment = {k: v for k, v in os.environ.items() if k != "KESTRUM_FIX_REGISTRY"}
    if home is not None:
        environment["HOME"] = str(home)
        environment["XDG_CONFIG_HOME"] = str(home / ".config")
    environment.update(env or {})
    return subprocess.run([sys.executable, "-c", textwrap.dedent(script)], env=environment, capture_output=True,
                          text=True, input=stdin)


def test_install_then_resolve_in_a_fresh_process(tmp_path):
    done = run_fresh("""
        from kestrum._native import FixRegistry, Field, global_registry, install_global_registry, fix_schema
        r = FixRegistry()
        f = Field("Symbol", "utf8"); f.metadata["FIX:tag"] = "55"
        r.insert(f)
        install_global_registry(r)
        r.remove(55)
        g = global_registry()
        assert g[55].name == "Symbol" and g == global_registry()
        assert "Symbol" in [c.name for c in fix_schema()]
        try:
            g.insert(f)
        except ValueError as e:
            assert str(e).startswith("this registry is shared"), e
        try:
            install_global_registry(r)
        except ValueError as e:
            print(e)
    """, home=tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == (  # the core's conflict message, its path quoted
        'expected to create a fix registry at "the process default, already resolved", got an existing fix registry')


def test_resolve_then_install_is_refused(tmp_path):
    done = run_fresh("""
        from kestrum._native import FixRegistry, global_registry, install_global_registry
        assert global_registry() == FixRegistry()
        try:
            install_global_registry(FixRegistry())
        except ValueError as e:
            print("refused")
    """, home=tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "refused"


@pytest.mark.parametrize("setting, outcome", [
    ("folder", "loaded"),
    ("unset", "new"),
    ("", "refused"),
    ("s3://bucket/registry/", "refused"),
    ("missing", "refused"),
])
def test_registry_variable(tmp_path, setting, outcome):
    folder = tmp_path / "committed"
    registry = sample()
    registry.commit(str(folder))
    env = {}
    if setting == "folder":
        env["KESTRUM_FIX_REGISTRY"] = str(folder)
    elif setting == "missing":
        env["KESTRUM_FIX_REGISTRY"] = str(tmp_path / "nothing")
    elif setting != "unset":
        env["KESTRUM_FIX_REGISTRY"] = setting
    done = run_fresh(f"""
        import sys
        from kestrum._native import FixRegistry, global_registry
        try:
            g = global_registry()
        except ValueError as e:
            print("refused")
            sys.exit(0)
        expected = FixRegistry.from_json(sys.stdin.read())
        print("loaded" if g == expected else "new" if g == FixRegistry() else "other")
    """, env=env, home=tmp_path / "home", stdin=registry.into_json())
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == outcome
