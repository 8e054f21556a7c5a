#include "kestrum/cast/apply.h"

#include <arrow/array.h>
#include <arrow/array/concatenate.h>
#include <arrow/buffer.h>
#include <arrow/compute/api_vector.h>
#include <arrow/compute/cast.h>
#include <arrow/type.h>
#include <arrow/util/bitmap_ops.h>

#include <unistd.h>

#include <algorithm>
#include <vector>

#include "kestrum/arrow/required.h"
#include "kestrum/budget/walk.h"
#include "kestrum/cast/code_kernel.h"
#include "kestrum/cast/dictionary.h"
#include "kestrum/cast/errors.h"
#include "kestrum/cast/fill.h"
#include "kestrum/cast/geometry.h"
#include "kestrum/cast/list_layout.h"
#include "kestrum/cast/map_keys.h"
#include "kestrum/cast/masked.h"
#include "kestrum/cast/temporal_kernels.h"
#include "kestrum/cast/text_kernels.h"
#include "kestrum/datatype/arrow_projection.h"
#include "kestrum/datatype/params.h"
#include "kestrum/error/panic.h"
#include "kestrum/serie/dictionary_order.h"

namespace kestrum::cast {
namespace {

namespace cp = arrow::compute;
using ArrayResult = ArrowResult<std::shared_ptr<arrow::Array>>;

ArrowRecordError implementation_mismatch(const arrow::DataType& type) {
  return ArrowRecordError::incompatible_schema(
      Text::copy_unchecked("Arrow array implementation does not match datatype " + type.ToString()));
}

// A library failure of a cast, given the name of the field it was casting to.
ArrowRecordError with_cast_error_path(const PlanNode& node, ArrowRecordError error) {
  const arrow::Status* status = error.arrow_status();
  if (status == nullptr) return error;
  return ArrowRecordError::arrow(
      arrow::Status(status->code(), "field " + std::string(node.target.name().view()) + ": " + status->message()));
}

ArrayResult path_named(const PlanNode& node, ArrayResult result) {
  if (result) return result;
  return with_cast_error_path(node, std::move(result).error());
}

// The bytes of memory this machine has: what one cast can at most hold.
uint64_t machine_memory() {
  static const uint64_t bytes = [] {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page <= 0) return UINT64_MAX;
    uint64_t total = 0;
    if (__builtin_mul_overflow(static_cast<uint64_t>(pages), static_cast<uint64_t>(page), &total)) return UINT64_MAX;
    return total;
  }();
  return bytes;
}

}  // namespace

ArrowStatus check_machine_memory(unsigned __int128 held, std::string_view what) {
  const uint64_t memory = machine_memory();
  if (held <= memory) return {};
  const uint64_t requested = held > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(held);
  return ArrowRecordError::allocation(
      Word::from_static("cast column bytes"), requested,
      Text::copy_unchecked(std::string(what) + ", more than the " + std::to_string(memory) +
                           " bytes of this machine's memory"));
}

