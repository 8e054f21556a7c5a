"""Exceptions raised by Python storage objects, through the system's errors
and back out as exceptions of the same family."""

import errno
import io

import pytest


class Unprintable(Exception):
    def __str__(self):
        raise RuntimeError("no text")


@pytest.mark.parametrize(
    ("raised", "expected", "message"),
    [
        (FileNotFoundError("gone"), FileNotFoundError, "expected a resource at \"s3://bucket/key\", got nothing"),
        (FileExistsError("there"), FileExistsError, "expected to create a resource at \"s3://bucket/key\", got an existing resource"),
        (PermissionError("denied"), PermissionError, "codec I/O error: PermissionError: denied"),
        (NotADirectoryError("x"), NotADirectoryError, "codec I/O error: NotADirectoryError: x"),
        (IsADirectoryError("x"), IsADirectoryError, "codec I/O error: IsADirectoryError: x"),
        (NotImplementedError("no"), io.UnsupportedOperation, "filesystem \"memfs\" does not support move"),
        (io.UnsupportedOperation("no"), io.UnsupportedOperation, "filesystem \"memfs\" does not support move"),
        (OSError(errno.ENOSYS, "nosys"), io.UnsupportedOperation, "filesystem \"memfs\" does not support move"),
        (OSError(errno.EOPNOTSUPP, "x"), io.UnsupportedOperation, "filesystem \"memfs\" does not support move"),
        (ValueError("bad"), OSError, "codec I/O error: ValueError: bad"),
        (OSError("no errno"), OSError, "codec I/O error: OSError: no errno"),
        (Unprintable(), OSError, "codec I/O error: Unprintable: <exception str() failed>"),
    ],
)
def test_exceptions_come_back_in_their_family(t, raised, expected, message):
    with pytest.raises(expected) as caught:
        t.storage_error_roundtrip(raised, "move", "s3://bucket/key", "memfs")
    assert type(caught.value) is expected
    assert caught.value.args == (message,)


def test_directory_not_empty_carries_the_platform_errno(t):
    with pytest.raises(OSError) as caught:
        t.storage_error_roundtrip(OSError(errno.ENOTEMPTY, "busy"), "delete_dir_contents", "/d", "local")
    assert caught.value.errno == errno.ENOTEMPTY
    assert caught.value.strerror.startswith("codec I/O error: OSError: [Errno")


def test_credentials_never_reach_the_message(t):
    secret_path = "s3://AKIDEXAMPLE:wJalrXUtnFEMI@bucket/key?X-Amz-Signature=abcdef"
    variant, message = t.storage_error_variant(FileNotFoundError("gone"), secret_path)
    assert variant == "Absent"
    assert "wJalrXUtnFEMI" not in message and "abcdef" not in message
    variant, message = t.storage_error_variant(ValueError("token=s3cr3t failed"), "/p")
    assert variant == "Io" and "s3cr3t" not in message


@pytest.mark.parametrize(
    ("raised", "answer"),
    [
        (PermissionError("x"), True),
        (OSError(errno.EIO, "io"), True),
        (OSError("plain"), True),
        (FileNotFoundError("x"), False),
        (IsADirectoryError("x"), False),
        (OSError(errno.ENOTEMPTY, "x"), False),
        (OSError(errno.ENOSYS, "x"), False),
        (ValueError("x"), False),
    ],
)
def test_may_be_directory_error(t, raised, answer):
    assert t.may_be_directory_error(raised) is answer
