// Iceberg tables: the layout of metadata versions, opening, publishing and
// the optimistic commit loop, creation, and the new identifiers.
#include "kestrum/iceberg/table.h"

#include <fmt/format.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <charconv>
#include <cstring>
#include <limits>
#include <random>
#include <thread>

#include "kestrum/coding/decode.h"
#include "kestrum/coding/stream.h"
#include "kestrum/datatype/children.h"
#include "kestrum/error/mask.h"
#include "kestrum/error/rep.h"
#include "kestrum/field/parquet_ids.h"
#include "kestrum/fs/foreign.h"
#include "kestrum/iceberg/claims.h"
#include "kestrum/iceberg/errors.h"
#include "kestrum/iceberg/official.h"
#include "kestrum/iceberg/schema.h"
#include "kestrum/iceberg/sort_order.h"
#include "kestrum/local/names.h"
#include "kestrum/log/log.h"
#include "kestrum/log/targets.h"
#include "kestrum/objstore/handles.h"
#include "kestrum/parallel/threads.h"
#include "kestrum/objstore/objects.h"
#include "kestrum/string/digits.h"
#include "kestrum/uri/escape.h"
#include "kestrum/uuid/uuid.h"

namespace kestrum::iceberg {
namespace {

constexpr std::string_view kMetadataSuffix = ".metadata.json";

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<uint32_t> parse_u32(std::string_view digits) {
  if (!all_digits(digits)) return std::nullopt;
  uint64_t value = 0;
  for (char c : digits) {
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > 4294967295ULL) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

std::string location_display(const IOBaseVariant& handle) {
  std::optional<uri::Url> url = handle.url();
  if (!url) return "an unlocated folder";
  return url->to_string();
}

std::string masked(std::string_view location) { return mask_location_text(location); }

// The name of a listed child: the text after the last "/" of its path.
std::optional<std::string> child_name(const IOBaseVariant& child) {
  std::optional<uri::Url> url = child.url();
  if (!url) return std::nullopt;
  std::string_view path = url->uri().path();
  if (path.empty() || path.back() == '/') return std::nullopt;
  std::size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

struct Candidate {
  std::string name;
  uint32_t version;
  IOBaseVariant handle;
};

// The metadata names of the folder, oldest version first; with `records`,
// also the names of the claims whose writer's record stands beside them.
Result<std::vector<Candidate>> list_candidates(const IOBaseVariant& folder,
                                               std::vector<std::string>* records = nullptr) {
  std::vector<Candidate> out;
  iobase::HandleIterPtr listing = folder.ls(false, records != nullptr);
  while (true) {
    std::optional<Result<IOBaseVariant>> item = listing->next();
    if (!item) break;
    if (!*item) return std::move(item->error());
    std::optional<std::string> name = child_name(**item);
    if (!name) continue;
    if (records != nullptr && name->starts_with('.') && name->ends_with(kWriterRecordSuffix)) {
      records->push_back(name->substr(1, name->size() - 1 - kWriterRecordSuffix.size()));
      continue;
    }
    std::optional<uint32_t> version = metadata_version_of_name(*name);
    if (!version) continue;
    out.push_back(Candidate{std::move(*name), *version, std::move(**item)});
  }
  std::sort(out.begin(), out.end(), [](const Candidate& a, const Candidate& b) {
    if (a.version != b.version) return a.version < b.version;
    return a.name < b.name;
  });
  return out;
}

std::string plain_name(uint32_t version) { return fmt::format("v{}.metadata.json", version); }
std::string gzip_name(uint32_t version) { return fmt::format("v{}.gz.metadata.json", version); }

// The object a handle names on an object store, for its conditional write
// and its one-request reads.
struct StoredObject {
  objstore::S3Client* client = nullptr;
  std::string_view bucket, key;
};
std::optional<StoredObject> stored_object(const IOBaseVariant& handle) {
  if (handle.handle_kind() == iobase::HandleKind::S3File) {
    const auto& file = static_cast<const objstore::S3File&>(handle.held());
    if (file.client()) return StoredObject{file.client().get(), file.bucket(), file.key()};
  } else if (handle.handle_kind() == iobase::HandleKind::S3Path) {
    const auto& path = static_cast<const objstore::S3Path&>(handle.held());
    if (path.client()) return StoredObject{path.client().get(), path.bucket(), path.key()};
  }
  return std::nullopt;
}

// The bytes of the named file in the folder; a missing file reads as none.
// An object is read in one request, so that a hint replaced while it is read
// answers the old bytes or the new, never a failure.
Result<std::string> read_named(const IOBaseVariant& folder, std::string_view name) {
  KS_ASSIGN_OR_RETURN(IOBaseVariant file, folder.joinpath(name));
  if (std::optional<StoredObject> object = stored_object(file)) {
    Result<std::string> bytes = objstore::read_object_bytes(*object->client, object->bucket, object->key);
    if (!bytes && bytes.error().kind() == ErrorKind::Absent) return std::string();
    return bytes;
  }
  if (file.kind() == iobase::StorageKind::Unknown) return std::string();
  return file.read_bytes();
}

// The version file of `version`, plain then gzip; nothing when both are
// missing or empty.
Result<std::optional<MetadataFile>> read_version_file(const IOBaseVariant& folder, uint32_t version) {
  for (const std::string& name : {plain_name(version), gzip_name(version)}) {
    KS_ASSIGN_OR_RETURN(std::string bytes, read_named(folder, name));
    if (bytes.empty()) continue;
    KS_ASSIGN_OR_RETURN(json::DocumentNode document, parse_metadata_bytes(bytes));
    return std::optional<MetadataFile>(MetadataFile{Text::copy_unchecked(name), version, std::move(document)});
  }
  return std::optional<MetadataFile>();
}

Result<bool> version_file_exists(const IOBaseVariant& folder, uint32_t version) {
  for (const std::string& name : {plain_name(version), gzip_name(version)}) {
    KS_ASSIGN_OR_RETURN(IOBaseVariant file, folder.joinpath(name));
    if (file.kind() == iobase::StorageKind::File && file.size() > 0) return true;
  }
  return false;
}

// The name of a version file of `version` standing in the folder, asked for
// by name; a failure to ask is answered, never taken for absence.
Result<std::optional<std::string>> version_file_present(const IOBaseVariant& folder, uint32_t version) {
  for (const std::string& name : {plain_name(version), gzip_name(version)}) {
    KS_ASSIGN_OR_RETURN(IOBaseVariant file, folder.joinpath(name));
    iobase::StorageKind kind = iobase::StorageKind::Unknown;
    if (std::optional<iobase::BoundLocation> bound = file.bound_location()) {
      KS_ASSIGN_OR_RETURN(iobase::FileInfo info, bound->filesystem()->get_file_info(bound->path()));
      kind = info.kind;
    } else {
      kind = file.kind();
    }
    if (kind != iobase::StorageKind::Unknown) return std::optional<std::string>(name);
  }
  return std::optional<std::string>();
}

// ---- Random source ----------------------------------------------------------------

void random_bytes(unsigned char* out, std::size_t n) {
  if (RAND_bytes(out, static_cast<int>(n)) == 1) return;
  // The operating system's source through the C++ library when OpenSSL has
  // none seeded.
  std::random_device device;
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(device());
}

}  // namespace

// ---- Layout -------------------------------------------------------------------

std::optional<uint32_t> metadata_version_of_name(std::string_view name) {
  if (name.size() <= kMetadataSuffix.size() || !name.ends_with(kMetadataSuffix)) return std::nullopt;
  std::string_view stem = name.substr(0, name.size() - kMetadataSuffix.size());
  if (stem.size() >= 3 && stem.ends_with(".gz")) stem.remove_suffix(3);
  if (stem.empty()) return std::nullopt;
  if (stem.front() == 'v') return parse_u32(stem.substr(1));
  std::size_t dash = stem.find('-');
  if (dash == std::string_view::npos || dash == 0) return std::nullopt;
  std::optional<uint32_t> version = parse_u32(stem.substr(0, dash));
  if (!version) return std::nullopt;
  if (!uuid::parse_uuid(stem.substr(dash + 1))) return std::nullopt;
  return version;
}

std::optional<uint32_t> parse_version_hint(std::string_view bytes) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!bytes.empty() && space(bytes.front())) bytes.remove_prefix(1);
  while (!bytes.empty() && space(bytes.back())) bytes.remove_suffix(1);
  if (!bytes.empty() && bytes.front() == '+') bytes.remove_prefix(1);
  return parse_u32(bytes);
}

Result<json::DocumentNode> parse_metadata_bytes(std::string_view bytes) {
  std::string expanded;
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0x1F && static_cast<unsigned char>(bytes[1]) == 0x8B) {
    coding::DecodeBudget budget;
    KS_ASSIGN_OR_RETURN(expanded, coding::decode_capped(coding::Codec::Gzip, bytes, budget));
    bytes = expanded;
  }
  json::DocumentLimits limits;
  limits.max_depth = 128;
  limits.max_input_bytes = 67'108'864;
  limits.max_nodes = 1'000'000;
  limits.max_documents = 1024;
  return json::parse_json_document(bytes, limits);
}

