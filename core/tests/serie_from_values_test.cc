/*
 * Builds columns from loose scalars with serie_from_values and checks that each input gives either
 * its rows or one exact error message. A table pairs a field and its values with the wanted text,
 * and success and failure end in the same string comparison, so an unexpected refusal shows its
 * message in place of the rows. The cases cover empty text read as null, nulls in non-nullable
 * fields, and how the path inside the error is spelled.
 */
#include "kestrum/serie/mutation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "serie_fixtures.h"

namespace {

using namespace kestrum;
using serie::fixtures::field_of;
using serie::fixtures::rows_text;

Scalar text(const char* t) { return Scalar::string(Text::copy_unchecked(t)); }

TEST(ColumnsFromValues, RowsOrTheFirstRefusal) {
  struct Case {
    const char* name;
    Field field;
    std::vector<Scalar> values;
    std::string want;  // the rows, or the error message
  };
  // These two names sit on either side of a length limit in the error path. The 32-byte name
  // follows the dot whole, while the 33-byte one is cut to 32 bytes, gains an ellipsis and moves
  // into brackets and quotes.
  std::string long32(32, 'a');
  std::string long33(33, 'a');
  std::vector<Case> cases = {
      {"empty", field_of("n", "int32"), {}, ""},
      {"nullable takes null", field_of("n", "int32"), {Scalar::i64(1), Scalar::null()}, "1, null"},
      {"empty text is null for numbers", field_of("n", "int32"), {text("")}, "null"},
      {"empty text stays text", field_of("s", "utf8"), {text("")}, "\"\""},
      {"null refused",
       field_of("price", "int32", false),
       {Scalar::null()},
       "invalid record value at $.price: non-nullable field received null"},
      {"empty text refused as null",
       field_of("n", "int32", false),
       {text("")},
       "invalid record value at $.n: non-nullable field received null"},
      {"blank in the name",
       field_of("my field", "int32", false),
       {Scalar::null()},
       "invalid record value at $[\"my field\"]: non-nullable field received null"},
      {"leading digit", field_of("9lives", "int32", false), {Scalar::null()},
       "invalid record value at $[\"9lives\"]: non-nullable field received null"},
      {"32-byte name", field_of(long32, "int32", false), {Scalar::null()},
       "invalid record value at $." + long32 + ": non-nullable field received null"},
      {"33-byte name", field_of(long33, "int32", false), {Scalar::null()},
       "invalid record value at $[\"" + long32 + "\xe2\x80\xa6\"]: non-nullable field received null"},
      {"nested path kept",
       field_of("point", "struct<x: int8!, y: int8>"),
       {Scalar::serie_of(scalar::ScalarKind::Serie, Arc<scalar::Run>::make(scalar::Run{Scalar::null(), Scalar::i64(2)}))},
       "invalid record value at $.point.x: non-nullable field received null"},
      {"first of two bad values",
       field_of("n", "int8", false),
       {Scalar::i64(1), Scalar::null(), Scalar::i64(3), Scalar::i64(1000)},
       "invalid record value at $.n: non-nullable field received null"},
  };
  for (Case& c : cases) {
    // The values are moved out of the case here, so after this call only its name and wanted text
    // are read.
    Result<Serie> got = serie::serie_from_values(c.field, std::move(c.values));
    std::string seen = got ? rows_text(*got) : got.error().message();
    EXPECT_EQ(seen, c.want) << c.name;
  }
}

}  // namespace
