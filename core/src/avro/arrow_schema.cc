/*
 * Turns a struct field into the JSON text of an Avro record schema. The entry point at the end
 * checks the root and hands its children to one Speller, whose record, nullable_type and spell
 * call each other down the type tree and append text in depth-first order. One counter runs
 * through the whole walk and ends each generated name, which keeps those names apart. A type with
 * no Avro spelling stops the walk with an error that gathers field names on its way out, and the
 * partial text is dropped.
 */
#include "kestrum/avro/arrow_schema.h"

#include <fmt/format.h>

#include "kestrum/avro/errors.h"
#include "kestrum/datatype/params.h"
#include "kestrum/error/try.h"
#include "kestrum/json/writer.h"
#include "kestrum/once/tables.h"

namespace kestrum::avro {

using datatype::DataTypeKindTag;
using datatype::TimeUnit;

// Replaces each character outside ASCII letters and digits with one underscore, then appends the
// counter. "zip code" with 3 gives "zip_code_3", "2024" with 1 gives "r2024_1", and an empty owner
// with 1 gives "r_1".
std::string avro_type_name(std::string_view owner, uint64_t counter) {
  std::string name;
  for (std::size_t i = 0; i < owner.size();) {
    const auto c = static_cast<unsigned char>(owner[i]);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      name += static_cast<char>(c);
      ++i;
      continue;
    }
    name += '_';
    // One "_" per character, however many bytes it takes.
    std::size_t len = 1;
    // The lead byte tells the length of the UTF-8 sequence. A stray continuation byte counts as
    // one character, and a sequence cut short moves i past the end, which the loop test handles.
    if (c >= 0xF0) len = 4;
    else if (c >= 0xE0) len = 3;
    else if (c >= 0xC0) len = 2;
    i += len;
  }
  // An Avro name may not start with a digit.
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) name.insert(name.begin(), 'r');
  return fmt::format("{}_{}", name, counter);
}

namespace {

Error error_unspellable(const DataType& type) {
  return avro_error(0, fmt::format("expected a datatype Avro can spell, got {}", type.to_string()));
}

// Use one Speller per schema: a second one would start again at 1 and could repeat a name, which
// Avro forbids for differing definitions.
struct Speller {
  uint64_t counter = 0;

  static void str(std::string& out, std::string_view text) { json::write_json_string(out, text); }

  static void logical(std::string& out, std::string_view base, std::string_view logical_type) {
    out += "{\"type\":";
    str(out, base);
    out += ",\"logicalType\":";
    str(out, logical_type);
    out += '}';
  }

  // The type of a field that may be nullable: the union with "null" first.
  Status nullable_type(std::string& out, const DataType& type, std::string_view owner, bool nullable) {
    // Spelled apart from out because the union depends on the result: a Null type already reads
    // "null", and Avro allows no union with the same branch twice.
    std::string inner;
    KS_TRY(spell(inner, type, owner));
    if (nullable && inner != "\"null\"") {
      out += "[\"null\",";
      out += inner;
      out += ']';
    } else {
      out += inner;
    }
    return ok();
  }

  Status record(std::string& out, std::string_view name, std::span<const Field> fields) {
    out += "{\"type\":\"record\",\"name\":";
    str(out, name);
    out += ",\"fields\":[";
    bool first = true;
    for (const Field& f : fields) {
      if (!first) out += ',';
      first = false;
      out += "{\"name\":";
      str(out, f.name().view());
      out += ",\"type\":";
      Status spelled = nullable_type(out, f.dtype(), f.name().view(), f.nullable());
      // Each enclosing record adds its field name as the error passes up, so a nested failure
      // carries its path. Array items and map values add none.
      if (!spelled) return prefix_avro_error(std::move(spelled).error(), f.name().view());
      // A union's default has to match its first branch, so this relies on nullable_type putting
      // "null" first.
      if (f.nullable()) out += ",\"default\":null";
      // A property that does not read as an id writes none.
      if (Result<std::optional<int32_t>> id = field::field_parquet_field_id(f); id && *id) {
        out += fmt::format(",\"field-id\":{}", **id);
      }
      out += '}';
    }
    out += "]}";
    return ok();
  }