Result<std::optional<MetadataFile>> find_metadata_file(const IOBaseVariant& folder, std::optional<uint32_t> known) {
  if (!iobase::is_container_kind(folder.kind())) return std::optional<MetadataFile>();
  KS_ASSIGN_OR_RETURN(std::string hint_bytes, read_named(folder, kVersionHintName));
  std::optional<uint32_t> hint = parse_version_hint(hint_bytes);
  if (hint) {
    // A version file is only ever written as a commit, before its hint: a
    // hint behind the newest version (its write failed after the version
    // file) is walked forward while the next version file exists.
    uint32_t version = *hint;
    while (version < 4294967295U) {
      KS_ASSIGN_OR_RETURN(bool next, version_file_exists(folder, version + 1));
      if (!next) break;
      ++version;
    }
    if (known && *known == version) {
      return std::optional<MetadataFile>(MetadataFile{Text::copy_unchecked(plain_name(version)), version, std::nullopt});
    }
    KS_ASSIGN_OR_RETURN(std::optional<MetadataFile> found, read_version_file(folder, version));
    if (found) return found;
    hint = version;
  }
  std::vector<std::string> records;
  KS_ASSIGN_OR_RETURN(std::vector<Candidate> candidates, list_candidates(folder, &records));
  if (candidates.empty()) return std::optional<MetadataFile>();
  std::sort(records.begin(), records.end());
  uint32_t target = candidates.back().version;
  if (hint && std::any_of(candidates.begin(), candidates.end(), [&](const Candidate& c) { return c.version == *hint; })) {
    target = *hint;
  }
  // The version file of a version sorts after every other name of it, so
  // the newest name of the target is weighed first. Names of the form
  // "{N}-{uuid}.metadata.json" are versions other writers publish, and the
  // claims of ours: a claim, whose writer's record stands beside it, was
  // never published (it is being written, or will be withdrawn or linked),
  // so it is never read as the table; nor is such a name that is empty or
  // does not parse, being still written by its writer.
  for (auto c = candidates.rbegin(); c != candidates.rend(); ++c) {
    if (c->version > target) continue;
    const bool claim_shaped = !c->name.starts_with('v');
    if (claim_shaped && std::binary_search(records.begin(), records.end(), c->name)) continue;
    if (known && *known == c->version && !claim_shaped) {
      return std::optional<MetadataFile>(MetadataFile{Text::copy_unchecked(c->name), c->version, std::nullopt});
    }
    Result<std::string> bytes = c->handle.read_bytes();
    if (!bytes && (!claim_shaped || bytes.error().kind() != ErrorKind::Absent)) return std::move(bytes.error());
    if (claim_shaped && (!bytes || bytes->empty())) continue;
    Result<json::DocumentNode> document = parse_metadata_bytes(*bytes);
    if (!document) {
      if (claim_shaped) continue;
      return std::move(document.error());
    }
    if (known && *known == c->version) {
      return std::optional<MetadataFile>(MetadataFile{Text::copy_unchecked(c->name), c->version, std::nullopt});
    }
    return std::optional<MetadataFile>(MetadataFile{Text::copy_unchecked(c->name), c->version, std::move(*document)});
  }
  return std::optional<MetadataFile>();
}

Result<std::vector<std::string>> metadata_names_of_version(const IOBaseVariant& folder, uint32_t version) {
  KS_ASSIGN_OR_RETURN(std::vector<Candidate> candidates, list_candidates(folder));
  std::vector<std::string> names;
  for (Candidate& c : candidates) {
    if (c.version == version) names.push_back(std::move(c.name));
  }
  return names;
}

Error no_metadata_error(const IOBaseVariant& handle) {
  return iceberg_codec_error(
      fmt::format("expected an Iceberg metadata document under {}, got none", location_display(handle)));
}

Error version_overflow_error(uint32_t version) {
  return error_iceberg_version_overflow(version);
}

// ---- Locations ----------------------------------------------------------------

std::string normalize_location(std::string_view location) {
  std::string text(location);
  std::replace(text.begin(), text.end(), '\\', '/');
  std::size_t colon = text.find(':');
  if (colon != std::string::npos && colon >= 2) {
    std::string_view prefix(text.data(), colon);
    bool scheme = std::isalpha(static_cast<unsigned char>(prefix[0])) &&
                  std::all_of(prefix.begin(), prefix.end(), [](char c) {
                    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
                  });
    std::string_view rest = std::string_view(text).substr(colon + 1);
    if (scheme && rest.starts_with('/') && !rest.starts_with("//")) {
      return fmt::format("{}://{}", prefix, rest);
    }
  }
  return text;
}

Result<std::string> path_in_table(std::string_view base, std::string_view location) {
  std::string b = normalize_location(base);
  while (!b.empty() && b.back() == '/') b.pop_back();
  std::string l = normalize_location(location);
  auto refuse = [&]() {
    return iceberg_codec_error(fmt::format("expected a location inside the table at {}, got {}", b, location));
  };
  if (l == b) return std::string();
  if (l.size() <= b.size() || !l.starts_with(b) || l[b.size()] != '/') return refuse();
  std::string rest = l.substr(b.size() + 1);
  // A rest that climbs would name a file outside the table.
  std::string_view walk = rest;
  while (true) {
    std::size_t slash = walk.find('/');
    std::string_view segment = walk.substr(0, slash);
    if (segment == "..") return refuse();
    if (slash == std::string_view::npos) break;
    walk.remove_prefix(slash + 1);
  }
  return rest;
}

namespace {

// The scheme under which peers resolve the paths of a foreign filesystem of
// this type name (pyarrow's names, and "py::fsspec+…" for an fsspec one
// with its protocols); none when the type has no URI peers read.
std::optional<std::string_view> peer_scheme_of(std::string_view type_name) {
  if (type_name == "local") return "file";
  if (type_name == "s3") return "s3";
  if (type_name == "gcs") return "gs";
  constexpr std::string_view kFsspec = "py::fsspec+";
  if (!type_name.starts_with(kFsspec)) return std::nullopt;
  std::string_view protocols = type_name.substr(kFsspec.size());
  // "('file', 'local')" or "file": the first protocol names the scheme.
  while (!protocols.empty() && (protocols.front() == '(' || protocols.front() == '\'' || protocols.front() == '"')) {
    protocols.remove_prefix(1);
  }
  const std::size_t end = protocols.find_first_of("'\",) ");
  std::string_view first = protocols.substr(0, end);
  if (first == "file" || first == "local") return "file";
  if (first == "s3" || first == "s3a") return "s3";
  if (first == "gs" || first == "gcs") return "gs";
  return std::nullopt;
}

}  // namespace

std::optional<std::string> peer_location_of(const IOBaseVariant& root) {
  std::optional<iobase::BoundLocation> bound = root.bound_location();
  if (!bound) return std::nullopt;
  if (const std::optional<Text>& given = bound->masked_uri()) {
    if (Result<uri::Url> url = uri::Url::from_str(given->view())) return table_location_of(*url);
    return std::string(given->view());
  }
  std::optional<std::string_view> scheme = peer_scheme_of(bound->filesystem()->type_name());
  if (!scheme) return std::nullopt;
  std::string_view path = bound->path();
  std::string text = fmt::format("{}://", *scheme);
  // A local path is absolute ("file:///tmp/t"); an object store's path
  // begins with its bucket ("s3://bucket/key").
  if (*scheme == "file" && !path.starts_with('/')) text.push_back('/');
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : path) {
    if (std::isalnum(c) != 0 || std::string_view("/-._~+=!$&'()*,;:@").find(static_cast<char>(c)) != std::string_view::npos) {
      text.push_back(static_cast<char>(c));
    } else {
      text.push_back('%');
      text.push_back(kHex[c >> 4]);
      text.push_back(kHex[c & 15]);
    }
  }
  Result<uri::Url> url = uri::Url::from_str(text);
  if (!url) return std::nullopt;
  return table_location_of(*url);
}

