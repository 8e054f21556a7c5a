/*
 * Reads, checks, hashes and writes partition specs. Both document forms enter through
 * partition_spec_from_document, which parses the fields one by one and hands them to
 * make_partition_spec, so a spec it returns has passed check_partition_spec. Writing a spec or a
 * field list runs the same check before any JSON is built, because PartitionSpec is a plain struct
 * that a caller can fill without it. The hash and the largest-id lookup run no check and take the
 * spec as it stands. Nothing is kept between calls.
 */
#include "kestrum/iceberg/partition.h"

#include <algorithm>
#include <limits>
#include <string>
#include <unordered_set>

#include <fmt/format.h>

#include "kestrum/error/try.h"
#include "kestrum/hash/xxh3.h"
#include "kestrum/iceberg/errors.h"
#include "kestrum/iceberg/members.h"

namespace kestrum::iceberg {

using json::DocumentNode;
using json::NodeKind;

// Stops at the first broken rule, going through the fields in order. A spec without fields passes
// once its id is non-negative.
Status check_partition_spec(const PartitionSpec& spec) {
  if (spec.spec_id < 0) {
    return iceberg_codec_error(fmt::format("expected a non-negative partition spec id, got {}", spec.spec_id));
  }
  std::unordered_set<int32_t> ids;
  // The views point into the names held by `spec`, which stays unchanged for the whole call, so no
  // name needs copying.
  std::unordered_set<std::string_view> names;
  ids.reserve(spec.fields.size());
  names.reserve(spec.fields.size());
  for (const PartitionField& field : spec.fields) {
    if (field.source_id <= 0) {
      return iceberg_codec_error(fmt::format("expected a positive source-id on partition field {}, got {}",
                                             quoted_within(field.name.view()), field.source_id));
    }
    if (field.field_id < kFirstPartitionFieldId) {
      return iceberg_codec_error(fmt::format("expected a partition field-id of at least {}, got {}",
                                             kFirstPartitionFieldId, field.field_id));
    }
    if (field.name.view().empty()) return iceberg_codec_error("expected a non-empty partition field name");
    if (!ids.insert(field.field_id).second) {
      return iceberg_codec_error(fmt::format("expected unique partition field ids in spec {}, got {} more than once",
                                             spec.spec_id, field.field_id));
    }
    // Names are compared byte for byte: "Day" and "day" count as two different names.
    if (!names.insert(field.name.view()).second) {
      return iceberg_codec_error(fmt::format("expected unique partition field names in spec {}, got {} more than once",
                                             spec.spec_id, quoted_within(field.name.view())));
    }
  }
  return ok();
}

// Takes the fields by value and moves them into the spec before the check, so on a refusal they
// are gone along with the spec.
Result<PartitionSpec> make_partition_spec(int32_t spec_id, std::vector<PartitionField> fields) {
  PartitionSpec spec{spec_id, std::move(fields)};
  KS_TRY(check_partition_spec(spec));
  return spec;
}

int32_t max_partition_field_id(const PartitionSpec& spec) noexcept {
  // One below the first id, so that adding 1 to the result gives 1000 for an empty spec, just as
  // it gives the next free id for a filled one.
  if (spec.fields.empty()) return kFirstPartitionFieldId - 1;
  int32_t best = std::numeric_limits<int32_t>::min();
  for (const PartitionField& f : spec.fields) best = std::max(best, f.field_id);
  return best;
}

namespace {

template <class T>
void feed_le(std::string& out, T value) {
  // The unsigned type keeps the shifts free of sign extension. The int32_t 1000 (0x3E8) is
  // appended as the bytes E8 03 00 00 on any host, whatever its own byte order.
  auto bits = static_cast<std::make_unsigned_t<T>>(value);
  for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
}

}  // namespace

// The sequence and width of the fed values are part of the result: changing either gives existing
// specs new hashes. Field order counts too, so two specs with the same fields in another order
// feed different bytes.
uint64_t partition_spec_stable_hash(const PartitionSpec& spec) {
  std::string feed;
  feed_le<int32_t>(feed, spec.spec_id);
  feed_le<uint64_t>(feed, spec.fields.size());
  for (const PartitionField& f : spec.fields) {
    feed_le<int32_t>(feed, f.source_id);
    feed_le<int32_t>(feed, f.field_id);
    feed.append(f.name.view());
    // The terminator marks where a name of variable length ends. The byte 0xFF never occurs in
    // valid UTF-8, so such a name can't contain it.
    feed.push_back('\xff');
    // The numeric value of the enumerator is hashed, so renumbering TransformKind changes the
    // hashes.
    feed_le<uint64_t>(feed, static_cast<uint64_t>(f.transform.kind));
    // For other kinds the parameter is left out, so two specs that differ just in such an unused
    // parameter hash alike, though operator== may tell them apart.
    if (f.transform.kind == TransformKind::Bucket || f.transform.kind == TransformKind::Truncate) {
      feed_le<uint32_t>(feed, f.transform.parameter);
    }
  }
  return xxhash::xxh3_64(feed);
}

Result<PartitionField> partition_field_from_document(const DocumentNode& object, bool allow_default,
                                                     int32_t default_id) {
  const Text* name = member_string(object, "name");
  if (name == nullptr) return iceberg_codec_error("expected a partition field \"name\"");
  PartitionField field;
  field.name = *name;
  std::optional<int32_t> source_id = member_int32(object, "source-id");
  if (!source_id) {
    return iceberg_codec_error(
        fmt::format("expected a 32-bit integer {} on partition field {}", "source-id", name->view()));
  }
  field.source_id = *source_id;
  // Presence is tested apart from the value: a "field-id" that is there but isn't a 32-bit integer
  // is refused below, and the default never replaces it.
  const DocumentNode* id_node = object.find("field-id");
  if (id_node == nullptr) {
    if (!allow_default) {
      return iceberg_codec_error(
          fmt::format("expected a 32-bit integer \"field-id\" on partition field {}", name->view()));
    }
    field.field_id = default_id;
  } else {
    std::optional<int32_t> field_id = member_int32(object, "field-id");
    if (!field_id) {
      return iceberg_codec_error(
          fmt::format("expected a 32-bit integer {} on partition field {}", "field-id", name->view()));
    }
    field.field_id = *field_id;
  }
  const Text* transform = member_string(object, "transform");
  if (transform == nullptr) {
    return iceberg_codec_error(fmt::format("expected a partition field \"transform\" on {}", name->view()));
  }
  KS_ASSIGN_OR_RETURN(field.transform, parse_transform(*transform));
  return field;
}

// An array is taken as the v1 form and anything else is read as a spec object. Parsing a field
// looks at that field alone; rules across fields, such as unique ids, are left to
// make_partition_spec at the end.
Result<PartitionSpec> partition_spec_from_document(const DocumentNode& value) {
  std::vector<PartitionField> fields;
  if (value.kind() == NodeKind::Array) {
    const DocumentNode::Array& items = value.as_array();
    fields.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i > 2147483647u) return iceberg_codec_error("expected fewer than 2147482648 fields in a v1 partition spec");
      // The sum is formed in 64 bits so that it can be compared with the int32_t limit before
      // narrowing. Index 0 gives 1000 and index 2 gives 1002.
      int64_t id = int64_t{kFirstPartitionFieldId} + static_cast<int64_t>(i);
      if (id > std::numeric_limits<int32_t>::max()) {
        return iceberg_codec_error("expected a v1 partition field id within signed 32-bit range");
      }
      // The id from the position is just a default, and an explicit "field-id" wins. If the first
      // field states 1001 and the second states none, both end up with 1001 and the final check
      // refuses the spec.
      KS_ASSIGN_OR_RETURN(PartitionField field,
                          partition_field_from_document(items[i], true, static_cast<int32_t>(id)));
      fields.push_back(std::move(field));
    }
    return make_partition_spec(0, std::move(fields));
  }
  std::optional<int32_t> spec_id = member_int32(value, "spec-id");
  if (!spec_id) return iceberg_codec_error("expected a 32-bit integer partition spec \"spec-id\"");
  const DocumentNode* items = value.find("fields");
  if (items == nullptr || items->kind() != NodeKind::Array) {
    return iceberg_codec_error(fmt::format("expected a \"fields\" array in partition spec {}", *spec_id));
  }
  fields.reserve(items->as_array().size());
  for (const DocumentNode& item : items->as_array()) {
    // Here a field must state its own id, so the 0 passed as default is never used.
    KS_ASSIGN_OR_RETURN(PartitionField field, partition_field_from_document(item, false, 0));
    fields.push_back(std::move(field));
  }
  return make_partition_spec(*spec_id, std::move(fields));
}

