/*
 * Tests edits and slices of struct columns, the checks made on a struct root, and the text of
 * value paths. Columns are built from JSON with an absent row in the middle and compared as
 * rendered text, which shows both the cells and the row validity after an edit. Copies taken
 * before an edit, and columns whose edit was refused, are compared too, so a leaked or half-done
 * write would show. A value path is a chain of parent pointers, so the tests keep the parents in
 * named variables while their children are written.
 */
#include "kestrum/serie/structure.h"
#include "kestrum/serie/value_path.h"

#include "serie_fixtures.h"

#include <gtest/gtest.h>

#include <arrow/array.h>
#include <arrow/json/from_string.h>

#include <string>

#include "kestrum/datatype/arrow_projection.h"
#include "kestrum/datatype/grammar.h"
#include "kestrum/scalar/render.h"
#include "kestrum/serie/mutation.h"
#include "kestrum/value/canonical/struct_root.h"

namespace {

using namespace kestrum;
using namespace kestrum::serie;
using namespace kestrum::serie::fixtures;

// The parse result is read without a check, so this takes only texts that parse.
std::vector<datatype::PathSegment> path(std::string_view text) { return datatype::parse_field_path(text)->segments; }

// Row 1 is absent as a whole record, not a record of null cells. Rows render by child order
// without names, so row 0 reads as [[1, "x"], 5].
constexpr std::string_view kRows = R"([{"a": {"b": 1, "c": "x"}, "n": 5}, null, {"a": {"b": 3, "c": "z"}, "n": 7}])";
constexpr std::string_view kType = "struct<a: struct<b: int32, c: utf8>, n: int64>";

TEST(StructColumn, WithoutChild) {
  Serie s = column("rec", kType, kRows);
  Result<Serie> out = without_child(s, "a");
  ASSERT_TRUE(out) << out.error().message();
  // Row validity belongs to the record, so row 1 stays absent when a child goes; row 0 shrinks
  // from [[1, "x"], 5] to [5].
  EXPECT_EQ(rows_text(*out), "[5], null, [7]");
  EXPECT_EQ(rows_text(s), "[[1, \"x\"], 5], null, [[3, \"z\"], 7]");
  EXPECT_EQ(serie_null_count(*out), 1u);
  // This removes the last child. The column must then keep its length of 3 by itself, as no child
  // is left to take it from.
  Result<Serie> none = without_child(*out, "n");
  ASSERT_TRUE(none);
  EXPECT_EQ(serie_len(*none), 3u);
  // The quote in the name is escaped in the message, so the quoted name still has clear ends.
  EXPECT_NE(error_of(without_child(s, "q\"")).find("rec has no child named \"q\\\"\""), std::string::npos)
      << error_of(without_child(s, "q\""));
}

TEST(StructColumn, SetChild) {
  Serie s = column("rec", kType, kRows);
  // Taken before the writes below; it must still read as the original rows after them.
  Serie copy = s;
  // The name n exists, so its child is replaced in place and its type goes from int64 to utf8. The
  // "q" given for row 1 does not show, because that record stays absent.
  ASSERT_EQ(error_of(set_child(s, column("n", "utf8", R"(["p", "q", "r"])"))), "ok");
  EXPECT_EQ(rows_text(s), "[[1, \"x\"], \"p\"], null, [[3, \"z\"], \"r\"]");
  // No child is called m yet, so this one is added behind a and n, at index 2.
  ASSERT_EQ(error_of(set_child(s, column("m", "boolean", "[true, false, true]"))), "ok");
  EXPECT_EQ(s.typed()->field.dtype().struct_fields()[2].name(), "m");
  EXPECT_EQ(rows_text(copy), "[[1, \"x\"], 5], null, [[3, \"z\"], 7]");
  EXPECT_NE(error_of(set_child(s, column("m", "boolean", "[true, false, true, true]")))
                .find("a child of 4 rows does not fit the 3 rows rec holds"),
            std::string::npos);
  EXPECT_NE(error_of(set_child(s, Serie())).find("a schema-free run declares no field"), std::string::npos);
}

TEST(StructColumn, SetCell) {
  struct Case {
    const char* path;
    uint64_t row;
    const char* expected;
  };
  // One path succeeds, and the others stop at different points: a position where a name is needed,
  // a step into a plain column, an unknown child, an absent row and a row past the end.
  const Case cases[] = {
      {"a.b", 2, "ok"},
      // The walk goes on inside a, which refuses the position.
      {"a[0]", 0, "a cell of a is a child's name, got [0]"},
      {"n.x", 0, "\"n\" of rec is not a record column, so it holds no cell n"},
      {"zz", 0, "rec has no child named \"zz\""},
      {"a.b", 1, "row 1 of rec is absent; set the whole row"},
      {"a.b", 3, "row 3 is past the 3 rows rec holds"},
  };
  for (const Case& c : cases) {
    // Built anew for each case, so the one successful write cannot reach the cases after it.
    Serie s = column("rec", kType, kRows);
    std::string got = error_of(set_cell(s, path(c.path), c.row, Scalar::i32(42)));
    EXPECT_NE(got.find(c.expected), std::string::npos) << c.path << ": " << got;
    if (std::string(c.expected) == "ok") {
      EXPECT_EQ(rows_text(s), "[[1, \"x\"], 5], null, [[42, \"z\"], 7]");
    } else {
      // A refused write must leave the rows exactly as they were.
      EXPECT_EQ(rows_text(s), "[[1, \"x\"], 5], null, [[3, \"z\"], 7]");
    }
  }
  Serie s = column("rec", kType, kRows);
  EXPECT_NE(error_of(set_cell(s, {}, 0, Scalar::i32(1))).find("a cell of rec is a child's name, got an empty path"),
            std::string::npos);
}

TEST(StructColumn, SlicesShareChildrenAndValidity) {
  Serie s = column("rec", kType, kRows);
  Result<Serie> w = serie_slice(s, 1, 2);
  ASSERT_TRUE(w);
  EXPECT_EQ(rows_text(*w), "null, [[3, \"z\"], 7]");
  EXPECT_EQ(serie_null_count(*w), 1u);
  // The children come back cut to the window. Child n of the source ends in 7 at row 2, which is
  // row 1 of a window starting at row 1.
  std::vector<Serie> children = struct_children(*w);
  ASSERT_EQ(children.size(), 2u);
  ASSERT_EQ(serie_len(children[1]), 2u);
  EXPECT_EQ(short_text(*serie_get(children[1], 1)), "7");
}

TEST(StructRoot, Checks) {
  struct Case {
    const char* type;
    bool nullable;
    const char* fields;
    const char* non_null;
  };
  // A nullable int32 field breaks both rules. The first check looks at the type alone, while the
  // second reports nullability before it looks at the type.
  const Case cases[] = {
      {"struct<a: int32>", true, "ok", "expected a non-null struct root, got nullable field \"row\""},
      {"int32", true, "expected a struct root, got field \"row\" of int32",
       "expected a non-null struct root, got nullable field \"row\""},
      {"int32", false, "expected a struct root, got field \"row\" of int32",
       "expected a struct root, got field \"row\" of int32"},
      {"struct<>", false, "ok", "ok"},
  };
  for (const Case& c : cases) {
    Field f = field_of("row", c.type, c.nullable);
    EXPECT_NE(error_of(value::struct_root_fields(f)).find(c.fields), std::string::npos) << c.type;
    EXPECT_NE(error_of(value::expect_non_null_struct_root(f)).find(c.non_null), std::string::npos) << c.type;
  }
  Field root = field_of("row", "struct<a: int32, b: utf8>", false);
  // Values are matched to the root's fields by position: the int64 3 goes to a, which is int32,
  // and the text goes to b.
  Result<Scalar> row = value::struct_root_values(
      root, Scalar::serie_of(scalar::ScalarKind::Serie,
                             Arc<scalar::Run>::make(scalar::Run{Scalar::i64(3), Scalar::string(Text::from_static("x"))})));
  ASSERT_TRUE(row) << row.error().message();
  EXPECT_EQ(short_text(*row), "[3, \"x\"]");
  // The rendered 3 looks the same in either width, so the kind is needed to show that the value
  // was converted.
  EXPECT_EQ(row->serie_items()[0].kind(), scalar::ScalarKind::Int32);
}

}  // namespace

