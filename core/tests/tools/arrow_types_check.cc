// Crosses data types with pyarrow through Arrow IPC stream files:
//   arrow_types_check write <path>  writes a stream whose schema holds one
//                                   field of every kind, as projected to Arrow;
//   arrow_types_check read <path>   reads a stream's schema and prints, per
//                                   field, its name, a tab and the data type
//                                   text it imports as (or "error: " and the
//                                   message).
#include <iostream>
#include <string>
#include <vector>

#include <arrow/api.h>
#include <arrow/io/file.h>
#include <arrow/ipc/reader.h>
#include <arrow/ipc/writer.h>

#include "kestrum/datatype/arrow_projection.h"
#include "kestrum/datatype/datatype.h"
#include "kestrum/datatype/params.h"
#include "kestrum/datatype/timezone_id.h"
#include "kestrum/field/field.h"

namespace {

using namespace kestrum;
using namespace kestrum::datatype;
using Tag = DataTypeKindTag;

// Unwraps a result that is expected to hold a type, so the constructors below can be called
// inline. An error is printed and ends the process with status 1 at once, before write() opens its
// output file.
DataType must(Result<DataType> r) {
  if (!r) {
    std::cerr << r.error().message() << "\n";
    std::exit(1);
  }
  return *r;
}

Field fld(std::string name, DataType t, bool nullable = true) {
  return Field(Text::copy_unchecked(name), std::move(t), nullable);
}

// One field of every kind, named after the kind; parameterised kinds carry
// parameters that show in the Arrow form.
std::vector<Field> one_field_per_kind() {
  std::vector<Field> out;
  // Kinds are numbered 0 to kKindCount - 1 without gaps, so counting and casting visits each tag
  // once, and the fields come out in tag order.
  for (int i = 0; i < kKindCount; ++i) {
    const auto tag = static_cast<Tag>(i);
    std::string name(kind_name(tag));
    DataType t;
    // There is no default case: t starts default-constructed, and a shape added without a case
    // here would put that default into the schema instead of a chosen type.
    switch (kind_shape(tag)) {
      case ParamShape::None:
        t = DataType::of(tag);
        break;
      case ParamShape::UnitZone:
        t = must(datetime64_datatype(TimeUnit::Millisecond, kUtcZoneId));
        break;
      case ParamShape::Unit:
        // Four kinds share this shape and each gets its own unit. The last branch takes whatever
        // is not one of the three tags tested, which is meant for the 64-bit duration.
        if (tag == Tag::Time32) t = must(time32_datatype(TimeUnit::Millisecond));
        else if (tag == Tag::Time64) t = must(time64_datatype(TimeUnit::Nanosecond));
        else if (tag == Tag::Duration32) t = must(duration32_datatype(TimeUnit::Second));
        else t = must(duration64_datatype(TimeUnit::Microsecond));
        break;
      case ParamShape::Layout:
        t = must(interval_datatype(TimeUnit::MonthDayNano));
        break;
      case ParamShape::Width:
      case ParamShape::Bound:
        // This depends on the numeric order of the tags. Below 27, i - 21 gives the binary layout,
        // so 21 maps to layout 0 and 26 to layout 5; from 27 on, i - 27 gives the string leaf, so
        // 27 maps to leaf 0. Renumbering the tags means changing both offsets. The 7 is the width
        // or bound that has to show in the Arrow form.
        t = i < 27 ? must(binary_datatype(static_cast<Layout>(i - 21), 7))
                   : must(string_datatype_by_leaf(static_cast<uint8_t>(i - 27), 7));
        break;
      case ParamShape::Decimal:
        // Each width has its own precision and scale, so a mix-up between kinds is visible. The
        // 64-bit one uses scale -3 to cover negative scales.
        t = tag == Tag::Decimal32   ? must(decimal32_datatype(9, 2))
            : tag == Tag::Decimal64 ? must(decimal64_datatype(18, -3))
            : tag == Tag::Decimal128 ? must(decimal128_datatype(38, 10))
                                     : must(decimal256_datatype(76, 20));
        break;
      case ParamShape::Item:
        // The tag itself is passed on, so all kinds of this shape share one case and differ only
        // by tag.
        t = serie_datatype(tag, fld("item", DataType::of(Tag::Ccy)));
        break;
      case ParamShape::ItemCount:
        t = must(fixed_size_serie_datatype(fld("item", DataType::of(Tag::Int16), false), 3));
        break;
      case ParamShape::Children:
        t = struct_datatype({fld("a", DataType::of(Tag::Int8)), fld("b", DataType::of(Tag::AsciiString), false)});
        break;
      case ParamShape::Members:
        // The member ids 0 and 5 differ from the positions 0 and 1, which shows whether ids are
        // carried over or merely renumbered.
        t = must(union_datatype({{0, fld("a", DataType::of(Tag::Int8))}, {5, fld("b", DataType::of(Tag::Uuid))}},
                                UnionMode::Sparse));
        break;
      case ParamShape::Dictionary:
        t = must(dictionary_datatype(DataType::of(Tag::Int32), DataType::of(Tag::Ccy)));
        break;
      case ParamShape::Map:
        t = must(map_entries_field(DataType::of(Tag::Utf8String), DataType::of(Tag::Int64), tag == Tag::SortedMap));
        break;
      case ParamShape::RunEnd:
        // Arrow does not allow nulls among run ends, hence the non-nullable first field; the
        // values may be null.
        t = must(run_end_datatype(fld("run_ends", DataType::of(Tag::Int32), false),
                                  fld("values", DataType::of(Tag::Float64))));
        break;
      case ParamShape::Geo:
        t = tag == Tag::Geometry ? must(new_geometry_type(Text::from_static("EPSG:4326")))
                                 : must(new_geography_type(std::nullopt, EdgeAlgorithm::Karney));
        break;
    }
    out.push_back(fld(std::move(name), std::move(t)));
  }
  return out;
}

arrow::Status write(const std::string& path) {
  arrow::FieldVector fields;
  for (const Field& f : one_field_per_kind()) {
    auto af = field_to_arrow(f);
    // The first field that cannot be projected stops the run before the output file is opened.
    if (!af) return arrow::Status::Invalid(af.error().message());
    fields.push_back(*af);
  }
  auto schema = arrow::schema(std::move(fields));
  ARROW_ASSIGN_OR_RAISE(auto out, arrow::io::FileOutputStream::Open(path));
  ARROW_ASSIGN_OR_RAISE(auto writer, arrow::ipc::MakeStreamWriter(out, schema));
  // No batch is written: closing the writer leaves a complete stream of schema and end marker. It
  // comes before out->Close() because the writer still needs the open file.
  ARROW_RETURN_NOT_OK(writer->Close());
  return out->Close();
}

arrow::Status read(const std::string& path) {
  ARROW_ASSIGN_OR_RAISE(auto in, arrow::io::ReadableFile::Open(path));
  ARROW_ASSIGN_OR_RAISE(auto reader, arrow::ipc::RecordBatchStreamReader::Open(in));
  for (const auto& af : reader->schema()->fields()) {
    // A field that fails to import is reported on its own line and the loop goes on, so the exit
    // status stays 0 as long as the stream itself can be read.
    auto f = field_from_arrow(*af, 0);
    std::cout << af->name() << '\t';
    if (f) {
      std::cout << f->dtype().to_string();
      // Metadata left on the imported field follows the type on the same line, as one tab and
      // key=value per entry.
      for (const auto& [k, v] : f->metadata()) std::cout << '\t' << k.view() << '=' << v.view();
    } else {
      std::cout << "error: " << f.error().message();
    }
    std::cout << '\n';
  }
  return arrow::Status::OK();
}

}  // namespace

int main(int argc, char** argv) {
  // The count is tested first, so argv[1] is read only when it exists.
  if (argc != 3 || (std::string(argv[1]) != "write" && std::string(argv[1]) != "read")) {
    std::cerr << "usage: kestrum_arrow_types_check write|read <path>\n";
    return 2;
  }
  arrow::Status st = std::string(argv[1]) == "write" ? write(argv[2]) : read(argv[2]);
  if (!st.ok()) {
    std::cerr << st.ToString() << "\n";
    return 1;
  }
  return 0;
}