  Status spell(std::string& out, const DataType& type, std::string_view owner) {
    switch (type.tag()) {
      case DataTypeKindTag::Null: out += "\"null\""; return ok();
      case DataTypeKindTag::Boolean: out += "\"boolean\""; return ok();
      case DataTypeKindTag::Int8:
      case DataTypeKindTag::Int16:
      case DataTypeKindTag::Int32:
      case DataTypeKindTag::UInt8:
      case DataTypeKindTag::UInt16: out += "\"int\""; return ok();
      case DataTypeKindTag::Int64:
      // UInt32 reaches 4294967295, beyond a signed 32-bit int, so it needs a long, while UInt16
      // stops at 65535 and fits an int.
      case DataTypeKindTag::UInt32: out += "\"long\""; return ok();
      case DataTypeKindTag::Float16:
      case DataTypeKindTag::Float32: out += "\"float\""; return ok();
      case DataTypeKindTag::Float64: out += "\"double\""; return ok();
      case DataTypeKindTag::Binary:
      case DataTypeKindTag::LargeBinary:
      case DataTypeKindTag::BinaryView:
      case DataTypeKindTag::LargeBinaryView:
      case DataTypeKindTag::SizedBinary: out += "\"bytes\""; return ok();
      case DataTypeKindTag::FixedBinary: {
        const std::string name = avro_type_name(owner, ++counter);
        out += "{\"type\":\"fixed\",\"name\":";
        str(out, name);
        // The doubled brace is fmt's escape for one, so a width of 16 writes ,"size":16 and closes
        // the object.
        out += fmt::format(",\"size\":{}}}", type.width_word());
        return ok();
      }
      case DataTypeKindTag::Uuid: logical(out, "string", "uuid"); return ok();
      case DataTypeKindTag::Date32: logical(out, "int", "date"); return ok();
      case DataTypeKindTag::Time32:
        // Other units are refused, not rescaled.
        if (type.unit() != TimeUnit::Millisecond) return error_unspellable(type);
        logical(out, "int", "time-millis");
        return ok();
      case DataTypeKindTag::Time64:
        if (type.unit() != TimeUnit::Microsecond) return error_unspellable(type);
        logical(out, "long", "time-micros");
        return ok();
      case DataTypeKindTag::DateTime64: {
        std::string_view unit;
        switch (type.unit()) {
          case TimeUnit::Millisecond: unit = "millis"; break;
          case TimeUnit::Microsecond: unit = "micros"; break;
          case TimeUnit::Nanosecond: unit = "nanos"; break;
          default: return error_unspellable(type);
        }
        // The schema keeps only whether there is a zone, not which one. Naive microseconds give
        // local-timestamp-micros; any other zone gives timestamp-micros.
        const bool naive = type.timezone() == once::kNaiveZoneId;
        logical(out, "long", fmt::format("{}timestamp-{}", naive ? "local-" : "", unit));
        return ok();
      }
      case DataTypeKindTag::Interval: {
        if (type.unit() != TimeUnit::MonthDayNano) return error_unspellable(type);
        // Avro defines duration on a fixed of 12 bytes, and a fixed is a named type, so it uses up
        // a counter value.
        const std::string name = avro_type_name(owner, ++counter);
        out += "{\"type\":\"fixed\",\"name\":";
        str(out, name);
        out += ",\"size\":12,\"logicalType\":\"duration\"}";
        return ok();
      }
      case DataTypeKindTag::Decimal32:
      case DataTypeKindTag::Decimal64:
      case DataTypeKindTag::Decimal128:
      case DataTypeKindTag::Decimal256:
        // Avro requires a scale of zero or more. The four widths share one spelling, since only
        // precision and scale are written.
        if (type.scale() < 0) return error_unspellable(type);
        out += fmt::format("{{\"type\":\"bytes\",\"logicalType\":\"decimal\",\"precision\":{},\"scale\":{}}}",
                           type.precision(), type.scale());
        return ok();
      case DataTypeKindTag::Serie:
      case DataTypeKindTag::LargeSerie: {
        const Field& item = *type.item_field();
        out += "{\"type\":\"array\",\"items\":";
        // The item field's name becomes the owner, so a struct inside a list is named after the
        // item, not the list.
        KS_TRY(nullable_type(out, item.dtype(), item.name().view(), item.nullable()));
        out += '}';
        return ok();
      }
      case DataTypeKindTag::Map:
      case DataTypeKindTag::SortedMap: {
        const DataType& entries = type.map_type()->entries.dtype();
        if (entries.tag() != DataTypeKindTag::Struct || entries.struct_fields().size() < 2) {
          return error_unspellable(type);
        }
        const Field& key = entries.struct_fields()[0];
        const Field& value = entries.struct_fields()[1];
        // Avro map keys are implicitly strings and never appear in the schema, so a key of another
        // type cannot be expressed.
        if (!spells_string(key.dtype())) return error_unspellable(type);
        out += "{\"type\":\"map\",\"values\":";
        KS_TRY(nullable_type(out, value.dtype(), value.name().view(), value.nullable()));
        out += '}';
        return ok();
      }
      case DataTypeKindTag::Struct: {
        // The number is taken before the fields are spelled, so an outer struct has a lower number
        // than those nested in it.
        const std::string name = avro_type_name(owner, ++counter);
        return record(out, name, type.struct_fields());
      }
      case DataTypeKindTag::Variant: {
        const std::string name = avro_type_name(owner, ++counter);
        out += "{\"type\":\"record\",\"name\":";
        str(out, name);
        out += ",\"logicalType\":\"variant\",\"fields\":[{\"name\":\"metadata\",\"type\":\"bytes\"},"
               "{\"name\":\"value\",\"type\":\"bytes\"}]}";
        return ok();
      }
      default:
        // Strings and code kinds are recognised by predicate, not by tag, so they are tested after
        // the tagged cases.
        if (spells_string(type)) {
          out += "\"string\"";
          return ok();
        }
        return error_unspellable(type);
    }
  }

  // The UTF-8 and US-ASCII string layouts and the code kinds.
  static bool spells_string(const DataType& type) {
    if (type.is_code()) return true;
    if (!type.is_string()) return false;
    const std::optional<std::string_view> charset = type.charset();
    // Avro strings are UTF-8. US-ASCII bytes already are, but windows-1252 bytes above 0x7F are
    // not valid as they stand. A string type that reports no charset is refused too.
    return charset && *charset != "windows-1252";
  }
};

}  // namespace

Result<std::string> avro_schema_json_of_root(const Field& root) {
  if (root.dtype().tag() != DataTypeKindTag::Struct) {
    return avro_error(0, fmt::format("expected a struct root to write Avro records, got {}", root.dtype().to_string()));
  }
  Speller speller;
  std::string out;
  KS_TRY(speller.record(out, root.name().view(), root.dtype().struct_fields()));
  return out;
}

}  // namespace kestrum::avro
