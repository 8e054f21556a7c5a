"""Field locations, HTTP locations, content types and encodings as Url,
MimeType and MediaType objects."""
import pytest

from kestrum._native import Field, MediaType, MimeType, Uri, Url


def test_locations(tmp_path, monkeypatch):
    f = Field("a", "int32")
    assert f.location is None and f.http_location is None
    f.set_location("HTTPS://example.com/a?b#c")
    assert type(f.location) is Url and str(f.location) == "https://example.com/a?b#c"
    assert f.metadata["location"] == "https://example.com/a?b#c"
    f.set_http_location(Uri("arn:aws:s3:::bucket/k.csv"))
    assert str(f.http_location) == "s3://bucket/k.csv"
    monkeypatch.chdir(tmp_path)
    f.set_http_location(Uri("urn:lake:x"))
    assert f.http_location == Url.from_path(tmp_path) / "lake" / "x"
    with pytest.raises(TypeError, match="expected a kestrum.Url, kestrum.Uri, kestrum.Urn, kestrum.Arn"):
        f.set_location(3)
    assert str(f.remove_location()) == "https://example.com/a?b#c" and f.location is None
    assert f.remove_location() is None
    assert f.remove_http_location() is not None and f.http_location is None


def test_content_type_and_encoding():
    f = Field("a", "utf8")
    assert f.mime_type == MimeType.OCTET_STREAM and str(f.media_type) == "application/octet-stream"
    f.set_mime_type("csv")
    assert f.metadata["HTTP:content-type"] == "text/csv" and f.mime_type == MimeType.CSV
    f.set_media_type("text/csv;charset=utf8;encodings=gzip,br")
    assert f.metadata["HTTP:content-type"] == "text/csv; charset=utf-8"
    assert f.metadata["HTTP:content-encoding"] == "gzip, br"
    assert f.media_type == MediaType("text/csv;charset=utf-8;encodings=gzip,br")
    with pytest.raises(ValueError, match="media encoding has no registered HTTP Content-Encoding token"):
        f.set_media_type("text/csv;encodings=xz")
    assert f.metadata["HTTP:content-encoding"] == "gzip, br"
    assert f.remove_media_type() == MediaType("text/csv;charset=utf-8;encodings=gzip,br")
    assert f.remove_media_type() is None and f.remove_mime_type() is None
    f.set_mime_type(MimeType.JSON)
    assert f.remove_mime_type() == MimeType.JSON
    hash(f)
    with pytest.raises(TypeError, match="a hashed Field is frozen"):
        f.set_mime_type(3)