namespace {

ArrayResult nulls_only(const PlanNode& node, const std::shared_ptr<arrow::Array>& input, const Exposure& mask,
                       budget::SizeBudget& budget) {
  KS_ASSIGN_OR_RETURN(uint64_t nulls, exposed_logical_null_count(*input, mask));
  if (nulls != static_cast<uint64_t>(exposed_count(mask, input->length()))) {
    return ArrowRecordError::unsupported(Word::from_static(node.target.dtype().name()),
                                         Text::copy_unchecked(node.reason));
  }
  KS_TRY(budget::charge_level(budget, node.target.dtype(), static_cast<uint64_t>(input->length()), true));
  auto made = arrow::MakeArrayOfNull(node.target_type, input->length());
  if (!made.ok()) return ArrowRecordError::arrow(made.status());
  return std::move(*made);
}

ArrayResult struct_kernel(const PlanNode& node, const std::shared_ptr<arrow::Array>& input, const Exposure& mask,
                          budget::SizeBudget& budget) {
  if (input->type_id() != arrow::Type::STRUCT) return implementation_mismatch(*input->type());
  const auto& source = static_cast<const arrow::StructArray&>(*input);
  KS_ASSIGN_OR_RETURN(Exposure children_mask, struct_child_exposure(*input, mask));
  bool unchanged = node.source_type->Equals(*node.target_type);
  std::vector<std::shared_ptr<arrow::Array>> columns;
  columns.reserve(node.entries.size());
  for (const ChildEntry& entry : node.entries) {
    if (!entry.node) {
      // A written row that leaves a required column out would get its
      // default: an invented value, refused as a null there is.
      if (entry.refuse_absent && exposed_count(children_mask, input->length()) > 0) {
        return ArrowRecordError::core(arrow_bridge::error_required_null(entry.absent_path));
      }
      KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Array> filled,
                          missing_field_array(*entry.absent_target, std::nullopt, input->length(), children_mask,
                                              budget));
      columns.push_back(std::move(filled));
      unchanged = false;
      continue;
    }
    if (entry.source_index < 0 || entry.source_index >= source.num_fields()) {
      panic("a struct cast entry reads a column its source does not have");
    }
    // The child as the struct's rows see it (offset and length applied).
    std::shared_ptr<arrow::Array> column = source.field(entry.source_index);
    KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Array> cast,
                        apply_array_cast(*entry.node, column, children_mask, budget));
    if (cast != column) unchanged = false;
    columns.push_back(std::move(cast));
  }
  if (unchanged) return input;
  const auto& target_struct = static_cast<const arrow::StructType&>(*node.target_type);
  std::shared_ptr<arrow::Buffer> validity;
  if (input->null_count() > 0) {
    if (input->offset() == 0) {
      validity = input->null_bitmap();
    } else {
      auto copied = arrow::internal::CopyBitmap(arrow::default_memory_pool(), input->null_bitmap_data(),
                                                input->offset(), input->length());
      if (!copied.ok()) return ArrowRecordError::arrow(copied.status());
      validity = std::move(*copied);
    }
  }
  // A struct of no child states its rows by its length alone.
  if (columns.empty()) {
    return std::static_pointer_cast<arrow::Array>(std::make_shared<arrow::StructArray>(
        node.target_type, input->length(), std::move(columns), std::move(validity), input->null_count()));
  }
  auto built = arrow::StructArray::Make(columns, target_struct.fields(), validity, input->null_count());
  if (!built.ok()) return ArrowRecordError::arrow(built.status());
  return std::static_pointer_cast<arrow::Array>(std::move(*built));
}

ArrayResult union_kernel(const PlanNode& node, const std::shared_ptr<arrow::Array>& input, const Exposure& mask,
                         budget::SizeBudget& budget) {
  arrow::Type::type id = input->type_id();
  if (id != arrow::Type::SPARSE_UNION && id != arrow::Type::DENSE_UNION) return implementation_mismatch(*input->type());
  const auto& u = static_cast<const arrow::UnionArray&>(*input);
  if (mask && mask->length != u.length()) {
    return ArrowRecordError::incompatible_schema(
        Text::from_static("nested Arrow selection exposure has the wrong parent length"));
  }
  bool unchanged = input->type()->Equals(*node.target_type);
  const auto& source_type = static_cast<const arrow::UnionType&>(*input->type());
  // Children in the source's child order; each member replaces its own.
  std::vector<std::shared_ptr<arrow::ArrayData>> children;
  for (int i = 0; i < u.num_fields(); ++i) children.push_back(input->data()->child_data[i]);
  for (const ChildEntry& entry : node.entries) {
    auto code = static_cast<int8_t>(entry.source_index);
    int child_index = source_type.child_ids()[static_cast<std::size_t>(entry.source_index)];
    // The whole child: dense offsets and sparse rows index it from 0.
    std::shared_ptr<arrow::Array> child = arrow::MakeArray(input->data()->child_data[child_index]);
    KS_ASSIGN_OR_RETURN(Exposure child_mask, union_member_exposure(u, code, *child, mask, budget));
    KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Array> cast, apply_array_cast(*entry.node, child, child_mask, budget));
    if (cast->data() != child->data()) {
      unchanged = false;
      children[static_cast<std::size_t>(child_index)] = cast->data();
    }
  }
  if (unchanged) return input;
  std::shared_ptr<arrow::ArrayData> data = input->data()->Copy();
  data->type = node.target_type;
  data->child_data = std::move(children);
  std::shared_ptr<arrow::Array> rebuilt = arrow::MakeArray(data);
  if (arrow::Status valid = rebuilt->Validate(); !valid.ok()) return ArrowRecordError::arrow(valid);
  return rebuilt;
}

// The list type of the source's layout over the target's item field.
std::shared_ptr<arrow::DataType> same_layout_list(const arrow::DataType& source, const arrow::DataType& target) {
  std::shared_ptr<arrow::Field> item = static_cast<const arrow::BaseListType&>(target).value_field();
  switch (source.id()) {
    case arrow::Type::LARGE_LIST: return arrow::large_list(item);
    case arrow::Type::LIST_VIEW: return arrow::list_view(item);
    case arrow::Type::LARGE_LIST_VIEW: return arrow::large_list_view(item);
    case arrow::Type::FIXED_SIZE_LIST:
      return arrow::fixed_size_list(item, static_cast<const arrow::FixedSizeListType&>(source).list_size());
    default: return arrow::list(item);
  }
}