std::string table_location_of(const uri::Url& url) {
  const uri::Uri& u = url.uri();
  std::string whole = u.to_string();
  const std::string_view path = u.path();
  std::size_t tail = 0;
  if (std::optional<std::string_view> query = u.query()) tail += 1 + query->size();
  if (std::optional<std::string_view> fragment = u.fragment()) tail += 1 + fragment->size();
  if (whole.size() < path.size() + tail ||
      std::string_view(whole).substr(whole.size() - tail - path.size(), path.size()) != path) {
    return whole;
  }
  std::string decoded;
  decoded.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%' && i + 2 < path.size() && string::is_hex_digit(path[i + 1]) && string::is_hex_digit(path[i + 2])) {
      const auto byte = static_cast<unsigned char>(string::hex_digit_value(path[i + 1]) * 16 +
                                                   string::hex_digit_value(path[i + 2]));
      const bool kept = byte == '/' || byte == '?' || byte == '#' || byte < 0x20 || byte == 0x7F;
      if (!kept) {
        decoded.push_back(static_cast<char>(byte));
        i += 2;
        continue;
      }
    }
    decoded.push_back(path[i]);
  }
  if (valid_utf8_prefix(decoded) != decoded.size()) return whole;
  const std::size_t head = whole.size() - tail - path.size();
  return whole.substr(0, head) + decoded + whole.substr(whole.size() - tail);
}

// ---- Table --------------------------------------------------------------------

std::string metadata_location(const Table& table, std::string_view name) {
  std::string_view location = table.metadata.location.view();
  while (!location.empty() && location.back() == '/') location.remove_suffix(1);
  return fmt::format("{}/metadata/{}", location, name);
}

std::string current_metadata_location(const Table& table) {
  return metadata_location(table, table.metadata_file_name.view());
}

Result<IOBaseVariant> open_in_table(const Table& table, std::string_view location) {
  KS_ASSIGN_OR_RETURN(std::string rest, path_in_table(table.metadata.location.view(), location));
  if (rest.empty()) return iceberg_codec_error(fmt::format("expected a file inside the table, got {}", location));
  return file_in_table(table.root, rest);
}

Result<IOBaseVariant> file_in_table(const IOBaseVariant& root, std::string_view relative) {
  // On an object store the file is the object of that key: a key that holds
  // "*", "?" or "[" (a partition value) is a name, never a pattern to match.
  std::shared_ptr<objstore::S3Client> client;
  std::string bucket, base;
  if (root.handle_kind() == iobase::HandleKind::S3Folder) {
    const auto& folder = static_cast<const objstore::S3Folder&>(root.held());
    client = folder.client();
    bucket = folder.bucket();
    base = folder.prefix();
  } else if (root.handle_kind() == iobase::HandleKind::S3Path) {
    const auto& path = static_cast<const objstore::S3Path&>(root.held());
    client = path.client();
    bucket = path.bucket();
    base = path.key();
  }
  if (!client) return join_in_table(root, relative);
  while (relative.starts_with('/')) relative.remove_prefix(1);
  if (relative.empty() || relative.ends_with('/')) return join_in_table(root, relative);
  if (!base.empty() && !base.ends_with('/')) base.push_back('/');
  return IOBaseVariant(iobase::HandleKind::S3File,
                       std::make_unique<objstore::S3File>(std::move(client), std::move(bucket), base + std::string(relative)));
}

Result<IOBaseVariant> join_in_table(const IOBaseVariant& root, std::string_view relative) {
  const iobase::HandleKind kind = root.handle_kind();
  if (kind != iobase::HandleKind::LocalFolder && kind != iobase::HandleKind::LocalPath) return root.joinpath(relative);
  // Local handles read the joined text as a URI path and decode its escapes;
  // every byte but the plain ones is escaped so the decode gives it back.
  static constexpr std::string_view kPlain = "-._~/!$&'()*+,;=:@";
  std::string escaped;
  escaped.reserve(relative.size());
  for (unsigned char c : relative) {
    if (std::isalnum(c) != 0 || kPlain.find(static_cast<char>(c)) != std::string_view::npos) {
      escaped.push_back(static_cast<char>(c));
    } else {
      escaped += fmt::format("%{:02X}", static_cast<unsigned>(c));
    }
  }
  return root.joinpath(escaped);
}

Result<OpenOutcome> open_table_at(IOBaseVariant root) {
  KS_ASSIGN_OR_RETURN(IOBaseVariant folder, root.joinpath("metadata"));
  KS_ASSIGN_OR_RETURN(std::optional<MetadataFile> found, find_metadata_file(folder, std::nullopt));
  if (!found) return OpenOutcome(std::move(root));
  KS_ASSIGN_OR_RETURN(TableMetadata metadata, read_table_metadata(*found->document));
  KS_LOG(log::Level::Debug, log::targets::kIcebergTable, "opened iceberg table {} at metadata version {}",
         masked(metadata.location.view()), found->version);
  return OpenOutcome(Table{std::move(metadata), std::move(root), std::move(found->name), found->version});
}

namespace {

// A partition folder's name or value with its "%XX" escapes decoded; a "%"
// not followed by two hex digits stays as it is.
std::string percent_decoded(std::string_view text) {
  using string::hex_digit_value;
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_digit_value(text[i + 1]) >= 0 && hex_digit_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace

Result<std::optional<OwningTable>> find_owning_table(const iobase::IOBase& handle) {
  std::optional<uri::Url> url = handle.url();
  if (!url) return std::optional<OwningTable>();
  std::vector<std::string> segments;
  std::string_view path = url->uri().path();
  while (!path.empty()) {
    std::size_t slash = path.find('/');
    std::string_view segment = path.substr(0, slash);
    // The location spells a folder's name with its URL escapes.
    if (!segment.empty()) {
      Result<std::string> name = uri::decode_escape_bytes(segment, "uri path");
      segments.push_back(name ? std::move(*name) : std::string(segment));
    }
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  std::vector<std::pair<std::string, std::string>> pairs;
  bool skipped_data = false;
  for (std::size_t k = 0;; ++k) {
    std::string relative = ".";
    if (k > 0) {
      relative = "..";
      for (std::size_t i = 1; i < k; ++i) relative += "/..";
    }
    KS_ASSIGN_OR_RETURN(IOBaseVariant level, handle.joinpath(relative));
    KS_ASSIGN_OR_RETURN(OpenOutcome opened, open_table_at(std::move(level)));
    if (Table* table = std::get_if<Table>(&opened)) {
      std::reverse(pairs.begin(), pairs.end());
      return std::optional<OwningTable>(OwningTable{std::move(*table), std::move(pairs)});
    }
    if (k == segments.size()) return std::optional<OwningTable>();
    const std::string& segment = segments[segments.size() - 1 - k];
    std::size_t equals = segment.find('=');
    if (equals != std::string::npos) {
      pairs.emplace_back(percent_decoded(std::string_view(segment).substr(0, equals)),
                         percent_decoded(std::string_view(segment).substr(equals + 1)));
    } else if (segment == "data" && !skipped_data) {
      skipped_data = true;
    } else {
      return std::optional<OwningTable>();
    }
  }
}

// ---- Identifiers ----------------------------------------------------------------

std::string new_uuid_v4_text() {
  uuid::UuidBytes bytes{};
  random_bytes(bytes.data(), bytes.size());
  bytes[6] = static_cast<uint8_t>(0x40 | (bytes[6] & 0x0F));
  bytes[8] = static_cast<uint8_t>(0x80 | (bytes[8] & 0x3F));
  return std::string(uuid::format_uuid_text(bytes).view());
}

int64_t new_snapshot_id() {
  uint64_t value = 0;
  random_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value);
  value >>= 1;
  if (value == 0) value = 1;
  return static_cast<int64_t>(value);
}

// ---- Commits ------------------------------------------------------------------

const CommitEnvironment& default_commit_environment() {
  static const CommitEnvironment environment{
      [] { return now_ms(); },
      [] {
        uint64_t value = 0;
        random_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value);
        return value;
      },
      [](uint64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); },
  };
  return environment;
}

