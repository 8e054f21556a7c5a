/*
 * Turns an exact list or tuple of Python rows into one Arrow-backed column in a single walk over
 * the objects. plan() pairs each field of the type tree with the builder made for it and gives a
 * matching tree of Appender nodes; append() then follows that tree and a row side by side,
 * recursing through append_items() for lists and child by child for structs. The nodes only borrow
 * their builders, so the root builder held by column_of_plain_rows() must outlive them. A refusal
 * is a plain false that ends the whole walk: values already appended stay behind in the builders,
 * which are dropped with the root.
 */
#include "kspy/serie/row_appenders.h"

#include <arrow/array.h>
#include <arrow/builder.h>
#include <arrow/type.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "kestrum/datatype/arrow_projection.h"
#include "kestrum/scalar/views.h"
#include "kestrum/serie/mutation.h"

namespace kestrum::py {
namespace {

using Tag = datatype::DataTypeKindTag;

// What an appender writes; the integer kinds carry their range beside.
enum class Leaf : uint8_t { Boolean, Signed, Unsigned, Float32, Float64, Text, LargeText, Bytes, LargeBytes, List, LargeList, Struct };

// Deeper trees go the general way, which holds the nesting limit.
constexpr int kDepthBound = 32;

// One node of the plan, read for every value it covers and not changed once planned. The id and
// the range are set for integer leaves only and keep their defaults on other nodes.
struct Appender {
  Leaf leaf = Leaf::Boolean;
  bool nullable = true;
  arrow::ArrayBuilder* builder = nullptr;
  arrow::Type::type id = arrow::Type::NA;  // the integer builder's type
  // The lower bound is signed and the upper one unsigned so that one pair can hold both INT64_MIN
  // and UINT64_MAX.
  int64_t low = 0;
  uint64_t high = 0;
  std::vector<Appender> children;  // the item of a list, the children of a struct
};

Appender appender_of(Leaf leaf, const Field& field, arrow::ArrayBuilder* builder) {
  Appender a;
  a.leaf = leaf;
  a.nullable = field.nullable();
  a.builder = builder;
  return a;
}

struct IntegerLeaf {
  arrow::Type::type id;
  int64_t low;
  uint64_t high;
};

// Both bounds are inclusive. Nothing means only that the tag is no integer, and plan() then goes
// on to its own switch.
std::optional<IntegerLeaf> integer_leaf(Tag tag) {
  switch (tag) {
    case Tag::Int8: return IntegerLeaf{arrow::Type::INT8, INT8_MIN, INT8_MAX};
    case Tag::Int16: return IntegerLeaf{arrow::Type::INT16, INT16_MIN, INT16_MAX};
    case Tag::Int32: return IntegerLeaf{arrow::Type::INT32, INT32_MIN, INT32_MAX};
    case Tag::Int64: return IntegerLeaf{arrow::Type::INT64, INT64_MIN, INT64_MAX};
    case Tag::UInt8: return IntegerLeaf{arrow::Type::UINT8, 0, UINT8_MAX};
    case Tag::UInt16: return IntegerLeaf{arrow::Type::UINT16, 0, UINT16_MAX};
    case Tag::UInt32: return IntegerLeaf{arrow::Type::UINT32, 0, UINT32_MAX};
    case Tag::UInt64: return IntegerLeaf{arrow::Type::UINT64, 0, UINT64_MAX};
    default: return std::nullopt;
  }
}

// The appender of `field` over `builder` (made for the field's projected
// type), or nothing for a field the direct path leaves to the general one.
std::optional<Appender> plan(const Field& field, arrow::ArrayBuilder* builder, int depth) {
  // The root is at depth 0, so depths 0 to 32 are planned and a field at depth 33 makes the whole
  // plan nothing. This also bounds the recursion of append(), which goes no deeper than the plan.
  if (depth > kDepthBound) return std::nullopt;
  const DataType& type = field.dtype();
  const arrow::Type::type id = builder->type()->id();
  // The builder's type must be the expected one, because append() later casts the builder by leaf
  // alone with no check of its own.
  auto simple = [&](Leaf leaf, arrow::Type::type want) -> std::optional<Appender> {
    if (id != want) return std::nullopt;
    return appender_of(leaf, field, builder);
  };
  if (std::optional<IntegerLeaf> integer = integer_leaf(type.tag())) {
    if (id != integer->id) return std::nullopt;
    // The sign of the lower bound picks the reader: Int8 starts at -128 and is Signed, UInt8
    // starts at 0 and is Unsigned.
    Appender a = appender_of(integer->low < 0 ? Leaf::Signed : Leaf::Unsigned, field, builder);
    a.id = id;
    a.low = integer->low;
    a.high = integer->high;
    return a;
  }
  switch (type.tag()) {
    case Tag::Boolean: return simple(Leaf::Boolean, arrow::Type::BOOL);
    case Tag::Float32: return simple(Leaf::Float32, arrow::Type::FLOAT);
    case Tag::Float64: return simple(Leaf::Float64, arrow::Type::DOUBLE);
    case Tag::Utf8String: return simple(Leaf::Text, arrow::Type::STRING);
    case Tag::LargeUtf8String: return simple(Leaf::LargeText, arrow::Type::LARGE_STRING);
    case Tag::Binary: return simple(Leaf::Bytes, arrow::Type::BINARY);
    case Tag::LargeBinary: return simple(Leaf::LargeBytes, arrow::Type::LARGE_BINARY);
    case Tag::Serie:
    case Tag::LargeSerie: {
      const bool large = type.tag() == Tag::LargeSerie;
      if (id != (large ? arrow::Type::LARGE_LIST : arrow::Type::LIST)) return std::nullopt;
      arrow::ArrayBuilder* items = large ? static_cast<arrow::LargeListBuilder*>(builder)->value_builder()
                                         : static_cast<arrow::ListBuilder*>(builder)->value_builder();
      // The item builder belongs to the list builder, so the child node borrows from the same
      // tree. An item that cannot be planned refuses the list as well, since a column is written
      // either wholly by this path or not at all.
      std::optional<Appender> item = plan(*type.item_field(), items, depth + 1);
      if (!item) return std::nullopt;
      Appender out = appender_of(large ? Leaf::LargeList : Leaf::List, field, builder);
      out.children.push_back(std::move(*item));
      return out;
    }
    case Tag::Struct: {
      std::span<const Field> children = type.struct_fields();
      auto* struct_builder = static_cast<arrow::StructBuilder*>(builder);
      // The id is tested first so that num_fields() is asked only of a real struct builder. Equal
      // counts keep each field_builder(i) below in range.
      if (id != arrow::Type::STRUCT || struct_builder->num_fields() != static_cast<int>(children.size())) {
        return std::nullopt;
      }
      Appender out = appender_of(Leaf::Struct, field, builder);
      out.children.reserve(children.size());
      for (std::size_t i = 0; i < children.size(); ++i) {
        std::optional<Appender> child = plan(children[i], struct_builder->field_builder(static_cast<int>(i)), depth + 1);
        if (!child) return std::nullopt;
        out.children.push_back(std::move(*child));
      }
      return out;
    }
    default: return std::nullopt;
  }
}

// An exact int in the appender's range, as Python's own reading gives it.
bool append_signed(const Appender& a, PyObject* o) {
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
  // On overflow the call returns -1, which lies in every signed range, so the flag has to be
  // tested too. The v > 0 test keeps negatives out of the unsigned comparison, where -1 would
  // become 2^64 - 1. For Int8, 127 passes while 128 and -129 are refused.
  if (overflow != 0 || v < a.low || (v > 0 && static_cast<uint64_t>(v) > a.high)) return false;
  switch (a.id) {
    case arrow::Type::INT8: return static_cast<arrow::Int8Builder*>(a.builder)->Append(static_cast<int8_t>(v)).ok();
    case arrow::Type::INT16: return static_cast<arrow::Int16Builder*>(a.builder)->Append(static_cast<int16_t>(v)).ok();
    case arrow::Type::INT32: return static_cast<arrow::Int32Builder*>(a.builder)->Append(static_cast<int32_t>(v)).ok();
    default: return static_cast<arrow::Int64Builder*>(a.builder)->Append(static_cast<int64_t>(v)).ok();
  }
}

// Reads as a signed 64-bit value first and takes the unsigned reading only for ints above
// INT64_MAX. For UInt64, 2^63 overflows the first reading and is taken by the second, while 2^64
// fails both; for UInt8, 300 is read at once and then refused against 255.
bool append_unsigned(const Appender& a, PyObject* o) {
  int overflow = 0;
  const long long small = PyLong_AsLongLongAndOverflow(o, &overflow);
  uint64_t v = 0;
  if (overflow == 0) {
    if (small < 0) return false;
    v = static_cast<uint64_t>(small);
  } else {
    if (overflow < 0) return false;
    const unsigned long long wide = PyLong_AsUnsignedLongLong(o);
    // The error value equals 2^64 - 1, itself a valid UInt64, so only a pending exception tells
    // failure from that number. It is cleared because a refusal must leave no Python error set.
    if (wide == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
      PyErr_Clear();
      return false;
    }
    v = wide;
  }
  if (v > a.high) return false;
  switch (a.id) {
    case arrow::Type::UINT8: return static_cast<arrow::UInt8Builder*>(a.builder)->Append(static_cast<uint8_t>(v)).ok();
    case arrow::Type::UINT16: return static_cast<arrow::UInt16Builder*>(a.builder)->Append(static_cast<uint16_t>(v)).ok();
    case arrow::Type::UINT32: return static_cast<arrow::UInt32Builder*>(a.builder)->Append(static_cast<uint32_t>(v)).ok();
    default: return static_cast<arrow::UInt64Builder*>(a.builder)->Append(v).ok();
  }
}

// A value longer than the layout's offsets reach goes the general way,
// which names the limit.
template <class Builder>
bool append_sized(const Appender& a, const char* data, Py_ssize_t size) {
  using Offset = typename Builder::offset_type;
  // Keeps the narrowing cast below exact: with 32-bit offsets a single value may have at most
  // 2147483647 bytes.
  if (size > static_cast<Py_ssize_t>(std::numeric_limits<Offset>::max())) return false;
  return static_cast<Builder*>(a.builder)->Append(data, static_cast<Offset>(size)).ok();
}

// Takes exact str only, so a subclass is refused. The UTF-8 bytes belong to the str object and
// stay valid while the builder copies them.
template <class Builder>
bool append_text(const Appender& a, PyObject* o) {
  if (Py_TYPE(o) != &PyUnicode_Type) return false;
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(o, &size);
  if (data == nullptr) {
    // Lone surrogates have no UTF-8: the general path names the refusal.
    PyErr_Clear();
    return false;
  }
  return append_sized<Builder>(a, data, size);
}

// Takes exact bytes only; a bytearray or a subclass is refused. The length is passed along, so
// embedded zero bytes are kept.
template <class Builder>
bool append_bytes(const Appender& a, PyObject* o) {
  if (Py_TYPE(o) != &PyBytes_Type) return false;
  return append_sized<Builder>(a, PyBytes_AS_STRING(o), PyBytes_GET_SIZE(o));
}

bool append(const Appender& a, PyObject* o);

// The items of an exact list or tuple, each under `item`.
bool append_items(const Appender& item, PyObject* o) {
  // The caller must have checked is_sequence(), since anything that is not a list is read here as
  // a tuple. The item pointer is fetched once, which holds because nothing in the walk runs Python
  // code that could resize the list.
  const bool list = Py_TYPE(o) == &PyList_Type;
  const Py_ssize_t n = list ? PyList_GET_SIZE(o) : PyTuple_GET_SIZE(o);
  PyObject** items = list ? reinterpret_cast<PyListObject*>(o)->ob_item : reinterpret_cast<PyTupleObject*>(o)->ob_item;
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (!append(item, items[i])) return false;
  }
  return true;
}

// Compares types exactly, so a named tuple, being a subclass, is refused.
bool is_sequence(PyObject* o) { return Py_TYPE(o) == &PyList_Type || Py_TYPE(o) == &PyTuple_Type; }

bool append(const Appender& a, PyObject* o) {
  // None is settled before the leaf is looked at, so it works alike for values, lists and structs.
  // A struct builder's AppendNull also fills a slot in each child, which keeps their lengths
  // equal.
  if (o == Py_None) return a.nullable && a.builder->AppendNull().ok();
  switch (a.leaf) {
    case Leaf::Boolean:
      if (Py_TYPE(o) != &PyBool_Type) return false;
      return static_cast<arrow::BooleanBuilder*>(a.builder)->Append(o == Py_True).ok();
    // bool is a subclass of int, so the exact test is what keeps True from being stored as 1.
    case Leaf::Signed: return Py_TYPE(o) == &PyLong_Type && append_signed(a, o);
    case Leaf::Unsigned: return Py_TYPE(o) == &PyLong_Type && append_unsigned(a, o);
    case Leaf::Float32: {
      if (Py_TYPE(o) != &PyFloat_Type) return false;
      const double v = PyFloat_AS_DOUBLE(o);
      // Every NaN is stored as the one quiet NaN; a value beyond the range
      // is left to the general path, which refuses it.
      auto* floats = static_cast<arrow::FloatBuilder*>(a.builder);
      if (std::isnan(v)) return floats->Append(std::bit_cast<float>(uint32_t{0x7FC00000})).ok();
      const std::optional<float> stored = scalar::f64_to_f32(v);
      return stored && floats->Append(*stored).ok();
    }
    case Leaf::Float64: {
      if (Py_TYPE(o) != &PyFloat_Type) return false;
      const double v = PyFloat_AS_DOUBLE(o);
      // As for Float32, a NaN loses its sign and payload; infinities and negative zero pass
      // unchanged.
      const double stored = std::isnan(v) ? std::bit_cast<double>(uint64_t{0x7FF8000000000000}) : v;
      return static_cast<arrow::DoubleBuilder*>(a.builder)->Append(stored).ok();
    }
    case Leaf::Text: return append_text<arrow::StringBuilder>(a, o);
    case Leaf::LargeText: return append_text<arrow::LargeStringBuilder>(a, o);
    case Leaf::Bytes: return append_bytes<arrow::BinaryBuilder>(a, o);
    case Leaf::LargeBytes: return append_bytes<arrow::LargeBinaryBuilder>(a, o);
    case Leaf::List:
      // Append() opens the list slot at the current end of the item builder, so it must come
      // before the items. Rows [1, 2], [] and [3] give the offsets 0, 2, 2, 3.
      if (!is_sequence(o) || !static_cast<arrow::ListBuilder*>(a.builder)->Append().ok()) return false;
      return append_items(a.children[0], o);
    case Leaf::LargeList:
      if (!is_sequence(o) || !static_cast<arrow::LargeListBuilder*>(a.builder)->Append().ok()) return false;
      return append_items(a.children[0], o);
    case Leaf::Struct: {
      // Values in the children's order, one per child.
      if (!is_sequence(o) || Py_SIZE(o) != static_cast<Py_ssize_t>(a.children.size())) return false;
      // This marks only the struct's own slot as valid. The loop below must then add exactly one
      // value to each child, or the child lengths would drift from the struct's.
      if (!static_cast<arrow::StructBuilder*>(a.builder)->Append().ok()) return false;
      PyObject** items = Py_TYPE(o) == &PyList_Type ? reinterpret_cast<PyListObject*>(o)->ob_item
                                                    : reinterpret_cast<PyTupleObject*>(o)->ob_item;
      for (std::size_t i = 0; i < a.children.size(); ++i) {
        if (!append(a.children[i], items[i])) return false;
      }
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<Serie> column_of_plain_rows(const Field& field, Borrowed rows) {
  PyObject* o = rows.get();
  if (!is_sequence(o)) return std::nullopt;
  Result<std::shared_ptr<arrow::DataType>> type = datatype::datatype_to_arrow(field.dtype());
  if (!type) return std::nullopt;
  std::unique_ptr<arrow::ArrayBuilder> builder;
  if (!arrow::MakeBuilderExactIndex(arrow::default_memory_pool(), *type, &builder).ok()) return std::nullopt;
  std::optional<Appender> root = plan(field, builder.get(), 0);
  if (!root) return std::nullopt;
  // Reserves room for the top-level rows only; nested item builders grow as they are filled. The
  // rows themselves are walked like the items of a list, with the root node as the item.
  if (!builder->Reserve(Py_SIZE(o)).ok() || !append_items(*root, o)) return std::nullopt;
  std::shared_ptr<arrow::Array> out;
  if (!builder->Finish(&out).ok()) return std::nullopt;
  // Builders of nested types name their children themselves; the array is
  // seen under the projected type, as the general path sees it.
  if (!out->type()->Equals(**type)) {
    // View() lays the projected type over the same buffers without copying the values.
    arrow::Result<std::shared_ptr<arrow::Array>> viewed = out->View(*type);
    if (!viewed.ok()) return std::nullopt;
    out = std::move(viewed).ValueUnsafe();
  }
  // A refusal here is dropped rather than raised, so the caller sees the same empty answer as for
  // a row that was not taken.
  Result<Serie> column = serie::serie_from_built_array(field, std::move(out));
  if (!column) return std::nullopt;
  return std::move(*column);
}

}  // namespace kestrum::py
