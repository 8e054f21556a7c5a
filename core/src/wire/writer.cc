#include <fmt/format.h>

#include "kestrum/datatype/params.h"
#include "kestrum/datatype/timezone_id.h"
#include "kestrum/json/writer.h"
#include "kestrum/wire/documents.h"

namespace kestrum::wire {

using Tag = datatype::DataTypeKindTag;

namespace {

void key(std::string& out, std::string_view name) {
  out += ',';
  json::write_json_string(out, name);
  out += ':';
}

template <class N>
void number(std::string& out, N value) {
  fmt::format_to(std::back_inserter(out), "{}", value);
}

void text_key(std::string& out, std::string_view name, std::string_view value) {
  key(out, name);
  json::write_json_string(out, value);
}

}  // namespace

void write_datatype_document(std::string& out, const DataType& t) {
  const Tag tag = t.tag();
  const auto ordinal = static_cast<uint8_t>(tag);
  std::string_view type_name = datatype::kind_name(tag);
  if (ordinal >= 21 && ordinal <= 26) type_name = "binary";
  if (ordinal >= 27 && ordinal <= 44) type_name = "string";
  if (tag == Tag::SortedMap) type_name = "map";
  out += "{\"type\":";
  json::write_json_string(out, type_name);

  switch (tag) {
    case Tag::DateTime64:
      text_key(out, "unit", datatype::time_unit_name(t.unit()));
      if (t.timezone() != datatype::kNaiveZoneId)
        text_key(out, "timezone", datatype::timezone_id_name(t.timezone()));
      break;
    case Tag::Time32:
    case Tag::Time64:
    case Tag::Duration32:
    case Tag::Duration64:
    case Tag::Interval:
      text_key(out, "unit", datatype::time_unit_name(t.unit()));
      break;
    case Tag::LargeBinary:
    case Tag::BinaryView:
    case Tag::LargeBinaryView:
      text_key(out, "layout", datatype::kind_name(tag));
      break;
    case Tag::FixedBinary:
      text_key(out, "layout", "fixed_binary");
      key(out, "fixed");
      number(out, t.width_word());
      break;
    case Tag::SizedBinary:
      text_key(out, "layout", "sized_binary");
      key(out, "max");
      number(out, t.width_word());
      break;
    case Tag::Serie:
    case Tag::SerieView:
    case Tag::LargeSerie:
    case Tag::LargeSerieView:
      key(out, "field");
      write_field_document(out, *t.item_field());
      break;
    case Tag::FixedSizeSerie:
      key(out, "field");
      write_field_document(out, *t.item_field());
      key(out, "length");
      number(out, static_cast<int32_t>(t.width_word()));
      break;
    case Tag::Struct: {
      key(out, "fields");
      out += '[';
      bool first = true;
      for (const Field& f : t.struct_fields()) {
        if (!first) out += ',';
        first = false;
        write_field_document(out, f);
      }
      out += ']';
      break;
    }
    case Tag::Union: {
      text_key(out, "mode", datatype::union_mode_name(t.union_mode()));
      key(out, "fields");
      out += '[';
      bool first = true;
      for (const auto& m : t.union_members()) {
        if (!first) out += ',';
        first = false;
        out += "{\"type_id\":";
        number(out, static_cast<int>(m.type_id));
        key(out, "field");
        write_field_document(out, m.field);
        out += '}';
      }
      out += ']';
      break;
    }
    case Tag::Dictionary:
      key(out, "key");
      write_datatype_document(out, t.dictionary_type()->key);
      key(out, "value");
      write_datatype_document(out, t.dictionary_type()->value);
      break;
    case Tag::Decimal32:
    case Tag::Decimal64:
    case Tag::Decimal128:
    case Tag::Decimal256:
      key(out, "precision");
      number(out, static_cast<unsigned>(t.precision()));
      key(out, "scale");
      number(out, static_cast<int>(t.scale()));
      break;
    case Tag::Map:
    case Tag::SortedMap:
      key(out, "entries");
      write_field_document(out, t.map_type()->entries);
      key(out, "keys_sorted");
      out += tag == Tag::SortedMap ? "true" : "false";
      break;
    case Tag::RunEndEncoded:
      key(out, "run_ends");
      write_field_document(out, t.run_end_type()->run_ends);
      key(out, "values");
      write_field_document(out, t.run_end_type()->values);
      break;
    case Tag::Geometry:
      text_key(out, "crs", t.geospatial()->crs.view());
      break;
    case Tag::Geography:
      text_key(out, "crs", t.geospatial()->crs.view());
      text_key(out, "algorithm", datatype::edge_algorithm_name(
                                     t.geospatial()->algorithm.value_or(datatype::EdgeAlgorithm::Spherical)));
      break;
    default:
      if (t.is_string()) {
        auto leaf = t.string_leaf();
        auto layout = static_cast<string::StringLayout>(leaf->first);
        if (leaf->first != 0) text_key(out, "layout", string::string_layout_name(layout).view());
        if (string::string_shape(layout) == string::StringShape::Fixed) {
          key(out, "fixed");
          number(out, leaf->second);
        } else if (string::string_shape(layout) == string::StringShape::Sized) {
          key(out, "max");
          number(out, leaf->second);
        }
      }
      break;
  }
  out += '}';
}

void write_field_document(std::string& out, const Field& f) {
  out += "{\"name\":";
  json::write_json_string(out, f.name().view());
  key(out, "dtype");
  write_datatype_document(out, f.dtype());
  key(out, "nullable");
  out += f.nullable() ? "true" : "false";
  if (f.tag() == Tag::Dictionary) {
    if (f.dictionary_id() != 0) {
      key(out, "dictionary_id");
      out += '"';
      number(out, f.dictionary_id());
      out += '"';
    }
    if (f.dictionary_ordered()) {
      key(out, "dictionary_is_ordered");
      out += "true";
    }
  }
  key(out, "metadata");
  out += '{';
  bool first = true;
  for (const auto& [k, v] : f.metadata()) {
    if (!first) out += ',';
    first = false;
    json::write_json_string(out, k.view());
    out += ':';
    json::write_json_string(out, v.view());
  }
  out += "}}";
}

std::string datatype_to_json(const DataType& dtype) {
  std::string out;
  write_datatype_document(out, dtype);
  return out;
}

std::string field_to_json(const Field& field) {
  std::string out;
  write_field_document(out, field);
  return out;
}

}  // namespace kestrum::wire