// Whether the rows of a list with offsets or fixed positions reach fewer
// items than its item child holds, as a slice of a longer list does. Views
// may share and reorder their items, so they are taken as they are, and so
// are offsets that leave the child: the cast refuses those in its own words.
bool reaches_part_of_items(const arrow::Array& list) {
  const arrow::ArrayData& data = *list.data();
  const int64_t items = data.child_data[0]->length;
  if (list.length() == 0) {
    // An empty list may come without offsets; only one that has them is cut.
    const bool offsets = list.type_id() == arrow::Type::FIXED_SIZE_LIST ||
                         (data.buffers.size() > 1 && data.buffers[1] != nullptr && data.buffers[1]->size() > 0);
    if (!offsets) return false;
  }
  auto part = [items](int64_t first, int64_t last) {
    return 0 <= first && first <= last && last <= items && (first != 0 || last != items);
  };
  switch (list.type_id()) {
    case arrow::Type::LIST: {
      const auto& l = static_cast<const arrow::ListArray&>(list);
      return part(l.value_offset(0), l.value_offset(l.length()));
    }
    case arrow::Type::LARGE_LIST: {
      const auto& l = static_cast<const arrow::LargeListArray&>(list);
      return part(l.value_offset(0), l.value_offset(l.length()));
    }
    case arrow::Type::FIXED_SIZE_LIST: {
      const auto& l = static_cast<const arrow::FixedSizeListArray&>(list);
      return part(l.value_offset(0), l.value_offset(l.length()));
    }
    default:
      return false;
  }
}

ArrayResult list_kernel(const PlanNode& node, const std::shared_ptr<arrow::Array>& input, const Exposure& mask,
                        budget::SizeBudget& budget) {
  switch (input->type_id()) {
    case arrow::Type::LIST: case arrow::Type::LARGE_LIST: case arrow::Type::LIST_VIEW:
    case arrow::Type::LARGE_LIST_VIEW: case arrow::Type::FIXED_SIZE_LIST:
      break;
    default:
      return implementation_mismatch(*input->type());
  }
  // A window of a longer list is first copied down to the items its rows
  // reach, so the items outside it are neither cast nor charged: a slice of
  // one row casts one row's items, not the whole child of the list it came
  // from. A child that passes unchanged needs no copy.
  std::shared_ptr<arrow::Array> source = input;
  if (node.child->kind != PlanNodeKind::Pass && reaches_part_of_items(*input)) {
    auto compact = arrow::Concatenate({input});
    if (!compact.ok()) return ArrowRecordError::arrow(compact.status());
    source = std::move(*compact);
  }
  // Every list layout keeps its whole item child as child 0, which its
  // offsets, views or fixed positions count from.
  std::shared_ptr<arrow::Array> values = arrow::MakeArray(source->data()->child_data[0]);
  KS_ASSIGN_OR_RETURN(Exposure items_mask, list_child_exposure(*source, mask));
  KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Array> items, apply_array_cast(*node.child, values, items_mask, budget));
  if (items == values && input->type()->Equals(*node.target_type)) return input;
  std::shared_ptr<arrow::Array> rebuilt = source;
  if (items != values || !input->type()->Equals(*same_layout_list(*input->type(), *node.target_type))) {
    std::shared_ptr<arrow::ArrayData> data = source->data()->Copy();
    data->type = same_layout_list(*input->type(), *node.target_type);
    data->child_data[0] = items->data();
    rebuilt = arrow::MakeArray(data);
  }
  return relayout_list(rebuilt, node.target_type, node.target.dtype(), node.child->target.dtype(), node.safe, budget);
}

