/*
 * Checks reading and editing the last segment of a URI path, and carrying such edits back into
 * whole URIs and URLs. The path functions work on plain text and return a new path, an error or
 * nullopt. uri_with_edited_path then builds a URI from the result, and narrow_edit turns that into
 * a Url again. The later tests cover query and fragment edits, and facts about local files, for
 * which a temporary folder is filled and removed.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kestrum/media_type/media_type.h"
#include "kestrum/mime_type/mime_type.h"
#include "kestrum/uri/file_name.h"
#include "kestrum/uri/uri.h"

namespace kestrum::uri {
namespace {

// The target is the kind of text that was refused, and the position counts within the value passed
// in, not within the path being edited.
std::string parse_error(std::string_view target, int position, std::string_view reason) {
  return "invalid " + std::string(target) + " expression at byte " + std::to_string(position) + ": " +
         std::string(reason);
}

// Shows either the new path or the error message, so one table can mix both outcomes.
std::string shown(const Result<std::string>& r) { return r ? *r : r.error().message(); }

TEST(UriFileName, Readers) {
  struct Case {
    std::string_view path;
    std::optional<std::string_view> name, stem, extension;
    std::vector<std::string_view> extensions;
  };
  // A leading dot belongs to the name and starts no extension. A trailing dot gives no single
  // extension, yet the list still records it as an empty entry if another dot came before: a.b.
  // gives b and an empty text, while notes. gives an empty list. A path ending in a slash has no
  // file name at all.
  const Case cases[] = {
      {"/d/a.tar.gz", "a.tar.gz", "a.tar", "gz", {"tar", "gz"}},
      {"/d/.bashrc", ".bashrc", ".bashrc", std::nullopt, {}},
      {"notes.", "notes.", "notes.", std::nullopt, {}},
      {"/README", "README", "README", std::nullopt, {}},
      {"/.config.json", ".config.json", ".config", "json", {"json"}},
      {"a.b.", "a.b.", "a.b.", std::nullopt, {"b", ""}},
      {"a..b", "a..b", "a.", "b", {"", "b"}},
      {"/d/", std::nullopt, std::nullopt, std::nullopt, {}},
      {"", std::nullopt, std::nullopt, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(path_file_name(c.path), c.name) << c.path;
    EXPECT_EQ(path_stem(c.path), c.stem) << c.path;
    EXPECT_EQ(path_extension(c.path), c.extension) << c.path;
    EXPECT_EQ(path_extensions(c.path), c.extensions) << c.path;
  }
}

TEST(UriFileName, Writers) {
  const std::string name_target = "uri file name";
  const std::string ext = "uri extension";
  struct Case {
    std::string_view path;
    std::string result;
  };
  // set_file_name
  const std::tuple<std::string_view, std::string_view, std::string> names[] = {
      {"/data/", "x.csv", "/data/x.csv"},
      {"", "a", "a"},
      {"a", "b", "b"},
      {"/d/old", "new", "/d/new"},
      {"/d/x", "a/b", parse_error(name_target, 1, "resource path value must contain exactly one segment")},
      {"/d/x", "..", parse_error(name_target, 0, "a dot segment addresses a directory rather than naming a resource")},
      {"/d/x", "a b", parse_error(name_target, 1, "character is not permitted in this URI component")},
      {"/d/x", "a%20b", "/d/a%20b"},
      {"/d/x", "a%2fb", "/d/a%2Fb"},
      {"/d/x", "%G1", parse_error(name_target, 0, "percent escape must contain exactly two hexadecimal digits")},
      {"/d/x", "", parse_error(name_target, 0, "file name must not be empty")},
  };
  // The last segment is replaced, or filled in if the path ends in a slash. The value must already
  // be valid URI text: a raw space is refused, %20 is kept, and %2f is accepted as part of one
  // segment, with its digits in upper case.
  for (const auto& [path, value, expected] : names) EXPECT_EQ(shown(set_file_name(path, value)), expected) << value;
  // set_extension
  const std::tuple<std::string_view, std::string_view, std::string> extensions[] = {
      {"/a.tar.gz", "zip", "/a.tar.zip"},
      {"README", "md", "README.md"},
      {".bashrc", "bak", ".bashrc.bak"},
      {"/data/", "csv", parse_error(ext, 0, "filename extension requires an existing file name")},
      {"x", ".csv", parse_error(ext, 0, "filename extension must not contain a dot")},
      {"x", "", parse_error(ext, 0, "filename extension must not be empty")},
      {"x", "tar.gz", parse_error(ext, 3, "filename extension must not contain a dot")},
  };
  // Just the last extension is replaced, and a name without one gets it appended, which includes
  // .bashrc. The refused tar.gz is reported at its dot, byte 3.
  for (const auto& [path, value, expected] : extensions) {
    EXPECT_EQ(shown(set_extension(path, value)), expected) << path << " " << value;
  }
  const std::vector<std::string_view> csv_zst = {"csv", "zst"};
  // Unlike set_extension, this replaces the whole run of extensions, so .tar.gz goes as a unit and
  // an empty list strips it.
  EXPECT_EQ(shown(set_extensions("/a.tar.gz", csv_zst)), "/a.csv.zst");
  EXPECT_EQ(shown(set_extensions("/a.tar.gz", {})), "/a");
  const std::vector<std::string_view> bad = {"json", ""};
  // Both the path and the list are unusable here. The empty extension is reported, so the values
  // are checked before the file name.
  EXPECT_EQ(shown(set_extensions("/dir/", bad)), parse_error(ext, 0, "filename extension must not be empty"));
  EXPECT_EQ(shown(set_extensions("/dir/", csv_zst)),
            parse_error("uri extensions", 0, "filename extensions require an existing file name"));
  // The stem ends at the last dot, so a.tar is replaced as a whole and just gz survives.
  EXPECT_EQ(shown(set_stem("/d/a.tar.gz", "b")), "/d/b.gz");
  EXPECT_EQ(shown(set_stem("/d/README", "x")), "/d/x");
  EXPECT_EQ(shown(set_stem("/d/", "x")), parse_error("uri file stem", 0, "file stem requires an existing file name"));
}

TEST(UriFileName, MimeAndMediaTypes) {
  using mime_type::KnownMime;
  auto json_gz = *media_type::parse_media_type("application/json;encodings=gzip,br");
  // The type's own extension comes first and the encodings follow in their listed order: json,
  // then gz, then br.
  EXPECT_EQ(shown(set_media_type("/out/part.tmp", json_gz)), "/out/part.json.gz.br");
  auto tar_lz = *media_type::parse_media_type("application/x-tar;encodings=application/x-lz4");
  // All old extensions go, not just the last: a.b.c is cut back to a before tar and lz4 are added.
  EXPECT_EQ(shown(set_media_type("/out/a.b.c", tar_lz)), "/out/a.tar.lz4");
  // A type without a preferred extension is an error, so the path is never returned with its old
  // extension as if the edit had worked.
  EXPECT_EQ(shown(set_media_type("/out/a", media_type::MediaType(KnownMime::Fix))),
            parse_error("MIME type", 0, "MIME type has no preferred filename extension"));
  EXPECT_EQ(shown(set_mime_type("/x.txt", KnownMime::Compress)), "/x.Z");
  EXPECT_EQ(shown(set_mime_type("/x.txt", KnownMime::Directory)),
            parse_error("MIME type", 0, "MIME type has no preferred filename extension"));
}

TEST(UriFileName, RemovingExtensions) {
  // nullopt means there was nothing to remove. For ..x, cutting at the last dot would leave a
  // single dot, which is a dot segment and no file name.
  const std::pair<std::string_view, std::optional<std::string>> removed[] = {
      {"archive", std::nullopt}, {".bashrc", std::nullopt}, {"x.y", "x"}, {"/d/a.tar.gz", "/d/a.tar"}, {"..x", std::nullopt},
  };
  for (const auto& [path, expected] : removed) EXPECT_EQ(remove_extension(path), expected) << path;
  // Cuts at the first dot after a leading one, so .config.json keeps .config. For a.b. this
  // removes text although path_extension finds no extension there.
  const std::pair<std::string_view, std::optional<std::string>> cleared[] = {
      {"a.tar.gz", "a"}, {".config.json", ".config"}, {"..x.y", std::nullopt}, {"a.b.", "a"}, {"a..b", "a"},
      {"plain", std::nullopt}, {"/d/", std::nullopt},
  };
  for (const auto& [path, expected] : cleared) EXPECT_EQ(clear_extensions(path), expected) << path;
}

TEST(UriFileName, EditsStayOneValidUri) {
  auto uri = *Uri::from_str("s3://bucket");
  auto named = uri_with_edited_path(uri, *set_file_name(uri.path(), "x"));
  ASSERT_TRUE(named);
  EXPECT_EQ(named->to_string(), "s3://bucket/x");
  auto renamed = uri_with_edited_path(*named, *set_extension(named->path(), "csv"));
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->to_string(), "s3://bucket/x.csv");
  EXPECT_EQ(uri_file_name(*renamed), "x.csv");
}

}  // namespace
}  // namespace kestrum::uri

namespace kestrum::uri {
namespace {

TEST(UrlEdits, NarrowAgainAfterEveryEdit) {
  auto url = *Url::from_str("s3://b/k.csv");
  // A path edit yields a general URI, so it has to pass through narrow_edit before it is a Url
  // again.
  auto renamed = narrow_edit(uri_with_edited_path(url.uri(), *set_file_name(url.uri().path(), "x.json")));
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->to_string(), "s3://b/x.json");
  // This starts again from the original url, and the k in the result shows that the earlier rename
  // did not change it.
  auto suffixed = narrow_edit(uri_with_edited_path(url.uri(), *set_extension(url.uri().path(), "parquet")));
  EXPECT_EQ(suffixed->to_string(), "s3://b/k.parquet");
  auto queried = set_query(url.uri(), "a=1&b=%2f");
  ASSERT_TRUE(queried);
  EXPECT_EQ(queried->to_string(), "s3://b/k.csv?a=1&b=%2F");
  EXPECT_EQ(set_query(*queried, std::nullopt)->to_string(), "s3://b/k.csv");
  // An empty query is present and leaves a bare question mark, while nullopt above removes the
  // query together with its mark.
  EXPECT_EQ(set_query(url.uri(), "")->to_string(), "s3://b/k.csv?");
  // The backslash in the expected text keeps two question marks and a slash from forming a
  // trigraph. The first mark starts the query and the second belongs to it.
  EXPECT_EQ(set_query(url.uri(), "?/")->to_string(), "s3://b/k.csv?\?/");
  const std::pair<std::string_view, std::string_view> refused[] = {
      {"a b", "invalid uri query expression at byte 1: character is not permitted in this URI component"},
      {"x%4", "invalid uri query expression at byte 1: percent escape must contain exactly two hexadecimal digits"},
      {"#", "invalid uri query expression at byte 0: character is not permitted in this URI component"},
  };
  // Queries are taken as URI text and refused when invalid. Nothing is escaped on the caller's
  // behalf.
  for (auto [query, message] : refused) EXPECT_EQ(set_query(url.uri(), query).error().message(), message);
  // The fragment setter takes raw text and does escape: the space becomes %20 and the inner #
  // becomes %23, while the slash may stay.
  auto member = set_fragment_text(url.uri(), "dir/a b#1.csv");
  ASSERT_TRUE(member);
  EXPECT_EQ(member->to_string(), "s3://b/k.csv#dir/a%20b%231.csv");
  EXPECT_EQ(set_fragment_text(*member, std::nullopt)->to_string(), "s3://b/k.csv");
}

TEST(UrlEdits, LocalFacts) {
  using mime_type::KnownMime;
  // The process id in the name keeps parallel runs from sharing, and later deleting, each other's
  // folder.
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("kestrum-url-local-facts-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "x.csv") << "a\n";
  std::ofstream(dir / ".bashrc") << "";
  // An empty name makes the joined path end in a slash, so local("") is the folder itself.
  auto local = [&](std::string_view name) { return *Url::from_str("file://" + (dir / name).string()); };
  EXPECT_TRUE(url_exists(local("x.csv")));
  EXPECT_TRUE(url_is_file(local("x.csv")));
  EXPECT_FALSE(url_is_dir(local("x.csv")));
  EXPECT_TRUE(url_is_dir(local("")));
  EXPECT_FALSE(url_exists(local("missing.parquet")));
  EXPECT_TRUE(url_exists(*Url::from_str("file:///")));
  // A URL of another scheme counts as not existing locally, whatever its store holds.
  EXPECT_FALSE(url_exists(*Url::from_str("s3://b/x.csv")));
  EXPECT_EQ(url_local_mime_type(local("")), KnownMime::Directory);
  EXPECT_EQ(url_local_mime_type(local("x.csv")), KnownMime::Csv);
  // A missing file still gets its type from its extension, so a path can be typed before it is
  // written.
  EXPECT_EQ(url_local_mime_type(local("missing.parquet")), KnownMime::Parquet);
  // A local name with no extension, or with an unknown one, falls back to File. The https URL
  // below has no extension either, but gives OctetStream.
  EXPECT_EQ(url_local_mime_type(local(".bashrc")), KnownMime::File);
  EXPECT_EQ(url_local_mime_type(local("a.unknownext")), KnownMime::File);
  EXPECT_EQ(url_local_mime_type(*Url::from_str("https://h/data")), KnownMime::OctetStream);
  // The last extension decides: a.tar.gz is Gzip, not a tar type.
  EXPECT_EQ(url_local_mime_type(*Url::from_str("https://h/a.tar.gz")), KnownMime::Gzip);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kestrum::uri