namespace {

using kestrum::serie::ValuePath;
using kestrum::serie::ValuePathKind;

// "$" and the segments from the root down, as a path's owner writes them.
std::string value_path_string(const ValuePath& path) {
  // Recurses to the root first, so the segments are appended from the outside in; the root adds
  // nothing after its "$".
  std::string out = path.parent != nullptr ? value_path_string(*path.parent) : std::string("$");
  kestrum::serie::write_value_path_segment(out, path);
  return out;
}

TEST(ValuePath, Texts) {
  ValuePath root = ValuePath::root();
  EXPECT_EQ(value_path_string(root), "$");
  ValuePath price = root.child_name("price");
  ValuePath third = price.child_index(3);
  EXPECT_EQ(value_path_string(third.child(ValuePathKind::AllItems)), "$.price[3][]");
  EXPECT_EQ(value_path_string(root.child_name("order id")), "$[\"order id\"]");
  EXPECT_EQ(value_path_string(root.child_name("_x9")), "$._x9");
  // A name may begin with an underscore or a letter but not a digit; other names go into quoted
  // brackets.
  EXPECT_EQ(value_path_string(root.child_name("9x")), "$[\"9x\"]");
  EXPECT_EQ(value_path_string(root.child_name("a\"b\\c\td\x01")), "$[\"a\\\"b\\\\c\\td\\u{1}\"]");
  // These letters would be fine after a dot. A name over 32 bytes is cut and marked with an
  // ellipsis, and that form is quoted.
  std::string forty(40, 'a');
  std::string cut_at_32 = "$[\"";
  cut_at_32.append(32, 'a');
  cut_at_32 += "\u2026\"]";
  EXPECT_EQ(value_path_string(root.child_name(forty)), cut_at_32);
  // A cut never splits a character: 31 letters and then a two-byte one.
  std::string wide(31, 'a');
  // The limit counts bytes: this name has 31 + 2 + 2 = 35, and a cut after 32 would fall inside
  // the two-byte letter, so the text ends at 31.
  wide += "\u00e9zz";
  std::string cut_at_31 = "$[\"";
  cut_at_31.append(31, 'a');
  cut_at_31 += "\u2026\"]";
  EXPECT_EQ(value_path_string(root.child_name(wide)), cut_at_31);
  // Exactly 32 bytes is still within the limit, so the name stays whole and unquoted.
  std::string plain32(32, 'x');
  EXPECT_EQ(value_path_string(root.child_name(plain32)), "$." + plain32);
  // An empty name is quoted too, since a bare dot would show no segment at all.
  EXPECT_EQ(value_path_string(root.child_name("")), "$[\"\"]");
  EXPECT_EQ(value_path_string(root.child_name("a\nb")), "$[\"a\\nb\"]");
  EXPECT_EQ(value_path_string(root.child_name("_")), "$._");
  EXPECT_EQ(value_path_string(root.child_index(0)), "$[0]");
  ValuePath entries = root.child(ValuePathKind::MapEntries);
  EXPECT_EQ(value_path_string(entries.child_name("key")), "$.entries.key");
  // The member is named by its type id, written with its sign.
  EXPECT_EQ(value_path_string(root.union_member(-1)), "$<union:-1>");
  EXPECT_EQ(value_path_string(root.child(ValuePathKind::DictionaryValues)), "$.dictionary_value");
  EXPECT_EQ(value_path_string(root.child(ValuePathKind::RunEnds)), "$.run_ends");
  EXPECT_EQ(value_path_string(root.child(ValuePathKind::RunValues)), "$.run_end_values");
}

}  // namespace