ArrayResult map_kernel(const PlanNode& node, const std::shared_ptr<arrow::Array>& input, const Exposure& mask,
                       budget::SizeBudget& budget) {
  if (input->type_id() != arrow::Type::MAP) return implementation_mismatch(*input->type());
  auto is_sorted = [](const DataType& t) {
    return t.tag() == datatype::DataTypeKindTag::SortedMap || t.keys_sorted().value_or(false);
  };
  // The source's own keys are checked before the entries are cast, so a
  // null key is refused rather than filled with the key's default.
  // A source layout the system cannot read as its own type is left to the
  // check of the result below.
  auto source_dtype = datatype::datatype_from_arrow(*input->type(), 0);
  const bool source_checked = source_dtype && source_dtype->map_type() != nullptr;
  const bool source_sorted = source_checked && is_sorted(*source_dtype);
  if (source_checked) {
    KS_TRY(validate_map_keys(source_sorted, source_dtype->map_type()->entries, *input, mask, budget));
  }
  std::shared_ptr<arrow::Array> entries = static_cast<const arrow::MapArray&>(*input).values();
  KS_ASSIGN_OR_RETURN(Exposure entries_mask, list_child_exposure(*input, mask));
  KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Array> cast, apply_array_cast(*node.child, entries, entries_mask, budget));
  const DataType& dtype = node.target.dtype();
  bool sorted = is_sorted(dtype);
  std::shared_ptr<arrow::Array> result = input;
  if (cast != entries || !input->type()->Equals(*node.target_type)) {
    const auto& target = static_cast<const arrow::MapType&>(*node.target_type);
    if (!cast->type()->Equals(*target.value_type())) return implementation_mismatch(*cast->type());
    std::shared_ptr<arrow::ArrayData> data = input->data()->Copy();
    data->type = node.target_type;
    data->child_data[0] = cast->data();
    result = arrow::MakeArray(data);
  }
  // The keys the cast produced must still be present, distinct and, when
  // declared so, sorted; a map handed back as it came was checked above.
  if (!source_checked || result != input || sorted != source_sorted) {
    KS_TRY(validate_map_keys(sorted, dtype.map_type()->entries, *result, mask, budget));
  }
  return result;
}

// Keys of `indices` restated in the target key type; a key the type cannot
// address is refused.
ArrayResult rekey(const std::shared_ptr<arrow::Array>& indices, const std::shared_ptr<arrow::DataType>& key_type) {
  if (indices->type()->Equals(*key_type)) return indices;
  auto cast = cp::Cast(*indices, key_type, cp::CastOptions::Safe());
  if (!cast.ok()) {
    return ArrowRecordError::incompatible_schema(Text::copy_unchecked(
        "dictionary reachable values exceed the " + key_type->ToString() + " key capacity"));
  }
  return std::move(*cast);
}

// The values of a dictionary or of runs cast under the column's budget, or
// in pieces of values when they alone are more than one cast may build.
ArrayResult cast_values(const PlanNode& node, const std::shared_ptr<arrow::Array>& values, const Exposure& mask,
                        budget::SizeBudget& budget);

ArrayResult dictionary_kernel(const PlanNode& node, const std::shared_ptr<arrow::Array>& input, const Exposure& mask,
                              budget::SizeBudget& budget) {
  const auto& target = static_cast<const arrow::DictionaryType&>(*node.target_type);
  std::shared_ptr<arrow::Array> indices;
  std::shared_ptr<arrow::Array> values;
  if (input->type_id() == arrow::Type::DICTIONARY) {
    const auto& dictionary = static_cast<const arrow::DictionaryArray&>(*input);
    KS_ASSIGN_OR_RETURN(Exposure values_mask, dictionary_value_exposure(*input, mask, budget));
    KS_ASSIGN_OR_RETURN(values, cast_values(*node.child, dictionary.dictionary(), values_mask, budget));
    if (values == dictionary.dictionary() && input->type()->Equals(*node.target_type)) return input;
    indices = dictionary.indices();
  } else {
    // The rows are cast as values are (in pieces when they alone are more
    // than one cast may build); their keys, one per row of a column already
    // held, are bounded by the machine's memory rather than by the budget:
    // 64-bit keys, then keys of the target width, beside a validity bitmap.
    KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Array> cast, cast_values(*node.child, input, mask, budget));
    const auto rows = static_cast<unsigned __int128>(input->length());
    const auto width = static_cast<unsigned>(target.index_type()->byte_width());
    KS_TRY(check_machine_memory(rows * (8 + width) + (rows + 7) / 8, "the keys of a dictionary laid from " +
                                                                          std::to_string(input->length()) + " rows"));
    // Values in value order, as a column laid from the same rows holds them.
    auto encoded = serie::dictionary_in_value_order(*node.target.dtype().dictionary_value(),
                                                    arrow::dictionary(arrow::int64(), cast->type()), cast);
    if (!encoded.ok()) return ArrowRecordError::arrow(encoded.status());
    std::shared_ptr<arrow::Array> as_dictionary = std::move(encoded).ValueUnsafe();
    const auto& dictionary = static_cast<const arrow::DictionaryArray&>(*as_dictionary);
    indices = dictionary.indices();
    values = dictionary.dictionary();
  }
  KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Array> keys, rekey(indices, target.index_type()));
  auto built = arrow::DictionaryArray::FromArrays(node.target_type, keys, values);
  if (!built.ok()) return ArrowRecordError::arrow(built.status());
  // Values no exposed row uses, and values the cast made null, come back
  // null; the column keeps its nulls in its keys instead.
  return nulls_into_keys(*built);
}

