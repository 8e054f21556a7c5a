#include "kestrum/field/arrow.h"

#include <limits>
#include <string_view>

#include <arrow/c/bridge.h>
#include <arrow/extension/uuid.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>
#include <arrow/util/key_value_metadata.h>
#include <fmt/format.h>

#include "kestrum/datatype/arrow_projection.h"
#include "kestrum/datatype/c_schema_import.h"
#include "kestrum/datatype/children.h"
#include "kestrum/datatype/params.h"
#include "kestrum/datatype/words.h"
#include "kestrum/error/panic.h"
#include "kestrum/error/quoted.h"
#include "kestrum/error/try.h"
#include "kestrum/field/dictionary_ids.h"

namespace kestrum::field {

namespace {

using Tag = DataTypeKindTag;

Error arrow_invalid(std::string message) { return Error::arrow(arrow::Status::Invalid(std::move(message))); }

template <class T>
Result<T> from_arrow(arrow::Result<T> result) {
  if (!result.ok()) return Error::arrow(result.status());
  return std::move(result).ValueUnsafe();
}

ArrowMetadataMap metadata_map_of(const Field& field) {
  ArrowMetadataMap map;
  const auto& entries = field.metadata();
  // Most fields hold no entries: their lists are made only if an extension
  // adds some.
  if (entries.empty()) return map;
  map.keys.reserve(entries.size() + 2);
  map.values.reserve(entries.size() + 2);
  // Entries read from a producer go back out in the order it gave them.
  const std::span<const uint32_t> given = field.metadata_map().given_order();
  if (!given.empty()) {
    const auto first = entries.begin();
    for (const uint32_t at : given) {
      map.keys.emplace_back(first[at].first.view());
      map.values.emplace_back(first[at].second.view());
    }
    return map;
  }
  for (const auto& [k, v] : entries) {
    map.keys.emplace_back(k.view());
    map.values.emplace_back(v.view());
  }
  return map;
}

std::shared_ptr<const arrow::KeyValueMetadata> to_key_value(ArrowMetadataMap map) {
  if (map.keys.empty()) return nullptr;
  return arrow::key_value_metadata(std::move(map.keys), std::move(map.values));
}

// The Arrow data type of the field: its data type's, with a dictionary field's
// ordering carried by the Arrow dictionary type.
Result<std::shared_ptr<arrow::DataType>> field_arrow_type(const Field& field) {
  KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::DataType> type, datatype::datatype_to_arrow(field.dtype()));
  if (field.tag() == Tag::Dictionary && field.dictionary_ordered() && type->id() == arrow::Type::DICTIONARY) {
    const auto& d = static_cast<const arrow::DictionaryType&>(*type);
    KS_ASSIGN_OR_RETURN(type, from_arrow(arrow::DictionaryType::Make(d.index_type(), d.value_type(), true)));
  }
  return type;
}

// Metadata first, so that a conflicting extension entry is reported even when
// the data type has no Arrow form either.
Result<Projection> build_projection(const Field& field) {
  KS_ASSIGN_OR_RETURN(ArrowMetadataMap map, project_extension_metadata(field.dtype(), metadata_map_of(field)));
  KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::DataType> type, field_arrow_type(field));
  const bool dictionary = field.tag() == Tag::Dictionary;
  return Projection{
      arrow::field(field.name().to_string(), std::move(type), field.nullable(), to_key_value(std::move(map))),
      dictionary ? field.dictionary_id() : 0,
      dictionary && field.dictionary_ordered(),
  };
}

// Arrow writes names as C strings: a NUL byte would cut the name short.
Status check_c_name(std::string_view name) {
  const std::size_t nul = name.find('\0');
  if (nul == std::string_view::npos) return ok();
  return arrow_invalid(fmt::format("Null byte at position {} not allowed in name", nul));
}