namespace {

bool local_root(const IOBaseVariant& root) {
  std::optional<uri::Url> url = root.url();
  return url && url->uri().scheme().is(uri::KnownScheme::File) &&
         (root.handle_kind() == iobase::HandleKind::LocalFolder || root.handle_kind() == iobase::HandleKind::LocalPath);
}

Result<std::string> local_path_of(const IOBaseVariant& handle) {
  std::optional<uri::Url> url = handle.url();
  if (!url) return iceberg_codec_error("expected a located metadata file, got none");
  return local::path_of_location(*url);
}

// Writes the whole content of a metadata file. Through a foreign filesystem,
// which may show a file while it is being written, the bytes go to a private
// sibling first and are moved over the name, so that a reader meets the old
// content or the new, never a part. Elsewhere the handle's own write does
// that already. A filesystem that cannot hold or move the sibling gets the
// bytes written in place, as a plain write would.
Status write_metadata_file(const Table& table, IOBaseVariant& target, std::string_view name, std::string_view bytes) {
  std::optional<iobase::BoundLocation> bound = target.bound_location();
  if (!bound) return target.write_bytes(bytes);
  Result<IOBaseVariant> staged = table.root.joinpath(fmt::format("metadata/.{}.{}.tmp", name, new_uuid_v4_text()));
  std::optional<iobase::BoundLocation> staged_at = staged ? staged->bound_location() : std::nullopt;
  if (!staged_at) return target.write_bytes(bytes);
  Status done = staged->write_bytes(bytes);
  if (done) done = bound->filesystem()->move(staged_at->path(), bound->path());
  if (done) return ok();
  (void)staged->remove(false);
  KS_LOG(log::Level::Debug, log::targets::kIcebergTable, "iceberg metadata file {} written in place: {}", name,
         done.error().message());
  return target.write_bytes(bytes);
}

Error version_conflict(uint32_t version, std::string_view rivals) {
  return Error::conflict(Word::from_static("Iceberg metadata version"), Word::from_static("Iceberg metadata version"),
                         Text::copy_unchecked(fmt::format("{}: {}", version, rivals)));
}

// Whether the metadata a version was published from writes gzip: the codec
// every writer of the next version reads alike. A property that does not
// read (a peer wrote it) counts as none, for all of them the same.
bool writes_gzip(const TableMetadata& metadata) {
  Result<MetadataCodec> codec = metadata_compression_codec(metadata);
  return codec && *codec == MetadataCodec::Gzip;
}

}  // namespace

Status publish_metadata(Table& table, TableMetadata metadata) {
  KS_TRY(validate_table_metadata(metadata));
  if (table.version == 4294967295U) return version_overflow_error(table.version);
  const uint32_t n = table.version + 1;
  std::optional<Text> previous;
  if (table.version != 0) previous = Text::copy_unchecked(current_metadata_location(table));
  KS_TRY(rebuild_metadata(metadata, previous));
  KS_ASSIGN_OR_RETURN(MetadataCodec codec, metadata_compression_codec(metadata));
  const bool gzip = codec == MetadataCodec::Gzip;
  const bool base_gzip = table.version != 0 && writes_gzip(table.metadata);
  KS_ASSIGN_OR_RETURN(std::string text, metadata_into_text(metadata));
  // The document in the codec of the version it follows, when this version
  // changes the codec.
  std::optional<std::string> base_bytes;
  if (base_gzip != gzip) {
    if (base_gzip) {
      KS_ASSIGN_OR_RETURN(base_bytes, coding::encode_with_coding(coding::ContentEncoding::Gzip, text, 6));
    } else {
      base_bytes = text;
    }
  }
  std::string bytes;
  if (gzip) {
    KS_ASSIGN_OR_RETURN(bytes, coding::encode_with_coding(coding::ContentEncoding::Gzip, text, 6));
  } else {
    bytes = std::move(text);
  }
  const std::string suffix = gzip ? ".gz" : "";
  const std::string claim_name = fmt::format("{:05}-{}{}.metadata.json", n, new_uuid_v4_text(), suffix);
  const std::string version_name = fmt::format("v{}{}.metadata.json", n, suffix);
  std::string published_name = version_name;
  KS_ASSIGN_OR_RETURN(IOBaseVariant folder, table.root.joinpath("metadata"));
  KS_ASSIGN_OR_RETURN(IOBaseVariant claim, table.root.joinpath(fmt::format("metadata/{}", claim_name)));
  // Every claim has its writer's record, written first so that a claim
  // stands with its record: readers pass over a claim with a record, and a
  // writer meeting it as a rival tells from the record whether it is stale.
  std::optional<IOBaseVariant> record;
  {
    KS_ASSIGN_OR_RETURN(record, table.root.joinpath(fmt::format("metadata/{}", writer_record_name(claim_name))));
    KS_TRY(record->write_bytes(writer_record_text(default_commit_environment().now_ms())));
  }
  if (Status written = claim.write_bytes(bytes); !written) {
    if (record) (void)record->remove(false);
    return written;
  }
  auto drop_claim = [&]() {
    (void)claim.remove(false);
    if (record) (void)record->remove(false);
  };
  KS_ASSIGN_OR_RETURN(IOBaseVariant version_file, table.root.joinpath(fmt::format("metadata/{}", version_name)));
  const bool local = local_root(table.root);
  if (local || stored_object(version_file)) {
    // Stores that create a name only while it is absent (a hard link on
    // local disk, a conditional write on an object store) settle a version
    // with one such create, and every writer of the version makes it under
    // the same name: the one the codec of the version before gives. All
    // writers of version n start from version n - 1, so they agree on that
    // name whatever codec each of them writes. A writer that changes the
    // codec publishes there first, its document in the old codec, and then
    // under its own name; both hold its document. A claim left by a killed
    // writer is no rival here.
    auto create_absent = [&](const std::string& name, std::string_view content, bool from_claim) -> Result<bool> {
      KS_ASSIGN_OR_RETURN(IOBaseVariant file, table.root.joinpath(fmt::format("metadata/{}", name)));
      if (!local) {
        std::optional<StoredObject> object = stored_object(file);
        if (!object) return iceberg_codec_error(fmt::format("expected an object for metadata file {}, got none", name));
        return objstore::put_object_if_absent(*object->client, object->bucket, object->key, content,
                                              name.ends_with(".gz.metadata.json") ? "application/gzip"
                                                                                  : "application/json");
      }
      // A hard link of a complete file, which fails when the name exists.
      KS_ASSIGN_OR_RETURN(std::string path, local_path_of(file));
      std::optional<IOBaseVariant> staged;
      std::string source;
      if (from_claim) {
        KS_ASSIGN_OR_RETURN(source, local_path_of(claim));
      } else {
        KS_ASSIGN_OR_RETURN(staged, table.root.joinpath(fmt::format("metadata/.{}.{}.tmp", name, new_uuid_v4_text())));
        KS_TRY(staged->write_bytes(content));
        KS_ASSIGN_OR_RETURN(source, local_path_of(*staged));
      }
      const int linked = ::link(source.c_str(), path.c_str());
      const int code = errno;
      if (staged) (void)staged->remove(false);
      if (linked == 0) return true;
      if (code == EEXIST) return false;
      return Error::io(IoError::from_os(code));
    };
    const std::string base_name = base_gzip ? gzip_name(n) : plain_name(n);
    Result<bool> created = create_absent(base_name, base_bytes ? *base_bytes : bytes, !base_bytes);
    if (!created || !*created) {
      drop_claim();
      if (!created) return std::move(created.error());
      return version_conflict(n, base_name);
    }
    if (base_bytes) {
      // Nobody else publishes version n now; a failure here leaves the
      // version readable under the first name.
      published_name = base_name;
      Result<bool> own = create_absent(version_name, bytes, true);
      if (own && *own) {
        published_name = version_name;
      } else {
        KS_LOG(log::Level::Warn, log::targets::kIcebergTable,
               "iceberg table {} published version {} as {} only: {}", masked(metadata.location.view()), n,
               base_name, own ? std::string("its other name exists") : own.error().message());
      }
    }
  } else {
    // Stores without a create-if-absent write: the claim is announced, and
    // any other file of the version found afterwards makes this attempt
    // withdraw. A listing need not be a snapshot of the folder: a name
    // created or removed while it runs may be missing from it, so a winner
    // that moves its version file in and removes its claim during this
    // listing can be missing twice over. Its version file stands from before
    // its claim goes, so asking for the version file by name once the
    // listing is over finds it.
    Result<std::vector<std::string>> names = metadata_names_of_version(folder, n);
    if (!names) {
      drop_claim();
      return std::move(names.error());
    }
    std::string rivals;
    // Claims are aged on the store's own clock: this claim was written just
    // now, so its time there is the store's present (asked once a rival
    // claim is to be weighed).
    std::optional<std::optional<int64_t>> store_now_ms;
    const int64_t now_ms = default_commit_environment().now_ms();
    for (const std::string& name : *names) {
      if (name == claim_name) continue;
      std::string described = name;
      if (!name.starts_with('v')) {
        Result<std::string> record_text = read_named(folder, writer_record_name(name));
        if (!store_now_ms) store_now_ms = stored_modified_ms(claim);
        RivalClaim rival =
            weigh_rival_claim(folder, name, record_text ? *record_text : std::string(), now_ms, *store_now_ms);
        if (rival.stale) {
          // Taken over: the claim of a writer that is gone, or that stalled
          // past any publication, blocks no one. Its writer publishes by
          // moving that claim, so once it is removed that writer cannot; a
          // claim that is gone before the removal was published or withdrawn
          // meanwhile, and stays in the way.
          Result<IOBaseVariant> stale = folder.joinpath(name);
          Status removed = stale ? stale->remove(false) : Status(std::move(stale.error()));
          if (removed) {
            if (Result<IOBaseVariant> stale_record = folder.joinpath(writer_record_name(name))) {
              (void)stale_record->remove(false);
            }
            KS_LOG(log::Level::Warn, log::targets::kIcebergTable,
                   "iceberg table {} took over the stale claim {} on version {}", masked(metadata.location.view()),
                   rival.description, n);
            continue;
          }
        }
        described = std::move(rival.description);
      }
      if (!rivals.empty()) rivals += ", ";
      rivals += described;
    }
    if (rivals.empty()) {
      Result<std::optional<std::string>> present = version_file_present(folder, n);
      if (!present) {
        drop_claim();
        return std::move(present.error());
      }
      if (*present) rivals = std::move(**present);
    }
    if (!rivals.empty()) {
      KS_TRY(claim.remove(false));
      if (record) (void)record->remove(false);
      return version_conflict(n, rivals);
    }
    // The claim itself is moved over the version name: the move fails when
    // another writer took the claim over meanwhile, so a writer slow enough
    // to be taken for gone never publishes over the one that took it over.
    std::optional<iobase::BoundLocation> claim_at = claim.bound_location();
    std::optional<iobase::BoundLocation> version_at = version_file.bound_location();
    Status moved = claim_at && version_at ? claim_at->filesystem()->move(claim_at->path(), version_at->path())
                                          : Status(iceberg_codec_error("expected a bound metadata file"));
    if (!moved) {
      Result<iobase::FileInfo> own = claim_at ? claim_at->filesystem()->get_file_info(claim_at->path())
                                              : Result<iobase::FileInfo>(iobase::FileInfo{});
      if (claim_at && (fs::is_not_found(moved.error()) || (own && own->kind == iobase::StorageKind::Unknown))) {
        drop_claim();
        return version_conflict(n, fmt::format("{} (taken over by another writer)", claim_name));
      }
      // A filesystem that cannot move the claim gets the version file
      // written as a plain write would.
      KS_LOG(log::Level::Debug, log::targets::kIcebergTable, "iceberg metadata file {} written in place: {}",
             version_name, moved.error().message());
      if (Status written = write_metadata_file(table, version_file, version_name, bytes); !written) {
        drop_claim();
        return written;
      }
    }
  }
  // The version file is the commit point: from here the commit stands.
  Result<IOBaseVariant> hint = table.root.joinpath(fmt::format("metadata/{}", kVersionHintName));
  Status hint_written = hint ? write_metadata_file(table, *hint, kVersionHintName, fmt::format("{}", n))
                             : Status(std::move(hint.error()));
  if (!hint_written) {
    KS_LOG(log::Level::Warn, log::targets::kIcebergTable,
           "iceberg table {} committed version {} but its version hint could not be written: {}",
           masked(metadata.location.view()), n, hint_written.error().message());
  }
  drop_claim();
  table.metadata = std::move(metadata);
  table.version = n;
  table.metadata_file_name = Text::copy_unchecked(published_name);
  return ok();
}