ArrayResult run_end_kernel(const PlanNode& node, const std::shared_ptr<arrow::Array>& input, const Exposure& mask,
                           budget::SizeBudget& budget) {
  const auto& target = static_cast<const arrow::RunEndEncodedType&>(*node.target_type);
  if (input->type_id() == arrow::Type::RUN_END_ENCODED) {
    std::shared_ptr<arrow::Array> values = static_cast<const arrow::RunEndEncodedArray&>(*input).values();
    KS_ASSIGN_OR_RETURN(Exposure values_mask, run_end_value_exposure(*input, mask, budget));
    KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Array> cast, cast_values(*node.child, values, values_mask, budget));
    if (cast == values && input->type()->Equals(*node.target_type)) return input;
    std::shared_ptr<arrow::ArrayData> data = input->data()->Copy();
    data->type = node.target_type;
    data->child_data[1] = cast->data();
    return arrow::MakeArray(data);
  }
  KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Array> cast, cast_values(*node.child, input, mask, budget));
  // The last run end is the row count, which the run-end type must hold.
  budget::RunEndWidth width = target.run_end_type()->id() == arrow::Type::INT16   ? budget::RunEndWidth::Int16
                              : target.run_end_type()->id() == arrow::Type::INT32 ? budget::RunEndWidth::Int32
                                                                                  : budget::RunEndWidth::Int64;
  auto cap = budget::run_end_limit(width);
  if (cap && static_cast<uint64_t>(cast->length()) > *cap) {
    return budget::invalid_run_end(static_cast<uint64_t>(cast->length()));
  }
  auto encoded = cp::RunEndEncode(cast, cp::RunEndEncodeOptions(target.run_end_type()));
  if (!encoded.ok()) return ArrowRecordError::arrow(encoded.status());
  return encoded->make_array();
}

ArrayResult via_type_kernel(const PlanNode& node, const std::shared_ptr<arrow::Array>& input, const Exposure& mask,
                            budget::SizeBudget& budget) {
  std::shared_ptr<arrow::Array> decoded;
  if (input->type_id() == arrow::Type::RUN_END_ENCODED) {
    KS_TRY(budget::charge_level(budget, node.target.dtype(), static_cast<uint64_t>(input->length()), true));
    auto plain = cp::RunEndDecode(input);
    if (!plain.ok()) return ArrowRecordError::arrow(plain.status());
    decoded = plain->make_array();
  } else {
    KS_ASSIGN_OR_RETURN(decoded, cast_masked(input, node.via_type, node.safe, mask, node, budget));
  }
  return apply_array_cast(*node.child, decoded, mask, budget);
}

ArrayResult wrapped_kernel(const PlanNode& node, const std::shared_ptr<arrow::Array>& input, const Exposure& mask,
                           budget::SizeBudget& budget) {
  KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Array> inner, apply_array_cast(*node.child, input, mask, budget));
  if (inner->type()->Equals(*node.target_type)) return inner;
  KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Array> cast,
                      path_named(node, cast_masked(inner, node.target_type, node.safe, mask, node, budget)));
  if (cast->type()->Equals(*node.target_type)) return cast;
  return retype_array(cast, node.target_type, node.safe);
}

// Variable-width bytes cast by Arrow into a plain UTF-8 leaf: Arrow checks
// the bytes are UTF-8, and a refusal under a strict plan is the first row
// that is not.
bool bytes_read_as_plain_text(const PlanNode& node, const arrow::Array& input) {
  if (node.safe) return false;
  const arrow::Type::type source = input.type_id();
  if (source != arrow::Type::BINARY && source != arrow::Type::LARGE_BINARY && source != arrow::Type::BINARY_VIEW) {
    return false;
  }
  const datatype::DataTypeKindTag target = node.target.dtype().tag();
  return target == datatype::DataTypeKindTag::Utf8String || target == datatype::DataTypeKindTag::LargeUtf8String ||
         target == datatype::DataTypeKindTag::Utf8StringView;
}