// The C data interface counts metadata entries and lengths in signed 32 bits.
Status check_c_metadata(const arrow::KeyValueMetadata* metadata) {
  if (metadata == nullptr) return ok();
  constexpr int64_t kLimit = std::numeric_limits<int32_t>::max();
  if (metadata->size() > kLimit) {
    return arrow_invalid(
        fmt::format("metadata can only have {} entries, but {} were provided", kLimit, metadata->size()));
  }
  for (int64_t i = 0; i < metadata->size(); ++i) {
    const auto key = static_cast<int64_t>(metadata->key(i).size());
    if (key > kLimit) {
      return arrow_invalid(fmt::format("metadata key can only have {} bytes, but {} were provided", kLimit, key));
    }
    const auto value = static_cast<int64_t>(metadata->value(i).size());
    if (value > kLimit) {
      return arrow_invalid(
          fmt::format("metadata value can only have {} bytes, but {} were provided", kLimit, value));
    }
  }
  return ok();
}

}  // namespace

// Every node of the tree: the C data interface ends a name at its first NUL
// byte, so a child's name would be cut as silently as the root's.
Status check_c_field(const arrow::Field& field) {
  KS_TRY(check_c_name(field.name()));
  KS_TRY(check_c_metadata(field.metadata().get()));
  const arrow::DataType* type = field.type().get();
  if (type->id() == arrow::Type::DICTIONARY) type = static_cast<const arrow::DictionaryType&>(*type).value_type().get();
  for (const std::shared_ptr<arrow::Field>& child : type->fields()) KS_TRY(check_c_field(*child));
  return ok();
}

namespace {

std::shared_ptr<arrow::DataType> c_crossing_type(const std::shared_ptr<arrow::DataType>& type);

// The children of a nested type in their crossing forms, or nothing when all
// cross as they are.
std::optional<arrow::FieldVector> c_crossing_children(const arrow::DataType& type) {
  std::optional<arrow::FieldVector> children;
  const int n = type.num_fields();
  for (int i = 0; i < n; ++i) {
    auto crossing = c_crossing_form(*type.field(i));
    if (!crossing) continue;
    // Copied only once a child changes: most trees cross as they are.
    if (!children) children = type.fields();
    (*children)[static_cast<std::size_t>(i)] = std::move(crossing);
  }
  return children;
}

std::shared_ptr<arrow::DataType> c_crossing_type(const std::shared_ptr<arrow::DataType>& type) {
  switch (type->id()) {
    case arrow::Type::STRUCT: case arrow::Type::LIST: case arrow::Type::LARGE_LIST: case arrow::Type::LIST_VIEW:
    case arrow::Type::LARGE_LIST_VIEW: case arrow::Type::FIXED_SIZE_LIST: case arrow::Type::MAP:
    case arrow::Type::SPARSE_UNION: case arrow::Type::DENSE_UNION: case arrow::Type::RUN_END_ENCODED:
      break;
    default:
      return nullptr;
  }
  std::optional<arrow::FieldVector> children = c_crossing_children(*type);
  if (!children) return nullptr;
  auto& c = *children;
  switch (type->id()) {
    case arrow::Type::STRUCT: return arrow::struct_(c);
    case arrow::Type::LIST: return arrow::list(c[0]);
    case arrow::Type::LARGE_LIST: return arrow::large_list(c[0]);
    case arrow::Type::LIST_VIEW: return arrow::list_view(c[0]);
    case arrow::Type::LARGE_LIST_VIEW: return arrow::large_list_view(c[0]);
    case arrow::Type::FIXED_SIZE_LIST:
      return arrow::fixed_size_list(c[0], static_cast<const arrow::FixedSizeListType&>(*type).list_size());
    case arrow::Type::MAP: {
      return std::make_shared<arrow::MapType>(c[0], static_cast<const arrow::MapType&>(*type).keys_sorted());
    }
    case arrow::Type::SPARSE_UNION:
      return arrow::sparse_union(c, static_cast<const arrow::UnionType&>(*type).type_codes());
    case arrow::Type::DENSE_UNION:
      return arrow::dense_union(c, static_cast<const arrow::UnionType&>(*type).type_codes());
    default: {
      const auto& ree = static_cast<const arrow::RunEndEncodedType&>(*type);
      return arrow::run_end_encoded(ree.run_end_type(), c[1]->type());
    }
  }
}

Result<ArrowSchema> export_field(const arrow::Field& field) {
  KS_TRY(check_c_field(field));
  if (auto crossing = c_crossing_form(field)) {
    ArrowSchema out{};
    arrow::Status status = arrow::ExportField(*crossing, &out);
    if (!status.ok()) return Error::arrow(status);
    return out;
  }
  ArrowSchema out{};
  arrow::Status status = arrow::ExportField(field, &out);
  if (!status.ok()) return Error::arrow(status);
  return out;
}

const Projection& stored_projection(const Arc<const Projection>& block) {
  KS_ASSERT(block && block->field != nullptr, "a stored projection holds an Arrow field");
  return *block;
}

bool children_primed(const DataType& dtype) {
  if (dtype.tag() == Tag::Dictionary) {
    const auto& d = *dtype.dictionary_type();
    return children_primed(d.key) && children_primed(d.value);
  }
  const std::size_t n = datatype::child_count(dtype);
  for (std::size_t i = 0; i < n; ++i) {
    if (!datatype::child_at(dtype, i)->projection().is_filled()) return false;
  }
  return true;
}

bool is_extension_typed(const arrow::DataType& type) {
  if (type.id() == arrow::Type::EXTENSION) return true;
  if (type.id() == arrow::Type::DICTIONARY) {
    return static_cast<const arrow::DictionaryType&>(type).value_type()->id() == arrow::Type::EXTENSION;
  }
  return false;
}

}  // namespace

