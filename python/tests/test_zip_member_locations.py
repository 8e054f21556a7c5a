"""Places inside zip archives named by a file location's fragment, from
Python: members, folders and archives inside archives, checked against
zipfile."""
import io
import zipfile

import pytest

from kestrum._native import IOBase, Text


@pytest.fixture
def archive(tmp_path):
    inner = io.BytesIO()
    with zipfile.ZipFile(inner, "w") as z:
        z.writestr("part=a/x.txt", "inside the inner archive")
    path = tmp_path / "outer.zip"
    with zipfile.ZipFile(path, "w", compression=zipfile.ZIP_DEFLATED) as z:
        z.writestr("2026/01/day.csv", "a,b\n1,2\n")
        z.writestr("2026/01/other.csv", "c\n3\n")
        z.writestr("notes/\u00e9t\u00e9 plan.txt", "summer")
        z.writestr("inner.zip", inner.getvalue())
    return path


@pytest.mark.parametrize("open_place", [IOBase, IOBase.from_uri], ids=["IOBase", "from_uri"])
@pytest.mark.parametrize(
    "fragment, content",
    [
        ("2026/01/day.csv", b"a,b\n1,2\n"),
        ("notes/%C3%A9t%C3%A9%20plan.txt", "summer".encode()),
        ("inner.zip//part=a/x.txt", b"inside the inner archive"),
    ],
)
def test_a_member_location_reads_the_member(archive, open_place, fragment, content):
    member = open_place(f"{archive.as_uri()}#{fragment}")
    # A member whose name is text presents its plain-text records.
    assert type(member) is (Text if fragment.endswith(".txt") else IOBase)
    assert member.read_bytes() == content
    assert member.cursor().read() == content


@pytest.mark.parametrize(
    "fragment, members",
    [("2026/01/", ["2026/01/day.csv", "2026/01/other.csv"]), ("inner.zip//", ["inner.zip//part=a"])],
    ids=["folder", "inner-archive-root"],
)
def test_a_folder_inside_an_archive_lists_its_members(archive, fragment, members):
    folder = IOBase(f"{archive.as_uri()}#{fragment}")
    listed = sorted(str(entry.uri) for entry in folder.iterdir())
    assert listed == [f"{archive.as_uri()}#{member}" for member in members]


def test_a_missing_member_or_archive_is_not_found(archive, tmp_path):
    with pytest.raises(FileNotFoundError):
        IOBase(f"{archive.as_uri()}#no/such.txt").read_bytes()
    with pytest.raises(FileNotFoundError):
        IOBase(f"{(tmp_path / 'none.zip').as_uri()}#a.txt").read_bytes()


# Only archives held in local files mount: a member of an archive on an
# object store is refused, never answered by the whole object with the
# member's name dropped.
@pytest.mark.parametrize("location", ["s3://b/a.zip#x.csv", "gs://b/a.zip#x.csv", "az://b/a.zip#in/x.csv"])
@pytest.mark.parametrize("open_place", [IOBase, IOBase.from_uri], ids=["IOBase", "from_uri"])
def test_a_member_of_an_archive_on_an_object_store_is_refused(location, open_place):
    scheme = location.split(":")[0]
    with pytest.raises(io.UnsupportedOperation) as refused:
        open_place(location)
    assert str(refused.value) == (
        f'filesystem "{scheme}" does not support mounting a zip archive from a location this backend cannot hold')


def test_a_member_name_cannot_climb_out_of_the_archive(archive):
    with pytest.raises((ValueError, OSError)):
        IOBase(f"{archive.as_uri()}#../../etc/passwd").read_bytes()


def _plain_archive(tmp_path):
    path = tmp_path / "shared.zip"
    with zipfile.ZipFile(path, "w") as z:
        z.writestr("kept.txt", "kept")
    return path


# Handles opened on one archive apart from each other each write from the
# archive as it stands, so that no commit drops a member another made.
@pytest.mark.parametrize("whole", [False, True], ids=["edits", "whole"])
def test_handles_opened_apart_keep_each_others_members(tmp_path, whole):
    archive = _plain_archive(tmp_path)
    location = archive.as_uri()
    first, second = IOBase(location + "#A.bin"), IOBase(location + "#B.bin")
    if whole:
        assert second.size == 0  # mounted before the other write
        first.write_bytes(b"a")
        second.write_bytes(b"b")
    else:
        first.pwrite(0, b"a")
        second.pwrite(0, b"b")
        first.flush()
        second.flush()
    with zipfile.ZipFile(archive) as z:
        assert z.testzip() is None
        assert {name: z.read(name) for name in z.namelist()} == {"kept.txt": b"kept", "A.bin": b"a", "B.bin": b"b"}


# A member another handle has rewritten since this one loaded it refuses
# this handle's flush and close, and keeps the other's content.
def test_a_stale_member_edit_is_refused_on_flush_and_close(tmp_path):
    archive = _plain_archive(tmp_path)
    first, second = IOBase(archive.as_uri() + "#kept.txt"), IOBase(archive.as_uri() + "#kept.txt")
    first.pwrite(0, b"ONE!")
    second.pwrite(0, b"TWO!")
    first.flush()
    for finish in (second.flush, second.close):
        with pytest.raises(FileExistsError, match="another handle has since written"):
            finish()
    with zipfile.ZipFile(archive) as z:
        assert z.read("kept.txt") == b"ONE!"


@pytest.mark.parametrize("finish", ["close", "with"])
def test_closing_a_member_location_writes_what_it_holds(tmp_path, finish):
    archive = _plain_archive(tmp_path)
    handle = IOBase(archive.as_uri() + "#new.bin")
    if finish == "close":
        handle.pwrite(0, b"held")
        handle.close()
    else:
        with handle as scoped:
            scoped.pwrite(0, b"held")
    with zipfile.ZipFile(archive) as z:
        assert z.read("new.bin") == b"held" and z.testzip() is None


# Touching a member name makes the member when the archive lacks it and
# keeps the bytes of one that stands.
def test_touching_a_member_creates_it_and_keeps_what_stands(tmp_path):
    archive = _plain_archive(tmp_path)
    for name in ("touched.txt", "kept.txt"):
        IOBase(f"{archive.as_uri()}#{name}").touch()
    with zipfile.ZipFile(archive) as z:
        assert z.testzip() is None
        assert {name: z.read(name) for name in z.namelist()} == {"kept.txt": b"kept", "touched.txt": b""}


# mkdir on a place in an archive adds the folder's directory entry (once),
# keeps every member, and returns the folder of the same archive; a member
# file of exactly that name stands and is refused.
@pytest.mark.parametrize("fragment, entry", [("new", "new/"), ("a/b/", "a/b/")])
def test_mkdir_in_an_archive_adds_a_folder_entry(tmp_path, fragment, entry):
    archive = _plain_archive(tmp_path)
    for _ in range(2):
        folder = IOBase(f"{archive.as_uri()}#{fragment}").mkdir()
        assert folder.is_dir() and str(folder.uri) == f"{archive.as_uri()}#{entry.rstrip('/')}"
    with zipfile.ZipFile(archive) as z:
        assert z.testzip() is None
        assert sorted(z.namelist()) == sorted(["kept.txt", entry])


def test_mkdir_on_a_member_file_is_refused(tmp_path):
    archive = _plain_archive(tmp_path)
    before = archive.read_bytes()
    with pytest.raises(FileExistsError, match="kept.txt"):
        IOBase(f"{archive.as_uri()}#kept.txt").mkdir()
    assert archive.read_bytes() == before