Status commit_table(Table& table, const CommitChange& change, bool pinned, bool mends_settings) {
  const TableMetadata saved = clone_table_metadata(table.metadata);
  const uint32_t saved_version = table.version;
  const Text saved_name = table.metadata_file_name;
  auto restore = [&](Error error) -> Status {
    table.metadata = clone_table_metadata(saved);
    table.version = saved_version;
    table.metadata_file_name = saved_name;
    return error;
  };
  auto resync = [&](Error error) -> Status {
    Result<IOBaseVariant> folder = table.root.joinpath("metadata");
    if (folder) {
      Result<std::optional<MetadataFile>> found = find_metadata_file(*folder, std::nullopt);
      if (found && *found && (*found)->document) {
        Result<TableMetadata> metadata = read_table_metadata(*(*found)->document);
        if (metadata) {
          table.metadata = std::move(*metadata);
          table.version = (*found)->version;
          table.metadata_file_name = (*found)->name;
          return error;
        }
      }
    }
    return restore(std::move(error));
  };
  Result<CommitOptions> resolved = resolve_commit_options(explicit_options(table), table.metadata);
  if (!resolved && mends_settings) {
    // A change of properties may be the one that mends a stored value that
    // does not read: it commits under the settings the table would have
    // without its properties.
    TableMetadata bare = clone_table_metadata(table.metadata);
    bare.properties.clear();
    resolved = resolve_commit_options(explicit_options(table), bare);
  }
  if (!resolved) return std::move(resolved.error());
  const CommitOptions settings = *resolved;
  if (table.version == 4294967295U) return version_overflow_error(table.version);
  const uint32_t first_target = table.version + 1;
  const CommitEnvironment& env = default_commit_environment();
  uint32_t conflicts = 0;
  uint64_t waited = 0;
  // What the last withdrawn attempt found in its way; cleared by progress.
  std::string blocker;
  bool rebased = false;
  const std::string location = masked(table.metadata.location.view());

  // One more conflict: the wait before the next attempt, or the gave-up
  // error when the retries or the waiting budget are spent.
  auto next_wait = [&](uint32_t seen) -> Result<uint64_t> {
    if (conflicts == 4294967295U) {
      return iceberg_codec_error("cannot count more than u32::MAX metadata commit conflicts");
    }
    ++conflicts;
    auto gave_up = [&]() { return commit_gave_up_error(first_target, conflicts, seen, blocker); };
    if (conflicts > settings.retries) return gave_up();
    uint64_t cap = settings.min_backoff_ms;
    for (uint32_t i = 1; i < conflicts && cap < settings.max_backoff_ms; ++i) cap = cap > UINT64_MAX / 2 ? UINT64_MAX : cap * 2;
    cap = std::min(cap, settings.max_backoff_ms);
    const uint64_t wait = cap == 0 ? 0 : cap == UINT64_MAX ? env.random() : env.random() % (cap + 1);
    if (wait > settings.total_timeout_ms || waited > settings.total_timeout_ms - wait) return gave_up();
    waited += wait;
    return wait;
  };

  while (true) {
    // Probe for a version newer than the one held.
    Result<IOBaseVariant> folder = table.root.joinpath("metadata");
    if (!folder) return restore(std::move(folder.error()));
    if (table.version != 0) {
      Result<std::optional<MetadataFile>> probe = find_metadata_file(*folder, table.version);
      if (!probe) return restore(std::move(probe.error()));
      if (*probe && (*probe)->version != table.version) {
        const uint32_t seen = (*probe)->version;
        Result<uint64_t> wait = next_wait(seen);
        if (!wait) return restore(std::move(wait.error()));
        if (!pinned && !(*probe)->document) {
          return restore(iceberg_codec_error(fmt::format("expected the newer metadata document {} to be read, got none",
                                                         (*probe)->name.view())));
        }
        KS_LOG(log::Level::Debug, log::targets::kIcebergTable,
               "iceberg commit of {} found version {} already published; retry {}, waiting {} ms", location, seen,
               conflicts, *wait);
        if (!pinned) {
          Result<TableMetadata> newer = read_table_metadata(*(*probe)->document);
          if (!newer) return restore(std::move(newer.error()));
          table.metadata = std::move(*newer);
          table.version = seen;
          table.metadata_file_name = (*probe)->name;
          rebased = true;
        }
        env.sleep_ms(*wait);
        continue;
      }
    }
    Result<TableMetadata> changed = change(table, rebased);
    if (!changed) return restore(std::move(changed.error()));
    Status published = publish_metadata(table, std::move(*changed));
    if (published) break;
    const auto* io = error_as<errors::Io>(published.error());
    const bool beaten = published.error().kind() == ErrorKind::Conflict ||
                        (io != nullptr && io->error.kind() == IoKind::AlreadyExists);
    if (!beaten) return resync(std::move(published.error()));
    // Beaten on write: adopt the newest version and try again.
    Result<std::optional<MetadataFile>> newest = find_metadata_file(*folder, std::nullopt);
    if (!newest) return resync(std::move(newest.error()));
    if (!*newest || (*newest)->version <= table.version) {
      // Withdrawn before any rival published: rival claims seen where the
      // store has no create-if-absent write (two writers may each see the
      // other's claim and both withdraw). Nothing newer to adopt, so the
      // same version is tried again after a wait.
      if (published.error().kind() != ErrorKind::Conflict) return resync(std::move(published.error()));
      if (const auto* conflict = error_as<errors::Conflict>(published.error())) {
        std::string_view at = conflict->path.view();
        const std::size_t colon = at.find(": ");
        blocker = std::string(colon == std::string_view::npos ? at : at.substr(colon + 2));
      }
      Result<uint64_t> wait = next_wait(table.version);
      if (!wait) return restore(std::move(wait.error()));
      KS_LOG(log::Level::Debug, log::targets::kIcebergTable,
             "iceberg commit of {} withdrew its claim on version {}; retry {}, waiting {} ms", location,
             table.version + 1, conflicts, *wait);
      env.sleep_ms(*wait);
      continue;
    }
    const uint32_t seen = (*newest)->version;
    blocker.clear();
    if (!pinned && !(*newest)->document) return resync(std::move(published.error()));
    Result<uint64_t> wait = next_wait(seen);
    if (!wait) return restore(std::move(wait.error()));
    KS_LOG(log::Level::Debug, log::targets::kIcebergTable,
           "iceberg commit of {} was beaten to version {} on write; retry {}, waiting {} ms", location, seen,
           conflicts, *wait);
    if (!pinned) {
      Result<TableMetadata> newer = read_table_metadata(*(*newest)->document);
      if (!newer) return restore(std::move(newer.error()));
      table.metadata = std::move(*newer);
      table.version = seen;
      table.metadata_file_name = (*newest)->name;
      rebased = true;
    }
    env.sleep_ms(*wait);
  }
  std::string snapshot;
  if (table.metadata.current_snapshot_id &&
      std::any_of(table.metadata.snapshots.begin(), table.metadata.snapshots.end(),
                  [&](const Snapshot& s) { return s.snapshot_id == *table.metadata.current_snapshot_id; }))
    snapshot = fmt::format(", snapshot {}", *table.metadata.current_snapshot_id);
  KS_LOG(log::Level::Info, log::targets::kIcebergTable, "committed iceberg metadata version {} of {}{}",
         table.version, location, snapshot);
  return ok();
}

