/*
 * Fixes the exact indented text shown for data types and fields. Each case parses a text
 * expression, renders the result and compares it with a literal, so a failure can come from the
 * parser as well as from the renderer. Type cases go through one table and a shared parsing
 * helper, while the field test parses its own expressions and also renders into a caller's string.
 */
#include <gtest/gtest.h>

#include <string>

#include "kestrum/datatype/field_text.h"
#include "kestrum/datatype/grammar.h"
#include "kestrum/datatype/params.h"
#include "kestrum/datatype/tree_text.h"
#include "kestrum/field/field.h"

namespace {

using namespace kestrum;
using namespace kestrum::datatype;
using Tag = DataTypeKindTag;

DataType parsed(std::string_view text) {
  auto r = parse_datatype(text);
  // Records the failure without ending the test. The default type returned below lets the
  // remaining cases run.
  if (!r) ADD_FAILURE() << text << ": " << r.error().message();
  return r ? *r : DataType();
}

TEST(TreeText, AlternateDisplayOfDataTypes) {
  struct Case {
    const char* type;
    const char* tree;
  };
  // The expected texts also fix how input spellings are normalised: list is shown as serie, a
  // union without a mode is sparse, and "int8!" reads as required. Union ids count on from the
  // last one given, so "3: a" followed by b shows #3 and #4. The root type and a dictionary's
  // value carry no nullability, as neither is printed as a field.
  const Case cases[] = {
      {"int8", "int8"},
      {"decimal128(10, 2)", "decimal128(10,2)"},
      {"struct(a: int8, b: list<utf8 not null>)",
       "struct[2]\n"
       "  a: int8, nullable\n"
       "  b: serie, nullable\n"
       "    item: utf8, required"},
      {"struct()", "struct[0]"},
      {"union(a: int8, b: utf8)",
       "union[sparse,2]\n"
       "  #0 a: int8, nullable\n"
       "  #1 b: utf8, nullable"},
      {"union(dense, 3: a: struct(x: int8!), b: utf8)",
       "union[dense,2]\n"
       "  #3 a: struct[1], nullable\n"
       "    x: int8, required\n"
       "  #4 b: utf8, nullable"},
      {"dictionary(int32, list<utf8>)",
       "dictionary[int32]\n"
       "  value: serie\n"
       "    item: utf8, nullable"},
      {"map(utf8, int64)",
       "map\n"
       "  entries: struct[2], required\n"
       "    key: utf8, required\n"
       "    value: int64, nullable"},
      {"map(utf8, int64, true)",
       "map[keys_sorted]\n"
       "  entries: struct[2], required\n"
       "    key: utf8, required\n"
       "    value: int64, nullable"},
      {"run_end(int32, utf8)",
       "run_end_encoded\n"
       "  run_ends: int32, required\n"
       "  values: utf8, nullable"},
      {"fixed_size_list(x: int8, 3)",
       "fixed_size_serie[3]\n"
       "  x: int8, nullable"},
      {"large_list_view<serie_view<int8>>",
       "large_serie_view\n"
       "  item: serie_view, nullable\n"
       "    item: int8, nullable"},
  };
  for (const Case& c : cases) {
    // Adds the type expression to a failure message, since all cases share the one assertion
    // below.
    SCOPED_TRACE(c.type);
    EXPECT_EQ(datatype_tree_text(parsed(c.type)), c.tree);
  }
}

TEST(TreeText, FieldLinesShowMetadataInKeyOrder) {
  auto f = parse_field_text("field(x, struct(a: int8), false, metadata={b: 2, a: 1})");
  // The call form takes the third argument as "nullable" only by key.
  ASSERT_FALSE(f);
  auto g = parse_field_text("field(x, struct(a: int8), nullable=false, metadata={b: 2, a: 1})");
  ASSERT_TRUE(g) << g.error().message();
  // The metadata is given as b, a and shown as a, b, one level in and ahead of the child fields.
  EXPECT_EQ(field_display(*g, true),
            "x: struct[1], required\n"
            "  @a = 1\n"
            "  @b = 2\n"
            "  a: int8, nullable");
  std::string indented;
  // The indent of 4 shifts the whole subtree, not just the first line: children and metadata land
  // at 4 + 2 = 6 spaces. No newline follows the last line.
  write_field_line(indented, *g, 4);
  EXPECT_EQ(indented,
            "    x: struct[1], required\n"
            "      @a = 1\n"
            "      @b = 2\n"
            "      a: int8, nullable");
  // Union members show neither metadata nor dictionary options.
  auto u = parse_datatype("union(field(m, int8, metadata: {k: v}))");
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_EQ(datatype_tree_text(*u), "union[sparse,1]\n  #0 m: int8, nullable");
}

}  // namespace