Result<ArrowMetadataMap> project_extension_metadata(const DataType& dtype, ArrowMetadataMap map) {
  std::optional<datatype::ArrowExtension> extension = datatype::arrow_extension_of(dtype);
  if (!extension) return map;
  for (std::string_view key : {datatype::kArrowExtensionNameKey, datatype::kArrowExtensionMetadataKey}) {
    for (std::size_t i = 0; i < map.keys.size(); ++i) {
      if (map.keys[i] != key) continue;
      std::string reason = "expected no caller-set Arrow extension entry on a ";
      reason.append(datatype::datatype_id_name(dtype.id()))
          .append(" field, got ")
          .append(map.values[i])
          .append("; the datatype itself projects ")
          .append(extension->name);
      return Error::invalid_metadata_value(Text::copy_unchecked(key), Text::copy_unchecked(reason));
    }
  }
  map.keys.emplace_back(datatype::kArrowExtensionNameKey);
  map.values.emplace_back(extension->name);
  map.keys.emplace_back(datatype::kArrowExtensionMetadataKey);
  map.values.push_back(std::move(extension->metadata));
  return map;
}

Result<const Projection*> arrow_projection(const Field& field) {
  const ProjectionCell& cell = field.projection();
  if (const Arc<const Projection>* stored = cell.get()) return &stored_projection(*stored);
  // Built outside the cell: Arrow's type factories take locks of their own.
  KS_ASSIGN_OR_RETURN(Projection built, build_projection(field));
  (void)cell.fill(Arc<const Projection>::make(std::move(built)));
  const Arc<const Projection>* stored = cell.get();
  if (stored == nullptr) panic("the projection was just placed in the cache");
  return &stored_projection(*stored);
}

Result<Arc<const Projection>> cached_arrow_field(Field field) {
  if (const Arc<const Projection>* stored = field.projection().get()) return *stored;
  KS_ASSIGN_OR_RETURN(Projection built, build_projection(field));
  return Arc<const Projection>::make(std::move(built));
}

Result<ArrowSchema> into_arrow_c_schema(Field field) {
  if (const Arc<const Projection>* stored = field.projection().get()) {
    return export_field(*stored_projection(*stored).field);
  }
  KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::DataType> type, field_arrow_type(field));
  KS_TRY(check_c_name(field.name().view()));
  KS_ASSIGN_OR_RETURN(ArrowMetadataMap map, project_extension_metadata(field.dtype(), metadata_map_of(field)));
  arrow::Field arrow_field(field.name().to_string(), std::move(type), field.nullable(),
                           to_key_value(std::move(map)));
  return export_field(arrow_field);
}