ArrayResult run_kernel(const PlanNode& node, const std::shared_ptr<arrow::Array>& input, const Exposure& mask,
                       budget::SizeBudget& budget) {
  switch (node.kind) {
    case PlanNodeKind::Pass:
      return input;
    case PlanNodeKind::ArrowCast: {
      budget::SizeBudget before = budget;
      ArrayResult cast = cast_masked(input, node.target_type, node.safe, mask, node, budget);
      if (!cast && bytes_read_as_plain_text(node, *input)) {
        // Arrow's refusal names neither the row nor the fault: the string
        // kernel reads the same rows and answers the first one that is no
        // text of the target, as it does for every other string target.
        ArrayResult rows = checked_value_cast(input, node, mask, before);
        if (!rows) return rows;
      }
      return path_named(node, std::move(cast));
    }
    case PlanNodeKind::Relabel:
      return retype_array(input, node.target_type, node.safe);
    case PlanNodeKind::ViaBinary: {
      auto binary = cast_masked(input, arrow::binary(), node.safe, mask, node, budget);
      if (!binary) return with_cast_error_path(node, std::move(binary).error());
      return path_named(node, cast_masked(*binary, node.target_type, node.safe, mask, node, budget));
    }
    case PlanNodeKind::WkbGeometry: {
      std::shared_ptr<arrow::Array> bytes = input;
      if (input->type_id() != arrow::Type::BINARY) {
        KS_ASSIGN_OR_RETURN(bytes, path_named(node, cast_masked(input, arrow::binary(), node.safe, mask, node, budget)));
      }
      return read_wkb_column(bytes, node, mask, budget);
    }
    case PlanNodeKind::WktText:
      return render_wkt_column(input, mask, node.target_type, node, budget);
    case PlanNodeKind::UuidValues:
      return cast_to_uuid(input, node, mask, budget);
    case PlanNodeKind::SecurityCodes:
      return cast_code_array(input, node, mask, budget);
    case PlanNodeKind::StringValues: case PlanNodeKind::ByteValues:
    case PlanNodeKind::UrlValues: case PlanNodeKind::UrnValues: case PlanNodeKind::MimeTypeValues:
    case PlanNodeKind::MediaTypeValues:
      return checked_value_cast(input, node, mask, budget);
    case PlanNodeKind::TimezoneValues:
      return time_zone_text_cast(input, node, mask, budget);
    case PlanNodeKind::VersionValues:
      return cast_to_version(input, node, mask, budget);
    case PlanNodeKind::TemporalReading:
      return classic_text_cast(input, node, mask, budget);
    case PlanNodeKind::DecimalText:
    case PlanNodeKind::TemporalText:
      return read_text_column(input, node, mask, budget);
    case PlanNodeKind::NullsOnly:
      return nulls_only(node, input, mask, budget);
    case PlanNodeKind::Struct:
      return struct_kernel(node, input, mask, budget);
    case PlanNodeKind::Union:
      return union_kernel(node, input, mask, budget);
    case PlanNodeKind::List:
      return list_kernel(node, input, mask, budget);
    case PlanNodeKind::Map:
      return map_kernel(node, input, mask, budget);
    case PlanNodeKind::DictionaryValues:
      return dictionary_kernel(node, input, mask, budget);
    case PlanNodeKind::RunEnd:
      return run_end_kernel(node, input, mask, budget);
    case PlanNodeKind::ViaType:
      return via_type_kernel(node, input, mask, budget);
    case PlanNodeKind::Wrapped:
      return wrapped_kernel(node, input, mask, budget);
  }
  return input;
}

std::string count_message(std::string_view lead, const std::string& path, uint64_t n, std::string_view tail) {
  std::string out(lead);
  out.append(path).append(" contains ").append(std::to_string(n)).append(tail);
  return out;
}

// A required position takes its default only for a row the source left
// absent. A row that held a value and came out null did not convert (under
// `safe` such a row becomes null): filling it would invent a value, so the
// cast is refused at the first such shown row.
ArrowStatus refuse_unconverted_rows(const PlanNode& node, const arrow::Array& source,
                                          const arrow::Array& result, const Exposure& mask) {
  const int64_t n = result.length();
  if (source.length() != n) return {};
  KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Buffer> held, present_bits(source));
  KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Buffer> cast, present_bits(result));
  const uint8_t* before = held->data();
  const uint8_t* after = cast->data();
  for (int64_t row = 0; row < n; ++row) {
    if (arrow::bit_util::GetBit(before, row) && !arrow::bit_util::GetBit(after, row) && is_exposed_row(mask, row)) {
      return error_required_unconverted(node.target.name().view(), static_cast<uint64_t>(row),
                                        node.target.dtype().to_string());
    }
  }
  return {};
}

}  // namespace