// ---- Creation -----------------------------------------------------------------

Result<Table> create_table_at(IOBaseVariant root, Field schema, const PartitionRequest& partition,
                              FormatVersion version, std::vector<std::pair<Text, Text>> properties) {
  std::optional<uri::Url> url = root.url();
  if (!url) return iceberg_codec_error("expected a located container to create a table in, got a handle with no URL");
  KS_ASSIGN_OR_RETURN(IOBaseVariant folder, root.joinpath("metadata"));
  KS_ASSIGN_OR_RETURN(std::optional<MetadataFile> existing, find_metadata_file(folder, std::nullopt));
  if (existing) {
    return Error::conflict(Word::from_static("Iceberg table"), Word::from_static("Iceberg table"),
                           Text::copy_unchecked(url->to_string()));
  }
  KS_ASSIGN_OR_RETURN(std::optional<int32_t> max_id, field::max_parquet_field_id(schema));
  KS_ASSIGN_OR_RETURN(int32_t next_id, field::assign_parquet_field_ids(schema, max_id ? *max_id + 1 : 1));
  // The schema keeps the id its root carries (the document writer refuses a
  // malformed one); a root without one is schema 0.
  if (!iceberg_field_property(schema, "schema-id")) {
    KS_TRY(set_schema_id(schema, 0));
  }
  KS_ASSIGN_OR_RETURN(std::optional<int32_t> last_id, field::max_parquet_field_id(schema));
  (void)next_id;

  std::vector<PartitionField> fields;
  int32_t field_id = kFirstPartitionFieldId;
  for (const PartitionRequest::Field& request : partition.fields) {
    const Field* column = datatype::child_field_by_name(schema.dtype(), request.source.view());
    if (column == nullptr) {
      return iceberg_codec_error(
          fmt::format("expected a schema column to partition on, got {}", quoted_within(request.source.view())));
    }
    KS_ASSIGN_OR_RETURN(std::optional<int32_t> source_id, field::field_parquet_field_id(*column));
    std::string name;
    if (request.name) {
      name = std::string(request.name->view());
    } else {
      switch (request.transform.kind) {
        case TransformKind::Identity: name = std::string(request.source.view()); break;
        case TransformKind::Bucket: name = fmt::format("{}_bucket", request.source.view()); break;
        case TransformKind::Truncate: name = fmt::format("{}_trunc", request.source.view()); break;
        case TransformKind::Year: name = fmt::format("{}_year", request.source.view()); break;
        case TransformKind::Month: name = fmt::format("{}_month", request.source.view()); break;
        case TransformKind::Day: name = fmt::format("{}_day", request.source.view()); break;
        case TransformKind::Hour: name = fmt::format("{}_hour", request.source.view()); break;
        default: name = fmt::format("{}_{}", request.source.view(), transform_text(request.transform)); break;
      }
    }
    fields.push_back(PartitionField{*source_id, field_id++, Text::copy_unchecked(name), request.transform});
  }
  PartitionSpec spec;
  if (partition.spec) {
    spec = *partition.spec;
  } else {
    KS_ASSIGN_OR_RETURN(spec, make_partition_spec(0, std::move(fields)));
  }

  TableMetadata m;
  m.format_version = version;
  m.table_uuid = Text::copy_unchecked(new_uuid_v4_text());
  // A table on a foreign filesystem records the location its peers resolve:
  // the URI its folder was given, or the filesystem's own URI of the path.
  std::optional<std::string> peer = peer_location_of(root);
  std::string location = peer ? std::move(*peer) : table_location_of(*url);
  while (!location.empty() && location.back() == '/') location.pop_back();
  if (!peer) {
    if (std::optional<iobase::BoundLocation> bound = root.bound_location()) {
      KS_LOG(log::Level::Warn, log::targets::kIcebergTable,
             "iceberg table {} is created on a foreign filesystem ({}) whose paths no peer resolves: the location it "
             "records opens only through such a handle, and other Iceberg readers cannot open the table; a folder "
             "given uri= records that URI instead",
             masked(location), bound->filesystem()->type_name());
    }
  }
  m.location = Text::copy_unchecked(location);
  m.last_sequence_number = 0;
  m.last_updated_ms = now_ms();
  m.last_column_id = last_id ? *last_id : 0;
  m.schemas.push_back(std::move(schema));
  m.current_schema_id = schema_id_of(m.schemas.front());
  m.last_partition_id = max_partition_field_id(spec);
  SortOrder derived = sort_order_for_spec(spec);
  m.partition_specs.push_back(std::move(spec));
  m.default_spec_id = m.partition_specs.back().spec_id;
  m.sort_orders.push_back(SortOrder{});
  m.default_sort_order_id = 0;
  std::sort(properties.begin(), properties.end(),
            [](const auto& a, const auto& b) { return a.first.view() < b.first.view(); });
  m.properties = std::move(properties);
  if (version == FormatVersion::V3) m.next_row_id = 0;
  // New data is written in the order of the partition sources, so that the
  // files of one partition are sorted by what their bucket or day came from.
  if (!derived.fields.empty()) {
    KS_ASSIGN_OR_RETURN(int64_t order_id, add_sort_order(m, std::move(derived)));
    KS_TRY(set_default_sort_order(m, order_id));
  }

  Table table{std::move(m), std::move(root), Text(), 0};
  KS_TRY(publish_metadata(table, clone_table_metadata(table.metadata)));
  KS_LOG(log::Level::Info, log::targets::kIcebergTable, "created iceberg table at {} (format v{}, {} columns)",
         masked(table.metadata.location.view()), static_cast<int>(version),
         datatype::child_count(table.metadata.schemas.front()));
  return table;
}

// ---- Property commits ---------------------------------------------------------

namespace {

constexpr std::string_view kReservedProperties[] = {
    "uuid",
    "format-version",
    "snapshot-count",
    "current-schema",
    "current-snapshot-id",
    "current-snapshot-summary",
    "current-snapshot-timestamp-ms",
    "default-partition-spec",
    "default-sort-order",
};

bool reserved_property(std::string_view key) {
  return std::find(std::begin(kReservedProperties), std::end(kReservedProperties), key) !=
         std::end(kReservedProperties);
}

}  // namespace

