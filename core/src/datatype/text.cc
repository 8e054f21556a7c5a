#include "kestrum/datatype/text.h"

#include <fmt/format.h>

#include "kestrum/datatype/params.h"
#include "kestrum/datatype/timezone_id.h"
#include "kestrum/field/field.h"
#include "kestrum/string/unicode.h"

namespace kestrum::datatype {

void write_quoted_name(std::string& out, std::string_view text) {
  out += '"';
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t start = pos;
    char32_t c = unicode::next_char(text, pos);
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
          fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<uint32_t>(c));
        } else {
          out.append(text.substr(start, pos - start));
        }
    }
  }
  out += '"';
}

namespace {

// The field text inside nested kinds: the name, ": " and the type, and
// " not null" for a field that holds no nulls.
void write_field(std::string& out, const Field& f) {
  write_quoted_name(out, f.name().view());
  out += ": ";
  write_datatype_text(out, f.dtype());
  if (!f.nullable()) out += " not null";
}

}  // namespace

void write_datatype_text(std::string& out, const DataType& t) {
  auto num = [&out](auto v) { fmt::format_to(std::back_inserter(out), "{}", v); };
  out += t.name();
  switch (kind_shape(t.tag())) {
    case ParamShape::None:
      return;
    case ParamShape::UnitZone:
      out += '(';
      out += time_unit_short_name(t.unit());
      if (t.timezone() != kNaiveZoneId) {
        out += ',';
        write_quoted_name(out, timezone_id_name(t.timezone()));
      }
      out += ')';
      return;
    case ParamShape::Unit:
    case ParamShape::Layout:
      out += '(';
      out += time_unit_short_name(t.unit());
      out += ')';
      return;
    case ParamShape::Width:
    case ParamShape::Bound:
      out += '(';
      num(t.width_word());
      out += ')';
      return;
    case ParamShape::Decimal:
      out += '(';
      num(static_cast<int>(t.precision()));
      out += ',';
      num(static_cast<int>(t.scale()));
      out += ')';
      return;
    case ParamShape::Item:
      out += '(';
      write_field(out, *t.item_field());
      out += ')';
      return;
    case ParamShape::ItemCount:
      out += '(';
      write_field(out, *t.item_field());
      out += ',';
      num(static_cast<int32_t>(t.width_word()));
      out += ')';
      return;
    case ParamShape::Children: {
      out += '(';
      bool first = true;
      for (const Field& f : t.struct_fields()) {
        if (!first) out += ',';
        first = false;
        write_field(out, f);
      }
      out += ')';
      return;
    }
    case ParamShape::Members:
      out += '(';
      out += union_mode_name(t.union_mode());
      for (const UnionMember& m : t.union_members()) {
        out += ',';
        num(static_cast<int>(m.type_id));
        out += '=';
        write_field(out, m.field);
      }
      out += ')';
      return;
    case ParamShape::Dictionary:
      out += '(';
      write_datatype_text(out, t.dictionary_type()->key);
      out += ',';
      write_datatype_text(out, t.dictionary_type()->value);
      out += ')';
      return;
    case ParamShape::Map:
      // Both map kinds spell "map", told apart by the keys_sorted flag.
      out.resize(out.size() - t.name().size());
      out += "map(";
      write_field(out, t.map_type()->entries);
      out += t.tag() == DataTypeKindTag::SortedMap ? ",keys_sorted=true)" : ",keys_sorted=false)";
      return;
    case ParamShape::RunEnd:
      out += '(';
      write_field(out, t.run_end_type()->run_ends);
      out += ',';
      write_field(out, t.run_end_type()->values);
      out += ')';
      return;
    case ParamShape::Geo: {
      const GeospatialParameters* g = t.geospatial();
      bool default_crs = g->crs.view() == kDefaultCrs;
      bool named_algorithm = g->algorithm && *g->algorithm != EdgeAlgorithm::Spherical;
      if (default_crs && !named_algorithm) return;
      out += '(';
      write_quoted_name(out, g->crs.view());
      if (named_algorithm) {
        out += ',';
        write_quoted_name(out, edge_algorithm_name(*g->algorithm));
      }
      out += ')';
      return;
    }
  }
}

std::string DataType::to_string() const {
  std::string out;
  write_datatype_text(out, *this);
  return out;
}

}  // namespace kestrum::datatype