// Does no check of its own; partition_fields_into_documents checks the whole layout before it
// calls this.
DocumentNode partition_field_into_document(const PartitionField& field) {
  ObjectBuilder out;
  out.add("name", text_value(field.name));
  out.add("transform", text_value(transform_text(field.transform)));
  out.add("source-id", int_value(field.source_id));
  out.add("field-id", int_value(field.field_id));
  return std::move(out).build();
}

Result<DocumentNode> partition_fields_into_documents(std::span<const PartitionField> fields, int32_t spec_id) {
  // The copy exists to run the spec check on a bare span. `spec_id` takes part in that check and
  // its messages but doesn't appear in the returned array.
  PartitionSpec spec{spec_id, std::vector<PartitionField>(fields.begin(), fields.end())};
  KS_TRY(check_partition_spec(spec));
  DocumentNode::Array items;
  items.reserve(fields.size());
  for (const PartitionField& field : fields) items.push_back(partition_field_into_document(field));
  return DocumentNode::array(std::move(items));
}

Result<DocumentNode> partition_spec_into_document(const PartitionSpec& spec) {
  // This call also checks the spec, its id included, so nothing is written for a spec that breaks
  // a rule.
  KS_ASSIGN_OR_RETURN(DocumentNode fields, partition_fields_into_documents(spec.fields, spec.spec_id));
  ObjectBuilder out;
  out.add("spec-id", int_value(spec.spec_id));
  out.add("fields", std::move(fields));
  return std::move(out).build();
}

}  // namespace kestrum::iceberg