Status update_table_properties(Table& table, std::span<const std::pair<std::string, std::string>> updates,
                               std::span<const std::string> removes) {
  std::vector<std::pair<std::string, std::string>> owned_updates(updates.begin(), updates.end());
  std::vector<std::string> owned_removes(removes.begin(), removes.end());
  auto change = [&](const Table& current, bool) -> Result<TableMetadata> {
    // Each update is set in turn, so the first empty or reserved key decides
    // the refusal; removals are checked after every update.
    for (const auto& [key, value] : owned_updates) {
      if (key.empty()) return iceberg_codec_error("expected a non-empty property key, got \"\"");
      if (reserved_property(key)) {
        return official_refusal(
            "DataInvalid", fmt::format("Table properties should not contain reserved properties, but got: [{}]", key));
      }
    }
    for (const std::string& key : owned_removes) {
      if (reserved_property(key)) {
        return official_refusal("DataInvalid",
                                fmt::format("Table properties to remove contain reserved properties: [{}]", key));
      }
    }
    TableMetadata next = clone_table_metadata(current.metadata);
    for (const auto& [key, value] : owned_updates) {
      auto it = std::find_if(next.properties.begin(), next.properties.end(),
                             [&](const auto& p) { return p.first.view() == key; });
      if (it != next.properties.end()) {
        it->second = Text::copy_unchecked(value);
      } else {
        next.properties.emplace_back(Text::copy_unchecked(key), Text::copy_unchecked(value));
      }
    }
    for (const std::string& key : owned_removes) {
      std::erase_if(next.properties, [&](const auto& p) { return p.first.view() == key; });
    }
    std::sort(next.properties.begin(), next.properties.end(),
              [](const auto& a, const auto& b) { return a.first.view() < b.first.view(); });
    return next;
  };
  // A value set is read as every operation will read it, so that a value
  // that does not read is refused now rather than fail every later commit.
  TableMetadata probe = clone_table_metadata(table.metadata);
  probe.properties.clear();
  for (const auto& [key, value] : owned_updates) {
    probe.properties.emplace_back(Text::copy_unchecked(key), Text::copy_unchecked(value));
  }
  KS_TRY(merge_table_options(nullptr, probe));
  KS_TRY(resolve_commit_options(nullptr, probe));
  KS_TRY(resolve_read_options(nullptr, probe));
  KS_TRY(resolve_write_options(nullptr, probe));
  return commit_table(table, change, false, true);
}

// ---- Table options -------------------------------------------------------------


namespace options_detail {

using mime_type::MimeType;

Error option_error(std::string_view key, std::string_view wording, std::string_view text) {
  return Error::invalid_metadata_value(Text::copy_unchecked(key),
                                       Text::copy_unchecked(fmt::format("expected {}, got {}", wording, quoted_within(text, text.size() + 1))));
}

bool is_data_format(const MimeType& mime) {
  std::optional<std::string_view> extension = mime.extension();
  if (!extension) return false;
  std::string lower(*extension);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower == "parquet" || lower == "avro" || lower == "orc" || lower == "puffin";
}

// A property's data format: a MIME type or a file extension. A text that
// names no MIME type is refused as the property text it is; a MIME type of
// another kind the way an explicit option is.
Result<MimeType> parse_data_mime_text(std::string_view key, std::string_view stored) {
  std::string_view text = stored;
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  Result<MimeType> mime = text.find('/') != std::string_view::npos
                              ? mime_type::parse_mime_type(text, Word::from_static("mime type"), 0)
                              : mime_type::mime_type_from_extension(text);
  if (!mime) return option_error(key, "a data MIME type of parquet, avro, orc, or puffin", stored);
  KS_TRY(check_data_mime_type_option(*mime));
  return std::move(*mime);
}

template <class T>
Result<std::optional<T>> whole_option(const std::optional<T>& given, const TableMetadata& metadata,
                                      std::string_view key, std::string_view wording, bool positive) {
  if (given) return given;
  KS_ASSIGN_OR_RETURN(auto found, table_option_text(metadata, key));
  if (!found) return std::optional<T>();
  std::optional<uint64_t> value = string::read_decimal_u64(found->second, std::numeric_limits<T>::max());
  if (!value || (positive && *value == 0)) return option_error(found->first, wording, found->second);
  return std::optional<T>(static_cast<T>(*value));
}

Result<std::optional<WriteStaging>> staging_option(const std::optional<WriteStaging>& given,
                                                   const TableMetadata& metadata) {
  if (given) return given;
  KS_ASSIGN_OR_RETURN(auto found, table_option_text(metadata, "write.staging"));
  if (!found) return std::optional<WriteStaging>();
  // The explicit option reads its text the same way and words its refusal
  // the same way.
  KS_ASSIGN_OR_RETURN(WriteStaging staging, parse_staging_text(found->second));
  return std::optional<WriteStaging>(std::move(staging));
}

// The Parquet codec names a table property gives, in any letter case: the
// codecs the Parquet writer encodes (LZO it cannot), "none" as pyiceberg
// reads it, and for gzip, brotli and zstd the Parquet library's default
// levels.
Result<std::optional<options::ParquetCompression>> parquet_compression_option(const TableMetadata& metadata) {
  using options::ParquetCodec;
  static constexpr std::pair<std::string_view, options::ParquetCompression> kCodecs[] = {
      {"zstd", {ParquetCodec::Zstd, 1}},        {"gzip", {ParquetCodec::Gzip, 9}},
      {"snappy", {ParquetCodec::Snappy, 0}},    {"lz4", {ParquetCodec::Lz4, 0}},
      {"lz4_raw", {ParquetCodec::Lz4Raw, 0}},   {"brotli", {ParquetCodec::Brotli, 8}},
      {"uncompressed", {ParquetCodec::Uncompressed, 0}}, {"none", {ParquetCodec::Uncompressed, 0}},
  };
  KS_ASSIGN_OR_RETURN(auto found, table_option_text(metadata, "write.parquet.compression-codec"));
  if (!found) return std::optional<options::ParquetCompression>();
  std::string lower = found->second;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const auto& [name, compression] : kCodecs) {
    if (lower == name) return std::optional<options::ParquetCompression>(compression);
  }
  return option_error(found->first, "a Parquet compression codec of zstd, gzip, snappy, lz4, lz4_raw, brotli, "
                                    "uncompressed, or none", found->second);
}

Result<std::optional<MimeType>> mime_option(const std::optional<MimeType>& given, const TableMetadata& metadata) {
  if (given) return given;
  KS_ASSIGN_OR_RETURN(auto found, table_option_text(metadata, "write.format.default"));
  if (!found) return std::optional<MimeType>();
  KS_ASSIGN_OR_RETURN(MimeType mime, parse_data_mime_text(found->first, found->second));
  return std::optional<MimeType>(std::move(mime));
}

// A thread count: as given when explicit, capped at the processors this
// process may use when a table property set it, else the default.
Result<uint64_t> thread_count(const std::optional<uint64_t>& given, const TableMetadata& metadata,
                              std::string_view key, std::string_view wording, uint64_t fallback) {
  if (given) return *given;
  KS_ASSIGN_OR_RETURN(std::optional<uint64_t> stored, whole_option(given, metadata, key, wording, true));
  if (!stored) return fallback;
  return std::min(*stored, available_processors());
}

const std::optional<uint64_t>& field_or_none(const IcebergOptions* o, std::optional<uint64_t> IcebergOptions::* f) {
  static const std::optional<uint64_t> none;
  return o != nullptr ? o->*f : none;
}

}  // namespace options_detail

using namespace options_detail;

std::string WriteStaging::text() const { return folder ? folder->to_string() : std::string("off"); }

bool operator==(const WriteStaging& a, const WriteStaging& b) { return a.folder == b.folder; }

uint64_t available_processors() { return std::max<uint64_t>(parallel::worker_count(std::nullopt), 1); }

uint64_t default_read_parallelism() { return std::min<uint64_t>(available_processors(), 8); }

Result<std::optional<std::pair<std::string, std::string>>> table_option_text(const TableMetadata& metadata,
                                                                            std::string_view key) {
  using Found = std::optional<std::pair<std::string, std::string>>;
  for (const auto& [k, v] : metadata.properties) {
    if (k.view() == key) return Found(std::pair(std::string(key), std::string(v.view())));
  }
  KS_ASSIGN_OR_RETURN(const Field* schema, schema_by_id(metadata));
  const std::string field_key = fmt::format("ICEBERG:{}", key);
  for (const auto& [k, v] : schema->metadata()) {
    if (k.view() == field_key) return Found(std::pair(field_key, std::string(v.view())));
  }
  return Found();
}