ArrayResult apply_array_cast(const PlanNode& node, const std::shared_ptr<arrow::Array>& input, const Exposure& mask,
                             budget::SizeBudget& budget) {
  if (!input->type()->Equals(*node.source_type)) {
    return ArrowRecordError::incompatible_schema(Text::copy_unchecked(
        "array changed datatype after cast planning: expected " + node.source_type->ToString() + ", got " +
        input->type()->ToString()));
  }
  if (mask && mask->length != input->length()) {
    return ArrowRecordError::incompatible_schema(
        Text::from_static("nested Arrow exposure mask length differs from its child array"));
  }
  std::shared_ptr<arrow::Array> source = input;
  if (node.blank_to_null) {
    KS_ASSIGN_OR_RETURN(source, blank_to_null(input, mask, budget));
  }
  KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Array> result, run_kernel(node, source, mask, budget));

  if (!result->type()->Equals(*node.target_type)) {
    KS_ASSIGN_OR_RETURN(result, cast_masked(result, node.target_type, node.safe, mask, node, budget));
  }
  if (node.target.dtype().tag() == datatype::DataTypeKindTag::Duration32) {
    KS_ASSIGN_OR_RETURN(result, path_named(node, settle_duration32_counts(result, node.safe, mask)));
  }
  KS_ASSIGN_OR_RETURN(uint64_t nulls, exposed_logical_null_count(*result, mask));
  if (node.nulls_forbidden && nulls > 0) {
    return ArrowRecordError::incompatible_schema(
        Text::copy_unchecked(count_message("field ", node.path, nulls, " logical null values")));
  }
  bool filled = false;
  if (nulls > 0 && !node.target.nullable() && !node.null_check_exempt) {
    if (node.strict) return ArrowRecordError::required_field(Text::copy_unchecked(node.path), nulls);
    if (node.refuse_nulls) return ArrowRecordError::core(arrow_bridge::error_required_null(node.path));
    KS_TRY(refuse_unconverted_rows(node, *source, *result, mask));
    KS_ASSIGN_OR_RETURN(result, fill_required_defaults(node, result, mask, budget));
    filled = true;
  }
  if (!result->type()->Equals(*node.target_type)) {
    return ArrowRecordError::incompatible_schema(Text::copy_unchecked(
        "cast result datatype " + result->type()->ToString() + " differs from target " +
        node.target_type->ToString()));
  }
  if (filled) {
    KS_ASSIGN_OR_RETURN(uint64_t left, exposed_logical_null_count(*result, mask));
    if (left > 0) {
      KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Array> value, default_row(node.target));
      if (!first_row_is_null(*value)) {
        return ArrowRecordError::incompatible_schema(
            Text::copy_unchecked("required field " + node.path + " still contains " + std::to_string(left) +
                                 " logical null values after default filling"));
      }
    }
  }
  return result;
}

