// Test hooks over the Iceberg metadata documents: a stored document read and
// validated, then written back, so the tests can compare both directions
// with the Iceberg peers.
#include <string>

#include <fmt/format.h>

#include "kestrum/error/try.h"
#include "kestrum/iceberg/errors.h"
#include "kestrum/iceberg/manifest.h"
#include "kestrum/iceberg/members.h"
#include "kestrum/iceberg/metadata.h"
#include "kestrum/iceberg/schema.h"
#include "kestrum/iceberg/single_value.h"
#include "kestrum/iceberg/table.h"
#include "kestrum/iceberg/transform_values.h"
#include "kspy/datatype/datatype_object.h"
#include "kspy/scalar/from_python.h"
#include "kspy/scalar/into_python.h"
#include "kestrum/iceberg/types.h"
#include "kestrum/json/writer.h"
#include "kspy/glue/class_table.h"
#include "kspy/glue/errors.h"
#include "kspy/module.h"

namespace kestrum::py {
namespace {

// Gives Python access to the Iceberg routines for table metadata, manifests, transforms, partition
// paths and single values. Hooks that take bytes and give bytes are written as plain functions
// over text and wrapped by bytes_hook; the others read their own arguments from the Call. On the
// way in, the request JSON is parsed and the "_from" converters build the structs the writers
// take; on the way out, the "_into" converters turn structs into JSON under the same member names.
// Failures travel as a Result up to the hook, which raises them in Python. No state is kept
// between calls.
PyResult<std::string_view> iceberg_bytes_arg(Borrowed value) {
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(value.get(), &data, &size) != 0) return error_set();
  return std::string_view(data, static_cast<std::size_t>(size));
}

// Copies the bytes into a new Python object, so the C++ string behind the view may go away as soon
// as the hook returns.
Ref iceberg_bytes(std::string_view bytes) {
  return Ref::steal(PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
}

// iceberg_metadata_rewrite(data): the document read as a table opening
// reads a stored metadata file, and written again as compact JSON.
PyResult<Ref> iceberg_metadata_rewrite_hook(Call& c) {
  KS_PY_ASSIGN(std::string_view text, iceberg_bytes_arg(c.arg(0)));
  // The view points into the caller's bytes object and is not a copy. Parsing, reading and writing
  // can each fail, and the first failure ends the call with its own error.
  auto document = iceberg::parse_metadata_bytes(text);
  if (!document) return error_to_python(document.error());
  auto metadata = iceberg::read_table_metadata(*document);
  if (!metadata) return error_to_python(metadata.error());
  // The writer is handed only the struct, not the parsed document, so a member that the struct
  // does not hold cannot come back in the output.
  auto written = iceberg::metadata_into_text(*metadata);
  if (!written) return error_to_python(written.error());
  return iceberg_bytes(*written);
}

// ---- Manifests as JSON ----------------------------------------------------------------
//
// Requests and answers are JSON texts. Bytes travel as hex texts; a partition
// value is null or a pair [kind, value] with kind "bool", "long", "float",
// "double" or "bytes".

using iceberg::DataFile;
using iceberg::ManifestEntry;
using iceberg::ManifestFile;
using iceberg::PartitionValue;
using json::DocumentNode;
using json::NodeKind;

// Two lower-case digits a byte, zero padded, which is the form bytes_of_hex reads back: bytes 10
// and 255 give "0aff". The loop variable is unsigned because a plain char may be signed, and 255
// would then be formatted as a negative number.
std::string hex_of(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

// Reverse of hex_of. Anything but a string is an error, null included, so callers that allow null
// test the node's kind first. An empty text gives empty bytes, which is a value and not an absent
// one.
Result<std::string> bytes_of_hex(const DocumentNode& node) {
  if (node.kind() != NodeKind::String) return iceberg::iceberg_codec_error("expected a hex text");
  std::string_view hex = node.as_string().view();
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    // Takes two digits at a time in base 16: for "0aff", i = 0 gives 10 and i = 2 gives 255. Two
    // digits reach 255 at most, so the cast to char keeps the bits of the byte.
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Leaves absence visible to the caller, who either picks a default with value_or or stores the
// optional as it is.
std::optional<int64_t> opt_i64(const DocumentNode& object, std::string_view key) {
  return iceberg::member_int64(object, key);
}

// The kind text picks the alternative stored, not the JSON type of the number: ["long", 5] is held
// as the integer 5, ["double", 5] as the double 5.0. Null becomes the default PartitionValue, the
// empty state that partition_value_into writes as null again.
Result<PartitionValue> partition_value_from(const DocumentNode& node) {
  if (node.kind() == NodeKind::Null) return PartitionValue();
  const auto& pair = node.as_array();
  std::string_view kind = pair[0].as_string().view();
  const DocumentNode& v = pair[1];
  if (kind == "bool") return PartitionValue(v.as_bool());
  if (kind == "long") return PartitionValue(*iceberg::document_i64(v));
  double real = v.kind() == NodeKind::F64 ? v.as_f64() : static_cast<double>(*iceberg::document_i64(v));
  if (kind == "float") return PartitionValue(static_cast<float>(real));
  if (kind == "double") return PartitionValue(real);
  KS_ASSIGN_OR_RETURN(std::string bytes, bytes_of_hex(v));
  return PartitionValue(std::move(bytes));
}

// The alternative held decides the kind text, so a float and a double of equal value stay apart in
// the answer. Widening a float to the JSON double is exact, so the cast back in
// partition_value_from restores the same float. The last branch takes a string for granted, so a
// new alternative in PartitionValue needs its own branch before it.
DocumentNode partition_value_into(const PartitionValue& value) {
  DocumentNode::Array pair;
  if (std::holds_alternative<std::monostate>(value)) return DocumentNode::null();
  if (auto* b = std::get_if<bool>(&value)) {
    pair = {iceberg::text_value("bool"), DocumentNode::boolean(*b)};
  } else if (auto* l = std::get_if<int64_t>(&value)) {
    pair = {iceberg::text_value("long"), iceberg::int_value(*l)};
  } else if (auto* f = std::get_if<float>(&value)) {
    pair = {iceberg::text_value("float"), DocumentNode::f64(*f)};
  } else if (auto* d = std::get_if<double>(&value)) {
    pair = {iceberg::text_value("double"), DocumentNode::f64(*d)};
  } else {
    pair = {iceberg::text_value("bytes"), iceberg::text_value(hex_of(std::get<std::string>(value)))};
  }
  return DocumentNode::array(std::move(pair));
}

// Reads a list of [id, value] pairs, such as [[1, "0a"], [2, "ff"]] for string values. A missing
// member, null or any other node that is not an array gives an empty vector and no error. Order
// and repeated ids are kept as they stand, since the result is a vector and not a map.
template <class V>
Result<std::vector<std::pair<int32_t, V>>> pairs_from(const DocumentNode& object, std::string_view key) {
  std::vector<std::pair<int32_t, V>> out;
  const DocumentNode* node = object.find(key);
  if (node == nullptr || node->kind() != NodeKind::Array) return out;
  for (const DocumentNode& pair : node->as_array()) {
    int32_t id = static_cast<int32_t>(*iceberg::document_i64(pair.as_array()[0]));
    // The choice is made at compile time because only one branch is valid for a given V: decoded
    // bytes do not fit an integer pair, nor an integer a string pair.
    if constexpr (std::is_same_v<V, std::string>) {
      KS_ASSIGN_OR_RETURN(std::string bytes, bytes_of_hex(pair.as_array()[1]));
      out.emplace_back(id, std::move(bytes));
    } else {
      out.emplace_back(id, *iceberg::document_i64(pair.as_array()[1]));
    }
  }
  return out;
}

// Reverse of pairs_from, in the same order and with string values as hex. An empty vector is
// written as [] and not as null; pairs_from reads both as empty.
template <class V>
DocumentNode pairs_into(const std::vector<std::pair<int32_t, V>>& pairs) {
  DocumentNode::Array out;
  for (const auto& [id, v] : pairs) {
    if constexpr (std::is_same_v<V, std::string>) {
      out.push_back(DocumentNode::array({iceberg::int_value(id), iceberg::text_value(hex_of(v))}));
    } else {
      out.push_back(DocumentNode::array({iceberg::int_value(id), iceberg::int_value(v)}));
    }
  }
  return DocumentNode::array(std::move(out));
}

// Builds one entry from its JSON object. The members data_file, file_path and file_format have no
// fallback, so each request entry must carry them. A missing status counts as 1, while a missing
// content, record count or file size counts as 0; the other numbers stay unset when absent.
Result<ManifestEntry> entry_from(const DocumentNode& o) {
  ManifestEntry e;
  e.status = static_cast<iceberg::EntryStatus>(opt_i64(o, "status").value_or(1));
  e.snapshot_id = opt_i64(o, "snapshot_id");
  e.sequence_number = opt_i64(o, "sequence_number");
  e.file_sequence_number = opt_i64(o, "file_sequence_number");
  const DocumentNode& f = *o.find("data_file");
  DataFile& d = e.data_file;
  d.content = static_cast<uint32_t>(opt_i64(f, "content").value_or(0));
  d.path = *iceberg::member_string(f, "file_path");
  d.file_format = *iceberg::member_string(f, "file_format");
  if (const DocumentNode* partition = f.find("partition")) {
    // Values are appended in request order with nulls kept as empty values, so each keeps its
    // index in the partition. Dropping a null would shift the ones after it.
    for (const DocumentNode& v : partition->as_array()) {
      KS_ASSIGN_OR_RETURN(PartitionValue value, partition_value_from(v));
      d.partition.push_back(std::move(value));
    }
  }
  d.record_count = opt_i64(f, "record_count").value_or(0);
  d.file_size_in_bytes = opt_i64(f, "file_size_in_bytes").value_or(0);
  // The template argument follows the value type of the field it fills: sizes and counts are
  // integers, while the lower and upper bounds below are bytes and travel as hex.
  KS_ASSIGN_OR_RETURN(d.column_sizes, pairs_from<int64_t>(f, "column_sizes"));
  KS_ASSIGN_OR_RETURN(d.value_counts, pairs_from<int64_t>(f, "value_counts"));
  KS_ASSIGN_OR_RETURN(d.null_value_counts, pairs_from<int64_t>(f, "null_value_counts"));
  KS_ASSIGN_OR_RETURN(d.nan_value_counts, pairs_from<int64_t>(f, "nan_value_counts"));
  KS_ASSIGN_OR_RETURN(d.lower_bounds, pairs_from<std::string>(f, "lower_bounds"));
  KS_ASSIGN_OR_RETURN(d.upper_bounds, pairs_from<std::string>(f, "upper_bounds"));
  // Null or absent leaves the field unset, while an empty text sets it to empty bytes. entry_into
  // keeps the two apart as null and "".
  if (const DocumentNode* key = f.find("key_metadata"); key != nullptr && key->kind() == NodeKind::String) {
    KS_ASSIGN_OR_RETURN(std::string bytes, bytes_of_hex(*key));
    d.key_metadata = std::move(bytes);
  }
  // This field is a plain vector, so absent, null and [] all end as the same empty list.
  if (const DocumentNode* splits = f.find("split_offsets"); splits != nullptr && splits->kind() == NodeKind::Array) {
    for (const DocumentNode& v : splits->as_array()) d.split_offsets.push_back(*iceberg::document_i64(v));
  }
  if (const DocumentNode* ids = f.find("equality_ids"); ids != nullptr && ids->kind() == NodeKind::Array) {
    // Set before the loop so that [] becomes a list that is present but empty. Without this step
    // it could not be told from a missing member, and entry_into writes the two differently, as []
    // and null.
    d.equality_ids.emplace();
    for (const DocumentNode& v : ids->as_array()) d.equality_ids->push_back(static_cast<int32_t>(*iceberg::document_i64(v)));
  }
  if (auto v = opt_i64(f, "sort_order_id")) d.sort_order_id = static_cast<int32_t>(*v);
  d.first_row_id = opt_i64(f, "first_row_id");
  if (const Text* ref = iceberg::member_string(f, "referenced_data_file")) d.referenced_data_file = *ref;
  d.content_offset = opt_i64(f, "content_offset");
  d.content_size_in_bytes = opt_i64(f, "content_size_in_bytes");
  return e;
}

// An unset number is written as an explicit null, so its member is still present in the answer and
// is not mistaken for 0.
DocumentNode opt_node(const std::optional<int64_t>& v) { return v ? iceberg::int_value(*v) : DocumentNode::null(); }

// Reverse of entry_from. Each member is added on every path, with null for what is unset, so all
// answers carry the same members and a test can compare them without checking for missing keys.
DocumentNode entry_into(const ManifestEntry& e) {
  const DataFile& d = e.data_file;
  iceberg::ObjectBuilder f;
  f.add("content", iceberg::int_value(d.content));
  f.add("file_path", iceberg::text_value(d.path));
  f.add("file_format", iceberg::text_value(d.file_format));
  DocumentNode::Array partition;
  for (const PartitionValue& v : d.partition) partition.push_back(partition_value_into(v));
  f.add("partition", DocumentNode::array(std::move(partition)));
  f.add("record_count", iceberg::int_value(d.record_count));
  f.add("file_size_in_bytes", iceberg::int_value(d.file_size_in_bytes));
  f.add("column_sizes", pairs_into(d.column_sizes));
  f.add("value_counts", pairs_into(d.value_counts));
  f.add("null_value_counts", pairs_into(d.null_value_counts));
  f.add("nan_value_counts", pairs_into(d.nan_value_counts));
  f.add("lower_bounds", pairs_into(d.lower_bounds));
  f.add("upper_bounds", pairs_into(d.upper_bounds));
  f.add("key_metadata", d.key_metadata ? iceberg::text_value(hex_of(*d.key_metadata)) : DocumentNode::null());
  // Without offsets the answer is [], not null, as the field has no unset state.
  DocumentNode::Array splits;
  for (int64_t v : d.split_offsets) splits.push_back(iceberg::int_value(v));
  f.add("split_offsets", DocumentNode::array(std::move(splits)));
  if (d.equality_ids) {
    DocumentNode::Array ids;
    for (int32_t v : *d.equality_ids) ids.push_back(iceberg::int_value(v));
    f.add("equality_ids", DocumentNode::array(std::move(ids)));
  } else {
    f.add("equality_ids", DocumentNode::null());
  }
  f.add("sort_order_id", d.sort_order_id ? iceberg::int_value(*d.sort_order_id) : DocumentNode::null());
  f.add("first_row_id", opt_node(d.first_row_id));
  f.add("referenced_data_file", d.referenced_data_file ? iceberg::text_value(*d.referenced_data_file) : DocumentNode::null());
  f.add("content_offset", opt_node(d.content_offset));
  f.add("content_size_in_bytes", opt_node(d.content_size_in_bytes));
  iceberg::ObjectBuilder out;
  // The status goes out as the number behind the enum, the form in which entry_from takes it.
  out.add("status", iceberg::int_value(static_cast<int>(e.status)));
  out.add("snapshot_id", opt_node(e.snapshot_id));
  out.add("sequence_number", opt_node(e.sequence_number));
  out.add("file_sequence_number", opt_node(e.file_sequence_number));
  // The inner object is finished and moved into the outer one here, so it has to be complete by
  // this point.
  out.add("data_file", std::move(f).build());
  return std::move(out).build();
}

// Carries absence through the narrowing: a missing member stays unset and does not turn into 0.
// The file counts below rely on this, while partition_spec_id adds its own default of 0.
std::optional<int32_t> opt_i32(const DocumentNode& o, std::string_view key) {
  auto v = opt_i64(o, key);
  return v ? std::optional<int32_t>(static_cast<int32_t>(*v)) : std::nullopt;
}

// Builds one row of a manifest list. manifest_path must be present; length, spec id, content, the
// sequence numbers and added_snapshot_id fall back to 0. The file and row counts and first_row_id
// stay unset when absent, so the list writer can tell an unknown count from a count of 0.
Result<ManifestFile> manifest_file_from(const DocumentNode& o) {
  ManifestFile m;
  m.path = *iceberg::member_string(o, "manifest_path");
  m.length = opt_i64(o, "manifest_length").value_or(0);
  m.partition_spec_id = opt_i32(o, "partition_spec_id").value_or(0);
  m.content = static_cast<uint8_t>(opt_i64(o, "content").value_or(0));
  m.sequence_number = opt_i64(o, "sequence_number").value_or(0);
  m.min_sequence_number = opt_i64(o, "min_sequence_number").value_or(0);
  m.added_snapshot_id = opt_i64(o, "added_snapshot_id").value_or(0);
  m.added_files_count = opt_i32(o, "added_files_count");
  m.existing_files_count = opt_i32(o, "existing_files_count");
  m.deleted_files_count = opt_i32(o, "deleted_files_count");
  m.added_rows_count = opt_i64(o, "added_rows_count");
  m.existing_rows_count = opt_i64(o, "existing_rows_count");
  m.deleted_rows_count = opt_i64(o, "deleted_rows_count");
  if (const DocumentNode* parts = o.find("partitions"); parts != nullptr && parts->kind() == NodeKind::Array) {
    for (const DocumentNode& p : parts->as_array()) {
      iceberg::PartitionFieldSummary s;
      // Each summary must state contains_null. contains_nan has three states, so it is copied only
      // from a real boolean and stays unset when missing or null.
      s.contains_null = p.find("contains_null")->as_bool();
      if (const DocumentNode* nan = p.find("contains_nan"); nan != nullptr && nan->kind() == NodeKind::Bool) {
        s.contains_nan = nan->as_bool();
      }
      // Pairs each key with the address of the field it fills, so both bounds share one body. The
      // addresses point into the local summary, which is why it is moved into the list only after
      // this loop. A bound that is null or absent stays unset; an empty text is an empty bound.
      for (auto [key, slot] : {std::pair{"lower_bound", &s.lower_bound}, std::pair{"upper_bound", &s.upper_bound}}) {
        if (const DocumentNode* b = p.find(key); b != nullptr && b->kind() == NodeKind::String) {
          KS_ASSIGN_OR_RETURN(std::string bytes, bytes_of_hex(*b));
          *slot = std::move(bytes);
        }
      }
      m.partitions.push_back(std::move(s));
    }
  }
  if (const DocumentNode* key = o.find("key_metadata"); key != nullptr && key->kind() == NodeKind::String) {
    KS_ASSIGN_OR_RETURN(std::string bytes, bytes_of_hex(*key));
    m.key_metadata = std::move(bytes);
  }
  m.first_row_id = opt_i64(o, "first_row_id");
  return m;
}

// Reverse of manifest_file_from. Unset counts, ids, bounds and key metadata are written as null,
// so each row has the same members.
DocumentNode manifest_file_into(const ManifestFile& m) {
  // Does for the 32-bit counts what opt_node does for the 64-bit ones: a number when set, null
  // when not.
  auto wide = [](const std::optional<int32_t>& v) { return v ? iceberg::int_value(*v) : DocumentNode::null(); };
  iceberg::ObjectBuilder out;
  out.add("manifest_path", iceberg::text_value(m.path));
  out.add("manifest_length", iceberg::int_value(m.length));
  out.add("partition_spec_id", iceberg::int_value(m.partition_spec_id));
  out.add("content", iceberg::int_value(m.content));
  out.add("sequence_number", iceberg::int_value(m.sequence_number));
  out.add("min_sequence_number", iceberg::int_value(m.min_sequence_number));
  out.add("added_snapshot_id", iceberg::int_value(m.added_snapshot_id));
  out.add("added_files_count", wide(m.added_files_count));
  out.add("existing_files_count", wide(m.existing_files_count));
  out.add("deleted_files_count", wide(m.deleted_files_count));
  out.add("added_rows_count", opt_node(m.added_rows_count));
  out.add("existing_rows_count", opt_node(m.existing_rows_count));
  out.add("deleted_rows_count", opt_node(m.deleted_rows_count));
  DocumentNode::Array parts;
  for (const auto& s : m.partitions) {
    iceberg::ObjectBuilder p;
    p.add("contains_null", DocumentNode::boolean(s.contains_null));
    // Unset is written as null and a known false as false, so the three states survive the trip
    // through JSON.
    p.add("contains_nan", s.contains_nan ? DocumentNode::boolean(*s.contains_nan) : DocumentNode::null());
    p.add("lower_bound", s.lower_bound ? iceberg::text_value(hex_of(*s.lower_bound)) : DocumentNode::null());
    p.add("upper_bound", s.upper_bound ? iceberg::text_value(hex_of(*s.upper_bound)) : DocumentNode::null());
    parts.push_back(std::move(p).build());
  }
  out.add("partitions", DocumentNode::array(std::move(parts)));
  out.add("key_metadata", m.key_metadata ? iceberg::text_value(hex_of(*m.key_metadata)) : DocumentNode::null());
  out.add("first_row_id", opt_node(m.first_row_id));
  return std::move(out).build();
}

// Written as a list of [key, value] pairs and not as one object, so the order of the pairs and any
// repeated key stay visible to the test.
DocumentNode metadata_pairs_into(const std::vector<std::pair<Text, Text>>& pairs) {
  DocumentNode::Array out;
  for (const auto& [k, v] : pairs) out.push_back(DocumentNode::array({iceberg::text_value(k), iceberg::text_value(v)}));
  return DocumentNode::array(std::move(out));
}

// Requests of the tests and benchmarks may be large: the node limit is raised.
Result<DocumentNode> request_of(std::string_view text) {
  json::DocumentLimits limits;
  limits.max_nodes = 100'000'000;
  // 2,147,483,648 bytes. Only this limit and the node count are changed; the others keep the
  // defaults of DocumentLimits.
  limits.max_input_bytes = 1ull << 31;
  return json::parse_json_document(text, limits);
}

// A missing version is passed on as 0 and not replaced by a default version, so
// format_version_from_int decides what becomes of it.
Result<iceberg::FormatVersion> version_of(const DocumentNode& request) {
  return iceberg::format_version_from_int(opt_i64(request, "version").value_or(0));
}

// The request is an object with "version", "schema", "spec" and "entries", all of them read before
// the writer runs. The answer is the manifest itself as raw bytes, not JSON.
Result<std::string> write_manifest_request(std::string_view text) {
  KS_ASSIGN_OR_RETURN(DocumentNode request, request_of(text));
  KS_ASSIGN_OR_RETURN(iceberg::FormatVersion version, version_of(request));
  KS_ASSIGN_OR_RETURN(Field schema, iceberg::schema_from_json("row", *request.find("schema")));
  KS_ASSIGN_OR_RETURN(iceberg::PartitionSpec spec, iceberg::partition_spec_from_document(*request.find("spec")));
  std::vector<ManifestEntry> entries;
  for (const DocumentNode& e : request.find("entries")->as_array()) {
    // One entry that cannot be read ends the whole request, so no manifest is written from only
    // part of the entries.
    KS_ASSIGN_OR_RETURN(ManifestEntry entry, entry_from(e));
    entries.push_back(std::move(entry));
  }
  return iceberg::write_manifest(version, schema, spec, entries);
}

// On failure the error is returned in place of the text, so a partly written document does not
// reach the caller.
Result<std::string> json_out(const DocumentNode& node) {
  std::string out;
  KS_TRY(json::write_document_json(out, node));
  return out;
}

// The direction opposite to write_manifest_request: raw manifest bytes come in, and JSON with
// "metadata" and "entries" goes out, each entry in the layout that entry_from reads.
Result<std::string> read_manifest_answer(std::string_view bytes) {
  KS_ASSIGN_OR_RETURN(iceberg::ManifestRead read, iceberg::read_manifest(bytes));
  DocumentNode::Array entries;
  for (const ManifestEntry& e : read.entries) entries.push_back(entry_into(e));
  iceberg::ObjectBuilder out;
  out.add("metadata", metadata_pairs_into(read.metadata));
  out.add("entries", DocumentNode::array(std::move(entries)));
  return json_out(std::move(out).build());
}

// The request holds "version", "rows" and the snapshot's own numbers. snapshot_id and
// sequence_number fall back to 0, while parent_snapshot_id and first_row_id reach the writer as
// optionals, so it can see that they were not given.
Result<std::string> write_manifest_list_request(std::string_view text) {
  KS_ASSIGN_OR_RETURN(DocumentNode request, request_of(text));
  KS_ASSIGN_OR_RETURN(iceberg::FormatVersion version, version_of(request));
  std::vector<ManifestFile> rows;
  for (const DocumentNode& r : request.find("rows")->as_array()) {
    KS_ASSIGN_OR_RETURN(ManifestFile row, manifest_file_from(r));
    rows.push_back(std::move(row));
  }
  KS_ASSIGN_OR_RETURN(iceberg::ManifestListWrite written,
                      iceberg::write_manifest_list(version, opt_i64(request, "snapshot_id").value_or(0),
                                                   opt_i64(request, "parent_snapshot_id"),
                                                   opt_i64(request, "sequence_number").value_or(0),
                                                   opt_i64(request, "first_row_id"), rows));
  // The answer has two parts: a first line with the next row id in decimal, or the word null, and
  // then the raw file. For a next id of 120 it starts with "120" and a newline. A reader must
  // split at the first newline only, since the bytes after it may contain more.
  std::string out = fmt::format("{}\n", written.next_row_id ? fmt::format("{}", *written.next_row_id) : "null");
  out += written.bytes;
  return out;
}

// Besides the rows and metadata, the answer states the format version the reader reports, as a
// plain number.
Result<std::string> read_manifest_list_answer(std::string_view bytes) {
  KS_ASSIGN_OR_RETURN(iceberg::ManifestListRead read, iceberg::read_manifest_list(bytes));
  DocumentNode::Array rows;
  for (const ManifestFile& m : read.rows) rows.push_back(manifest_file_into(m));
  iceberg::ObjectBuilder out;
  out.add("metadata", metadata_pairs_into(read.metadata));
  out.add("format_version", iceberg::int_value(static_cast<int>(read.format_version)));
  out.add("rows", DocumentNode::array(std::move(rows)));
  return json_out(std::move(out).build());
}

// {"transform": text, "type": Iceberg type, "values": [hex or null]}: the
// transformed values, the bucket hashes (null where the type has none) and
// the type the transform produces.
Result<std::string> transform_request(std::string_view text) {
  KS_ASSIGN_OR_RETURN(DocumentNode request, request_of(text));
  KS_ASSIGN_OR_RETURN(iceberg::Transform transform, iceberg::parse_transform(*iceberg::member_string(request, "transform")));
  KS_ASSIGN_OR_RETURN(iceberg::IcebergPrimitiveType type,
                      iceberg::parse_iceberg_primitive(*iceberg::member_string(request, "type")));
  // Worked out before any value is touched, so a transform that has no result type for this source
  // type fails the request even when "values" is empty.
  KS_ASSIGN_OR_RETURN(iceberg::IcebergPrimitiveType result, iceberg::transform_result_primitive(transform, type));
  DocumentNode::Array values, hashes;
  for (const DocumentNode& v : request.find("values")->as_array()) {
    std::optional<std::string> bytes;
    if (v.kind() != NodeKind::Null) {
      KS_ASSIGN_OR_RETURN(std::string b, bytes_of_hex(v));
      bytes = std::move(b);
    }
    // The view borrows from the string declared above it, which lives until the end of this pass
    // through the loop. A null input is handed to apply_transform as an unset view and not
    // skipped, so the transform itself answers for null.
    std::optional<std::string_view> view;
    if (bytes) view = *bytes;
    KS_ASSIGN_OR_RETURN(std::optional<std::string> out, iceberg::apply_transform(transform, type, view));
    values.push_back(out ? iceberg::text_value(hex_of(*out)) : DocumentNode::null());
    // The hash is taken from the source bytes, not from the transformed ones. The 0 used for a
    // null input is only a filler: the next line tests for bytes first and writes null. A hash
    // that fails also becomes null and does not end the request, so "values" and "hashes" keep
    // equal length and matching positions.
    Result<int32_t> hash = bytes ? iceberg::iceberg_bucket_hash(type, *bytes) : Result<int32_t>(0);
    hashes.push_back(bytes && hash ? iceberg::int_value(*hash) : DocumentNode::null());
  }
  iceberg::ObjectBuilder out;
  out.add("result_type", iceberg::text_value(iceberg::iceberg_primitive_text(result)));
  out.add("values", DocumentNode::array(std::move(values)));
  out.add("hashes", DocumentNode::array(std::move(hashes)));
  return json_out(std::move(out).build());
}

// {"spec": spec object, "types": [Iceberg type], "values": [hex or null]}:
// the folder path.
Result<std::string> partition_path_request(std::string_view text) {
  KS_ASSIGN_OR_RETURN(DocumentNode request, request_of(text));
  KS_ASSIGN_OR_RETURN(iceberg::PartitionSpec spec, iceberg::partition_spec_from_document(*request.find("spec")));
  std::vector<iceberg::IcebergPrimitiveType> types;
  for (const DocumentNode& t : request.find("types")->as_array()) {
    KS_ASSIGN_OR_RETURN(iceberg::IcebergPrimitiveType type, iceberg::parse_iceberg_primitive(t.as_string()));
    types.push_back(type);
  }
  std::vector<std::optional<std::string>> values;
  for (const DocumentNode& v : request.find("values")->as_array()) {
    if (v.kind() == NodeKind::Null) {
      // A null still takes its place in the list as an unset value, so the values after it keep
      // their positions beside the types.
      values.emplace_back();
      continue;
    }
    KS_ASSIGN_OR_RETURN(std::string b, bytes_of_hex(v));
    values.emplace_back(std::move(b));
  }
  return iceberg::partition_path(spec, types, values);
}

// Turns a function over text into a hook of the form the table takes. The function is a template
// argument, not a runtime one, so each use is a separate function whose address can stand in a
// table row. The answer reaches Python as bytes even where it is text, as with JSON or a partition
// path.
template <Result<std::string> (*Work)(std::string_view)>
PyResult<Ref> bytes_hook(Call& c) {
  KS_PY_ASSIGN(std::string_view text, iceberg_bytes_arg(c.arg(0)));
  auto out = Work(text);
  if (!out) return error_to_python(out.error());
  return iceberg_bytes(*out);
}

// iceberg_metadata_read(data): the number of snapshots of the stored
// document, read and validated.
PyResult<Ref> iceberg_metadata_read_hook(Call& c) {
  KS_PY_ASSIGN(std::string_view text, iceberg_bytes_arg(c.arg(0)));
  // The same two steps as in the rewrite hook but without the writer, so a failure here comes from
  // parsing or reading the document.
  auto document = iceberg::parse_metadata_bytes(text);
  if (!document) return error_to_python(document.error());
  auto metadata = iceberg::read_table_metadata(*document);
  if (!metadata) return error_to_python(metadata.error());
  return checked(PyLong_FromSize_t(metadata->snapshots.size()));
}

// iceberg_manifest_entry_count(data): the entries of a stored manifest, read.
PyResult<Ref> iceberg_manifest_entry_count_hook(Call& c) {
  KS_PY_ASSIGN(std::string_view bytes, iceberg_bytes_arg(c.arg(0)));
  // Builds no JSON from the entries, unlike read_manifest_answer, so the call does little beyond
  // the reader's own work.
  auto read = iceberg::read_manifest(bytes);
  if (!read) return error_to_python(read.error());
  return checked(PyLong_FromSize_t(read->entries.size()));
}

// iceberg_encode_value(value, dtype): the single-value bytes of a Python
// value as a column of `dtype` holds it, or None.
PyResult<Ref> iceberg_encode_value_hook(Call& c) {
  // The type is read before the value although it is the second argument, so when both are bad the
  // error raised is the one for the type.
  KS_PY_ASSIGN(DataType dtype, data_type_from_python(c.arg(1)));
  KS_PY_ASSIGN(Scalar value, scalar_from_python(c.arg(0)));
  std::optional<std::string> bytes = iceberg::encode_iceberg_value(value, dtype);
  // A value that has no encoding for the type is answered with None, not with an exception; an
  // argument that cannot be read still raises.
  if (!bytes) return Ref::none();
  return iceberg_bytes(*bytes);
}

// iceberg_decode_value(data, dtype): the Python value of stored bytes, or
// None when they do not decode.
PyResult<Ref> iceberg_decode_value_hook(Call& c) {
  KS_PY_ASSIGN(std::string_view bytes, iceberg_bytes_arg(c.arg(0)));
  KS_PY_ASSIGN(DataType dtype, data_type_from_python(c.arg(1)));
  std::optional<Scalar> value = iceberg::decode_iceberg_value(bytes, dtype);
  // Bytes that do not decode are an ordinary answer here, while an argument that is not a bytes
  // object has already raised above.
  if (!value) return Ref::none();
  return scalar_into_python(*value);
}

// iceberg_spec_hash(spec): the stable hash of a partition layout object's text.
PyResult<Ref> iceberg_spec_hash_hook(Call& c) {
  KS_PY_ASSIGN(std::string_view text, iceberg_bytes_arg(c.arg(0)));
  // The hash is computed from the spec that was read and not from the raw text, so two texts that
  // differ only in JSON spacing give the same number.
  auto document = request_of(text);
  if (!document) return error_to_python(document.error());
  auto spec = iceberg::partition_spec_from_document(*document);
  if (!spec) return error_to_python(spec.error());
  // The unsigned conversion keeps a hash with its top bit set positive in Python.
  return checked(PyLong_FromUnsignedLongLong(iceberg::partition_spec_stable_hash(*spec)));
}

using F = Members<"">;
// Each row joins the signature shown to Python with the function behind it. The hooks fetch
// arguments by index, so the order of names in the signature must match those indexes: in
// iceberg_encode_value, value is 0 and dtype is 1.
const MemberRow kHooks[] = {
    F::method<"iceberg_metadata_rewrite(data)", &iceberg_metadata_rewrite_hook>(),
    F::method<"iceberg_write_manifest(request)", &bytes_hook<&write_manifest_request>>(),
    F::method<"iceberg_read_manifest(data)", &bytes_hook<&read_manifest_answer>>(),
    F::method<"iceberg_write_manifest_list(request)", &bytes_hook<&write_manifest_list_request>>(),
    F::method<"iceberg_read_manifest_list(data)", &bytes_hook<&read_manifest_list_answer>>(),
    F::method<"iceberg_metadata_read(data)", &iceberg_metadata_read_hook>(),
    F::method<"iceberg_manifest_entry_count(data)", &iceberg_manifest_entry_count_hook>(),
    F::method<"iceberg_encode_value(value, dtype)", &iceberg_encode_value_hook>(),
    F::method<"iceberg_decode_value(data, dtype)", &iceberg_decode_value_hook>(),
    F::method<"iceberg_spec_hash(spec)", &iceberg_spec_hash_hook>(),
    F::method<"iceberg_transform(request)", &bytes_hook<&transform_request>>(),
    F::method<"iceberg_partition_path(request)", &bytes_hook<&partition_path_request>>(),
};

}  // namespace

// Adds the rows in table order and stops at the first failure, returning it; rows added before
// that point are not taken out of the module again.
PyStatus add_iceberg_hooks(PyObject* module) {
  for (const MemberRow& row : kHooks) KS_PY_TRY(add_function(module, row));
  return {};
}

}  // namespace kestrum::py