std::shared_ptr<arrow::Field> c_crossing_form(const arrow::Field& field) {
  const auto& type = field.type();
  if (type->id() != arrow::Type::DICTIONARY) {
    std::shared_ptr<arrow::DataType> crossing = c_crossing_type(type);
    return crossing ? field.WithType(std::move(crossing)) : nullptr;
  }
  const auto& dictionary = static_cast<const arrow::DictionaryType&>(*type);
  const arrow::KeyValueMetadata* metadata = field.metadata().get();
  if (metadata == nullptr) return nullptr;
  int name = metadata->FindKey(std::string(datatype::kArrowExtensionNameKey));
  if (name < 0 || metadata->value(name) != "arrow.uuid") return nullptr;
  const auto& values = *dictionary.value_type();
  if (values.id() != arrow::Type::FIXED_SIZE_BINARY ||
      static_cast<const arrow::FixedSizeBinaryType&>(values).byte_width() != 16) {
    return nullptr;
  }
  std::shared_ptr<arrow::KeyValueMetadata> kept = metadata->Copy();
  (void)kept->Delete(std::string(datatype::kArrowExtensionNameKey));
  if (kept->FindKey(std::string(datatype::kArrowExtensionMetadataKey)) >= 0) {
    (void)kept->Delete(std::string(datatype::kArrowExtensionMetadataKey));
  }
  auto crossing = arrow::dictionary(dictionary.index_type(), arrow::extension::uuid(), dictionary.ordered());
  return field.WithType(std::move(crossing))->WithMetadata(kept->size() > 0 ? std::move(kept) : nullptr);
}

namespace {

class CrossingReader final : public arrow::RecordBatchReader {
 public:
  CrossingReader(std::shared_ptr<arrow::RecordBatchReader> inner, std::shared_ptr<arrow::Schema> schema)
      : inner_(std::move(inner)), schema_(std::move(schema)) {}
  std::shared_ptr<arrow::Schema> schema() const override { return schema_; }
  arrow::Status ReadNext(std::shared_ptr<arrow::RecordBatch>* batch) override { return inner_->ReadNext(batch); }
  arrow::Status Close() override { return inner_->Close(); }

 private:
  std::shared_ptr<arrow::RecordBatchReader> inner_;
  std::shared_ptr<arrow::Schema> schema_;
};

}  // namespace

std::shared_ptr<arrow::RecordBatchReader> c_crossing_reader(std::shared_ptr<arrow::RecordBatchReader> reader) {
  const std::shared_ptr<arrow::Schema> schema = reader->schema();
  arrow::FieldVector fields;
  for (int i = 0; i < schema->num_fields(); ++i) {
    auto crossing = c_crossing_form(*schema->field(i));
    if (!crossing) continue;
    if (fields.empty()) fields = schema->fields();
    fields[static_cast<std::size_t>(i)] = std::move(crossing);
  }
  if (fields.empty()) return reader;
  return std::make_shared<CrossingReader>(std::move(reader), arrow::schema(std::move(fields), schema->metadata()));
}

Result<Field> field_from_arrow_field(const std::shared_ptr<arrow::Field>& arrow_field, int64_t dictionary_id,
                                     uint32_t depth) {
  KS_ASSERT(arrow_field != nullptr, "an Arrow field handed over is present");
  // Entries decoded straight from the C schema the field was imported from
  // are read as they are; the field's Arrow form then carries them as given.
  std::optional<datatype::DecodedNode> decoded = datatype::take_decoded_entries(*arrow_field);
  bool verbatim = true;
  auto read = [&]() -> Result<Field> {
    if (!decoded) return datatype::field_from_arrow(*arrow_field, depth, &verbatim);
    verbatim = decoded->exact;
    return datatype::field_from_arrow_entries(*arrow_field, std::move(decoded->entries), depth, &verbatim);
  };
  KS_ASSIGN_OR_RETURN(Field f, read());
  if (f.tag() == Tag::Dictionary) {
    KS_TRY(set_dictionary_options(f, dictionary_id, f.dictionary_ordered()));
  }
  // The Arrow field stands as the projection when the field's metadata is
  // exactly its entries and every direct child already holds one. An Arrow
  // extension type stands for entries the Arrow field does not show in its
  // own metadata; such a field is never taken as the projection. Nor is a
  // field whose entries were decoded apart (the imported field holds none of
  // them): its projection is built when first asked for, its entries in the
  // order they were given, and so are those of the fields above it.
  if (!verbatim || decoded || is_extension_typed(*arrow_field->type()) || !children_primed(f.dtype())) return f;
  const bool dictionary = f.tag() == Tag::Dictionary;
  prime_field_cache(f, Arc<const Projection>::make(Projection{
                           arrow_field, dictionary ? f.dictionary_id() : 0, dictionary && f.dictionary_ordered()}));
  return f;
}

}  // namespace kestrum::field