namespace {

// Whether a layout holds its rows one per slot all the way down: the row
// count then bounds everything a cast of it builds.
bool plain_layout(const arrow::DataType& type) {
  switch (type.id()) {
    case arrow::Type::LIST: case arrow::Type::LARGE_LIST: case arrow::Type::LIST_VIEW:
    case arrow::Type::LARGE_LIST_VIEW: case arrow::Type::FIXED_SIZE_LIST: case arrow::Type::MAP:
    case arrow::Type::SPARSE_UNION: case arrow::Type::DENSE_UNION: case arrow::Type::DICTIONARY:
    case arrow::Type::RUN_END_ENCODED: case arrow::Type::BINARY_VIEW: case arrow::Type::STRING_VIEW:
    case arrow::Type::EXTENSION:
      return false;
    case arrow::Type::STRUCT:
      for (const auto& field : type.fields()) {
        if (!plain_layout(*field->type())) return false;
      }
      return true;
    default:
      return true;
  }
}

// Whether a layout can be cast piece by piece: plain rows, or lists, list
// views, fixed lists, maps and unions (also inside structs) of such rows. A
// piece of nested rows is compacted first, so that it holds only the child
// values its own rows reach and its row count bounds what casting it builds.
// A dictionary or run-end layout is cut only where it is decoded (`decoded`,
// the source side of a cast into a plain layout): a piece of it expands into
// its own rows only. A dictionary or run-end result is never cut.
bool piecewise_layout(const arrow::DataType& type, bool& nested, bool decoded) {
  switch (type.id()) {
    case arrow::Type::LIST: case arrow::Type::LARGE_LIST: case arrow::Type::LIST_VIEW:
    case arrow::Type::LARGE_LIST_VIEW: case arrow::Type::FIXED_SIZE_LIST: case arrow::Type::MAP:
    case arrow::Type::SPARSE_UNION: case arrow::Type::DENSE_UNION:
      nested = true;
      [[fallthrough]];
    case arrow::Type::STRUCT:
      for (const auto& field : type.fields()) {
        if (!piecewise_layout(*field->type(), nested, decoded)) return false;
      }
      return true;
    case arrow::Type::DICTIONARY:
      return decoded && piecewise_layout(*static_cast<const arrow::DictionaryType&>(type).value_type(), nested, false);
    case arrow::Type::RUN_END_ENCODED:
      return decoded &&
             piecewise_layout(*static_cast<const arrow::RunEndEncodedType&>(type).value_type(), nested, false);
    default:
      return plain_layout(type);
  }
}

// Rows of the first piece tried; a piece the budget refuses is halved.
constexpr int64_t kPieceRows = int64_t{1} << 19;

// Whether `input`, refused as a whole by the budget, may be cast in pieces
// of rows; `nested` tells whether a piece must be compacted.
bool cut_into_pieces(const PlanNode& node, int64_t rows, bool& nested) {
  bool target_nested = false;
  return rows >= 2 && piecewise_layout(*node.source_type, nested, true) &&
         piecewise_layout(*node.target_type, target_nested, false);
}

// The bytes the pieces cast so far and the column joined from them take once
// the rows left are cast at the rate of those built: refused when that is
// more than the machine holds, so a column that states more rows than memory
// can take fails after its first piece, not when the memory runs out.
ArrowStatus check_projected_bytes(uint64_t built, int64_t done, int64_t rows) {
  const unsigned __int128 projected =
      static_cast<unsigned __int128>(built) * static_cast<uint64_t>(rows) / static_cast<uint64_t>(done);
  return check_machine_memory(2 * projected, "a column cast in pieces holds its pieces and their join");
}

// The cast of `input` in pieces of rows, each under a budget of its own and
// under its share of `mask`. A piece the budget refuses is halved; a single
// row it refuses fails the cast.
ArrayResult cast_piecewise(const PlanNode& node, const std::shared_ptr<arrow::Array>& input, const Exposure& mask,
                           bool nested) {
  const int64_t n = input->length();
  std::vector<std::shared_ptr<arrow::Array>> pieces;
  bool unchanged = true;
  uint64_t built = 0;  // the bytes the pieces so far charged
  int64_t piece = std::min(kPieceRows, n / 2);
  for (int64_t first = 0; first < n;) {
    const int64_t rows = std::min(piece, n - first);
    std::shared_ptr<arrow::Array> slice = input->Slice(first, rows);
    if (nested) {
      auto compact = arrow::Concatenate({slice});
      if (!compact.ok()) return ArrowRecordError::arrow(compact.status());
      slice = std::move(*compact);
    }
    Exposure share;
    if (mask) share = ExposureMask{mask->bits, mask->offset + first, rows};
    budget::SizeBudget piece_budget;
    ArrayResult cast = [&] {
      PieceRows named(first);
      return apply_array_cast(node, slice, share, piece_budget);
    }();
    if (!cast) {
      if (cast.error().kind() == RecordErrorKind::PhysicalLimit && rows > 1) {
        piece = rows / 2;
        continue;
      }
      return cast;
    }
    unchanged = unchanged && *cast == slice;
    pieces.push_back(std::move(*cast));
    first += rows;
    if (__builtin_add_overflow(built, piece_budget.bytes, &built)) built = UINT64_MAX;
    KS_TRY(check_projected_bytes(built, first, n));
  }
  if (unchanged) return input;
  auto joined = arrow::Concatenate(pieces);
  if (!joined.ok()) return ArrowRecordError::arrow(joined.status());
  return std::move(*joined);
}

ArrayResult cast_values(const PlanNode& node, const std::shared_ptr<arrow::Array>& values, const Exposure& mask,
                        budget::SizeBudget& budget) {
  const budget::SizeBudget before = budget;
  ArrayResult cast = apply_array_cast(node, values, mask, budget);
  bool nested = false;
  if (cast || cast.error().kind() != RecordErrorKind::PhysicalLimit ||
      !cut_into_pieces(node, values->length(), nested)) {
    return cast;
  }
  budget = before;
  return cast_piecewise(node, values, mask, nested);
}

}  // namespace

ArrayResult cast_column(const PlanNode& node, const std::shared_ptr<arrow::Array>& input) {
  budget::SizeBudget budget;
  ArrayResult whole = apply_array_cast(node, input, std::nullopt, budget);
  bool nested = false;
  if (whole || whole.error().kind() != RecordErrorKind::PhysicalLimit || !cut_into_pieces(node, input->length(), nested)) {
    return whole;
  }
  return cast_piecewise(node, input, std::nullopt, nested);
}

}  // namespace kestrum::cast
