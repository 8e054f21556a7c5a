// The compact text of data types: the one-line form the type grammar reads
// back. Child fields are written in their display form
// (field("a",int8,nullable=true,metadata={})), which the grammar reads as
// the explicit field form, so a nested type keeps every child's name,
// nullability and metadata through a round trip.
#include <fmt/format.h>

#include "kestrum/datatype/field_text.h"
#include "kestrum/datatype/params.h"
#include "kestrum/datatype/text.h"
#include "kestrum/datatype/timezone_id.h"
#include "kestrum/field/field.h"

namespace kestrum::datatype {

// Appends to out instead of returning a string, so nested types write into one buffer: child
// fields go through write_field_text, and a dictionary's two types come straight back here. The
// kind's parameter shape picks the branch, and a branch may read just the accessors its shape
// permits, because unit(), width_word(), precision() and scale() assert on other kinds.
void write_datatype_text(std::string& out, const DataType& t) {
  auto num = [&out](auto v) { fmt::format_to(std::back_inserter(out), "{}", v); };
  out += t.name();
  switch (kind_shape(t.tag())) {
    case ParamShape::None:
      return;
    case ParamShape::UnitZone:
      out += '(';
      out += time_unit_short_name(t.unit());
      // A naive datetime leaves the zone out altogether, so the missing second argument is what
      // tells (us) from (us,"UTC").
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
      write_field_text(out, *t.item_field());
      out += ')';
      return;
    case ParamShape::ItemCount:
      out += '(';
      write_field_text(out, *t.item_field());
      out += ',';
      // The length was stored as an unsigned word from a non-negative int32, so the cast gives the
      // original number back.
      num(static_cast<int32_t>(t.width_word()));
      out += ')';
      return;
    case ParamShape::Children: {
      // An empty child list still writes its pair of parentheses.
      out += '(';
      bool first = true;
      for (const Field& f : t.struct_fields()) {
        if (!first) out += ',';
        first = false;
        write_field_text(out, f);
      }
      out += ')';
      return;
    }
    case ParamShape::Members:
      out += '(';
      out += union_mode_name(t.union_mode());
      // The mode stands first, so a comma can precede each member without a first-item flag:
      // (sparse,0=...,5=...).
      for (const UnionMember& m : t.union_members()) {
        out += ',';
        num(static_cast<int>(m.type_id));
        out += '=';
        write_field_text(out, m.field);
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
      write_field_text(out, t.map_type()->entries);
      out += t.tag() == DataTypeKindTag::SortedMap ? ",keys_sorted=true)" : ",keys_sorted=false)";
      return;
    case ParamShape::RunEnd:
      out += '(';
      write_field_text(out, t.run_end_type()->run_ends);
      out += ',';
      write_field_text(out, t.run_end_type()->values);
      out += ')';
      return;
    case ParamShape::Geo: {
      const GeospatialParameters* g = t.geospatial();
      bool default_crs = g->crs.view() == kDefaultCrs;
      bool named_algorithm = g->algorithm && *g->algorithm != EdgeAlgorithm::Spherical;
      // Spherical counts as unnamed, so a geography with the default reference system and
      // spherical edges writes its bare name. So does a default geometry, which carries no
      // algorithm.
      if (default_crs && !named_algorithm) return;
      out += '(';
      // When an algorithm follows, the reference system is written even if it is the default,
      // which keeps the algorithm in second place.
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