Result<WriteStaging> parse_staging_text(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  if (text.size() == 3 && (text[0] | 0x20) == 'o' && (text[1] | 0x20) == 'f' && (text[2] | 0x20) == 'f') {
    return WriteStaging{};
  }
  std::optional<uri::Url> url;
  if (!text.empty()) {
    if (Result<uri::Uri> parsed = uri::Uri::from_str(text)) {
      if (Result<uri::Url> narrowed = parsed->into_url()) url = std::move(*narrowed);
    }
  }
  if (!url) return option_error("write.staging", "off or a local folder", text);
  if (!url->uri().scheme().is(uri::KnownScheme::File)) {
    return Error::invalid_metadata_value(
        Text::from_static("write.staging"),
        Text::copy_unchecked(fmt::format("expected off or a local folder, got {}", url->to_string())));
  }
  return WriteStaging{std::move(*url)};
}

Status check_staging_option(const WriteStaging& staging) {
  if (staging.off() || staging.folder->uri().scheme().is(uri::KnownScheme::File)) return ok();
  return Error::invalid_metadata_value(
      Text::from_static("write.staging"),
      Text::copy_unchecked(fmt::format("expected off or a local folder, got {}", staging.folder->to_string())));
}

Status check_data_mime_type_option(const MimeType& mime) {
  if (is_data_format(mime)) return ok();
  return Error::invalid_metadata_value(
      Text::from_static("write.format.default"),
      Text::copy_unchecked(
          fmt::format("expected a data MIME type of parquet, avro, orc, or puffin, got {}", mime.text())));
}

Error unwritable_data_format_error(const MimeType& mime) {
  return Error::invalid_metadata_value(
      Text::from_static("write.format.default"),
      Text::copy_unchecked(fmt::format("expected a data MIME type this build encodes (application/vnd.apache.parquet "
                                       "or application/avro), got {}",
                                       mime.text())));
}

Result<IcebergOptions> merge_table_options(const IcebergOptions* given, const TableMetadata& metadata) {
  static const IcebergOptions none;
  const IcebergOptions& g = given != nullptr ? *given : none;
  IcebergOptions o;
  KS_ASSIGN_OR_RETURN(o.commit_retries, whole_option(g.commit_retries, metadata, "commit.retry.num-retries",
                                                     "a whole number of retries", false));
  KS_ASSIGN_OR_RETURN(o.commit_min_backoff_ms, whole_option(g.commit_min_backoff_ms, metadata, "commit.retry.min-wait-ms",
                                                            "a whole number of milliseconds", false));
  KS_ASSIGN_OR_RETURN(o.commit_max_backoff_ms, whole_option(g.commit_max_backoff_ms, metadata, "commit.retry.max-wait-ms",
                                                            "a whole number of milliseconds", false));
  KS_ASSIGN_OR_RETURN(o.commit_total_timeout_ms,
                      whole_option(g.commit_total_timeout_ms, metadata, "commit.retry.total-timeout-ms",
                                   "a whole number of milliseconds", false));
  KS_ASSIGN_OR_RETURN(o.target_file_size, whole_option(g.target_file_size, metadata, "write.target-file-size-bytes",
                                                       "a positive byte count", true));
  KS_ASSIGN_OR_RETURN(o.read_parallelism, whole_option(g.read_parallelism, metadata, "read.parallelism",
                                                       "a positive reader-thread count", true));
  KS_ASSIGN_OR_RETURN(o.read_parallel_min_files, whole_option(g.read_parallel_min_files, metadata,
                                                              "read.parallel.min-files", "a whole number of files", false));
  KS_ASSIGN_OR_RETURN(o.read_parallel_min_file_size,
                      whole_option(g.read_parallel_min_file_size, metadata, "read.parallel.min-file-size-bytes",
                                   "a whole number of bytes", false));
  KS_ASSIGN_OR_RETURN(o.write_parallelism, whole_option(g.write_parallelism, metadata, "write.parallelism",
                                                        "a positive writer-thread count", true));
  KS_ASSIGN_OR_RETURN(o.write_staging, staging_option(g.write_staging, metadata));
  KS_ASSIGN_OR_RETURN(o.compact_after_commits,
                      whole_option(g.compact_after_commits, metadata, "write.auto-compact.commit-interval",
                                   "a whole number of commits", false));
  KS_ASSIGN_OR_RETURN(o.data_mime_type, mime_option(g.data_mime_type, metadata));
  return o;
}

Result<CommitOptions> resolve_commit_options(const IcebergOptions* given, const TableMetadata& metadata) {
  static const IcebergOptions none;
  const IcebergOptions& g = given != nullptr ? *given : none;
  CommitOptions c;
  KS_ASSIGN_OR_RETURN(auto retries, whole_option(g.commit_retries, metadata, "commit.retry.num-retries",
                                                 "a whole number of retries", false));
  KS_ASSIGN_OR_RETURN(auto min_wait, whole_option(g.commit_min_backoff_ms, metadata, "commit.retry.min-wait-ms",
                                                  "a whole number of milliseconds", false));
  KS_ASSIGN_OR_RETURN(auto max_wait, whole_option(g.commit_max_backoff_ms, metadata, "commit.retry.max-wait-ms",
                                                  "a whole number of milliseconds", false));
  KS_ASSIGN_OR_RETURN(auto total, whole_option(g.commit_total_timeout_ms, metadata, "commit.retry.total-timeout-ms",
                                               "a whole number of milliseconds", false));
  c.retries = retries.value_or(kDefaultCommitRetries);
  c.min_backoff_ms = min_wait.value_or(kDefaultMinBackoffMs);
  c.max_backoff_ms = max_wait.value_or(kDefaultMaxBackoffMs);
  c.total_timeout_ms = total.value_or(kDefaultTotalTimeoutMs);
  return c;
}

Result<ReadOptions> resolve_read_options(const IcebergOptions* given, const TableMetadata& metadata) {
  static const IcebergOptions none;
  const IcebergOptions& g = given != nullptr ? *given : none;
  ReadOptions r;
  KS_ASSIGN_OR_RETURN(r.parallelism, thread_count(field_or_none(given, &IcebergOptions::read_parallelism), metadata,
                                                  "read.parallelism", "a positive reader-thread count",
                                                  default_read_parallelism()));
  KS_ASSIGN_OR_RETURN(auto files, whole_option(g.read_parallel_min_files, metadata, "read.parallel.min-files",
                                               "a whole number of files", false));
  KS_ASSIGN_OR_RETURN(auto size, whole_option(g.read_parallel_min_file_size, metadata,
                                              "read.parallel.min-file-size-bytes", "a whole number of bytes", false));
  r.parallel_min_files = files.value_or(kDefaultParallelMinFiles);
  r.parallel_min_file_size = size.value_or(kDefaultParallelMinFileSize);
  return r;
}

Result<WriteOptions> resolve_write_options(const IcebergOptions* given, const TableMetadata& metadata) {
  static const IcebergOptions none;
  const IcebergOptions& g = given != nullptr ? *given : none;
  WriteOptions w;
  KS_ASSIGN_OR_RETURN(w.read, resolve_read_options(given, metadata));
  KS_ASSIGN_OR_RETURN(w.parallelism, thread_count(g.write_parallelism, metadata, "write.parallelism",
                                                  "a positive writer-thread count", w.read.parallelism));
  KS_ASSIGN_OR_RETURN(w.staging, staging_option(g.write_staging, metadata));
  KS_ASSIGN_OR_RETURN(w.target_file_size, resolved_target_file_size(given, metadata));
  KS_ASSIGN_OR_RETURN(auto mime, mime_option(g.data_mime_type, metadata));
  if (mime) w.data_mime_type = std::move(*mime);
  KS_ASSIGN_OR_RETURN(auto compression, parquet_compression_option(metadata));
  if (compression) w.parquet_compression = *compression;
  return w;
}

Result<uint64_t> resolved_target_file_size(const IcebergOptions* given, const TableMetadata& metadata) {
  KS_ASSIGN_OR_RETURN(auto size, whole_option(field_or_none(given, &IcebergOptions::target_file_size), metadata,
                                              "write.target-file-size-bytes", "a positive byte count", true));
  return size.value_or(kDefaultTargetFileSize);
}

}  // namespace kestrum::iceberg
