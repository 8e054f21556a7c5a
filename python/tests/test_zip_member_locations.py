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


def test_a_folder_inside_an_archive_lists_its_members(archive):
    folder = IOBase(f"{archive.as_uri()}#2026/01/")
    listed = sorted(str(entry.uri) for entry in folder.iterdir())
    assert listed == [f"{archive.as_uri()}#2026/01/day.csv", f"{archive.as_uri()}#2026/01/other.csv"]


def test_a_missing_member_or_archive_is_not_found(archive, tmp_path):
    with pytest.raises(FileNotFoundError):
        IOBase(f"{archive.as_uri()}#no/such.txt").read_bytes()
    with pytest.raises(FileNotFoundError):
        IOBase(f"{(tmp_path / 'none.zip').as_uri()}#a.txt").read_bytes()


def test_a_member_name_cannot_climb_out_of_the_archive(archive):
    with pytest.raises((ValueError, OSError)):
        IOBase(f"{archive.as_uri()}#../../etc/passwd").read_bytes()
