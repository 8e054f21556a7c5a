"""The URI reader agrees with Python's urllib on the components of URLs it
accepts, and percent decoding agrees with urllib.parse.unquote."""
import urllib.parse

import pytest

from kestrum._native import Uri

URLS = [
    "http://www.ietf.org/rfc/rfc2396.txt",
    "ftp://ftp.is.co.za/rfc/rfc1808.txt",
    "ldap://[2001:db8::7]/c=GB?objectClass?one",
    "telnet://192.0.2.16:80/",
    "foo://example.com:8042/over/there?name=ferret#nose",
    "https://user:pw@host.example:8443/a/b;c?x=1&y=%7E#frag",
    "s3://bucket/key/with/slashes.parquet",
    "http://h/?",
    "http://h/#",
    "mailto:John.Doe@example.com",
    "urn:oasis:names:specification:docbook:dtd:xml:4.1.2",
]


@pytest.mark.parametrize("text", URLS)
def test_components_match_urlsplit(text):
    u = Uri.from_str(text)
    split = urllib.parse.urlsplit(text)
    assert u.scheme == split.scheme
    assert u.authority == split.netloc
    assert u.path == split.path
    assert (u.query() or "") == split.query
    assert (u.fragment() or "") == split.fragment
    if split.port is not None:
        assert u.port == split.port
    if split.username is not None:
        assert u.user == split.username and u.password == split.password


@pytest.mark.parametrize("text", ["a%20b", "%C3%A9t%C3%A9", "100%25", "a+b%2B", "%2F%3F%23", "x%e2%82%acy"])
def test_decoding_matches_unquote(text):
    assert Uri.from_str("x:" + text).path_text(decode=True) == urllib.parse.unquote(text, errors="strict")
