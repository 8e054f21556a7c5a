import errno
import io

import pytest

VARIANTS = [
    "EmptyMetadataKey", "DuplicateMetadataKey", "InvalidMetadataValue", "UnknownDataType",
    "InvalidDataType", "InvalidRecord", "InvalidArithmetic", "ArithmeticOverflow", "DivisionByZero",
    "InexactArithmetic", "Parse", "Json", "Codec", "Absent", "Conflict", "Unsupported",
    "InvalidSecret", "NotAtomic", "Remote", "Io", "Arrow", "Iceberg",
]

ARITHMETIC = {
    "InvalidArithmetic": TypeError,
    "ArithmeticOverflow": OverflowError,
    "DivisionByZero": ZeroDivisionError,
    "InexactArithmetic": ArithmeticError,
}

STORAGE = {
    "Absent": FileNotFoundError,
    "Conflict": FileExistsError,
    "Unsupported": io.UnsupportedOperation,
    "Io": OSError,  # kind Other
}


def expected_class(variant, route):
    if route == "arithmetic":
        return ARITHMETIC.get(variant, ValueError)
    if route == "storage":
        return STORAGE.get(variant, ValueError)
    return ValueError


def raised(t, *args, **kwargs):
    with pytest.raises(BaseException) as info:
        t.raise_error(*args, **kwargs)
    return info.value


@pytest.mark.parametrize("route", ["render", "record", "arithmetic", "storage"])
def test_every_variant_by_route(t, route):
    for variant in VARIANTS:
        error = raised(t, variant, route)
        want = expected_class(variant, route)
        assert type(error) is want, (variant, route, type(error))
        assert error.args == (t.error_message(variant),), (variant, route)


def test_storage_io_kinds(t):
    cases = [
        ("NotFound", FileNotFoundError),
        ("PermissionDenied", PermissionError),
        ("AlreadyExists", FileExistsError),
        ("NotADirectory", NotADirectoryError),
        ("IsADirectory", IsADirectoryError),
        ("TimedOut", OSError),
        ("Other", OSError),
        ("InvalidData", OSError),
    ]
    for kind, want in cases:
        error = raised(t, "Io", "storage", io_kind=kind)
        assert type(error) is want, kind
        assert error.args == (t.error_message("Io", io_kind=kind),), kind


def test_storage_directory_not_empty_carries_errno(t):
    error = raised(t, "Io", "storage", io_kind="DirectoryNotEmpty")
    message = t.error_message("Io", io_kind="DirectoryNotEmpty")
    assert type(error) is OSError
    assert error.args == (errno.ENOTEMPTY, message)
    assert error.errno == errno.ENOTEMPTY
    assert error.strerror == message


def test_only_storage_route_masks_credentials(t):
    path = "s3://user:hunter2@bucket/key?secret_access_key=abc"
    for variant in ["Absent", "Conflict", "NotAtomic", "InvalidRecord", "Remote", "Io"]:
        plain = t.error_message(variant, path=path)
        masked = t.mask_text(plain)
        assert "hunter2" in plain and "hunter2" not in masked, variant
        error = raised(t, variant, "storage", path=path)
        assert error.args[-1] == masked, variant
        assert "hunter2" not in str(error)
        # the ordinary route keeps the message as the error wrote it
        error = raised(t, variant, "render", path=path)
        assert error.args == (plain,), variant


def test_arithmetic_messages(t):
    assert raised(t, "ArithmeticOverflow", "arithmetic").args == ("add overflows i64",)
    assert raised(t, "DivisionByZero", "arithmetic").args == ("divide by zero",)
    # the same variants through the ordinary route are ValueError
    assert type(raised(t, "ArithmeticOverflow")) is ValueError


# A refused storage option keeps the key it names and the words saying what
# is wrong; only values after secret-named keys are masked.
@pytest.mark.parametrize("uri, options, message", [
    ("s3://b/k?access_key_id=AKIA1&access_key_id=AKIA2", None,
     "access_key_id: duplicate S3 filesystem option"),
    ("s3://b/k?my_secret=hunter2", None, "my_secret: unknown S3 filesystem option"),
    ("s3://b/k", {"secret_token": "hunter2"}, "secret_token: unknown S3 filesystem option"),
    ("s3://b/k?regoin=x", None, "regoin: unknown S3 filesystem option"),
])
def test_option_refusals_keep_their_words(uri, options, message):
    from kestrum._native import IOBase

    with pytest.raises(ValueError) as info:
        IOBase.from_uri(uri, options=options)
    text = str(info.value)
    assert text == "invalid S3 filesystem options expression at byte 0: " + message
    assert "AKIA" not in text and "hunter2" not in text


@pytest.mark.parametrize("text, shown", [
    ("access_key_id: duplicate S3 filesystem option", None),
    ("password: hunter2", "password: ***"),
    ("token=unknown S3 filesystem option", "token=*** S3 filesystem option"),
    ("expected an access token: invalid schema JSON: expected value", None),
    ("the metadata server at http://h/t answered no token: Connection refused", None),
    ("the access token: abc123", "the access token: ***"),
    ("xexpected an access token: abc123", "xexpected an access token: ***"),
])
def test_mask_keeps_message_words_and_hides_values(t, text, shown):
    assert t.mask_text(text) == (shown or text)
