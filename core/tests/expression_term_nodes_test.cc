#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kestrum/expression/parse.h"
#include "kestrum/expression/selector.h"
#include "kestrum/expression/term.h"
#include "kestrum/expression/term_order.h"
#include "kestrum/expression/text.h"

namespace kestrum::expression {
namespace {

Term parsed(std::string_view text) {
  auto r = parse_expression(text);
  EXPECT_TRUE(r.has_value()) << text;
  return r ? *r : null_term();
}

Term extended(Term t, std::vector<FieldSegment> segments) {
  auto r = term_with_segments(std::move(t), std::move(segments));
  EXPECT_TRUE(r.has_value());
  return r ? *r : null_term();
}

// A path of one step is held in place and a longer one in a list: however a
// path was built, the same steps answer the same equality, hash, order, text
// and walks.
TEST(ExpressionTermNodes, PathsAgreeWhateverWayTheyWereBuilt) {
  struct Case {
    const char* text;
    Term built;
  };
  const Term root = path_term({});
  const std::vector<Case> cases = {
      {"a", column_term(Text::from_static("a"))},
      {"a", path_term({FieldSegment::field(Text::from_static("a"))})},
      {"a", child_of(root, Text::from_static("a"))},
      {"a", extended(root, {FieldSegment::field(Text::from_static("a"))})},
      {"a.b", child_of(column_term(Text::from_static("a")), Text::from_static("b"))},
      {"a.b", extended(column_term(Text::from_static("a")), {FieldSegment::field(Text::from_static("b"))})},
      {"a[0]", extended(column_term(Text::from_static("a")), {FieldSegment::at(0)})},
      {"a[1:]", extended(column_term(Text::from_static("a")), {FieldSegment::range(1, std::nullopt)})},
      {"a['k']", extended(column_term(Text::from_static("a")), {FieldSegment::key_of(Scalar::string(Text::from_static("k")), DataType::of(datatype::DataTypeKindTag::Utf8String))})},
      {"a[x > 1]", extended(column_term(Text::from_static("a")), {FieldSegment::where(parsed("x > 1"))})},
  };
  for (const Case& c : cases) {
    const Term expected = parsed(c.text);
    EXPECT_EQ(c.built, expected) << c.text;
    EXPECT_EQ(c.built->hash(), expected->hash()) << c.text;
    EXPECT_EQ(compare_terms(c.built, expected), 0) << c.text;
    EXPECT_EQ(term_text(c.built), c.text);
    EXPECT_EQ(term_depth(c.built), term_depth(expected)) << c.text;
    EXPECT_EQ(term_node_count(c.built), term_node_count(expected)) << c.text;
    EXPECT_EQ(referenced_column_names(c.built), referenced_column_names(expected)) << c.text;
  }
  // A where step holds a term: the path is as deep as that term and counts it.
  const Term where = parsed("a[x > 1]");
  EXPECT_EQ(term_depth(where), 3u);
  EXPECT_EQ(term_node_count(where), 4u);
  EXPECT_EQ(term_parameters(parsed("a[x > :p]")), std::vector<Text>{Text::from_static("p")});
  // Paths that differ in one step differ.
  EXPECT_NE(parsed("a"), parsed("b"));
  EXPECT_NE(parsed("a"), parsed("a.b"));
  EXPECT_NE(parsed("a[0]"), parsed("a[1]"));
  EXPECT_NE(parsed("a['k']"), parsed("a[0]"));
}

// Steps share their key, range or predicate; a step copied, assigned over
// or moved from keeps exactly its own kind and parts.
TEST(ExpressionTermNodes, StepsKeepTheirPartsThroughCopiesAndAssignments) {
  const Scalar key = Scalar::string(Text::from_static("k"));
  const DataType utf8 = DataType::of(datatype::DataTypeKindTag::Utf8String);
  FieldSegment keyed = FieldSegment::key_of(key, utf8);
  FieldSegment copy = keyed;
  keyed = FieldSegment::at(3);
  EXPECT_EQ(keyed.kind(), SegmentKind::Index);
  EXPECT_EQ(keyed.index(), 3);
  EXPECT_TRUE(keyed.key().is_null());
  EXPECT_EQ(copy.kind(), SegmentKind::Key);
  EXPECT_EQ(copy, FieldSegment::key_of(key, utf8));

  FieldSegment ranged = FieldSegment::range(std::nullopt, -1);
  copy = ranged;
  EXPECT_EQ(copy.kind(), SegmentKind::Range);
  EXPECT_EQ(copy.end(), std::optional<int64_t>(-1));
  EXPECT_FALSE(copy.start().has_value());

  FieldSegment moved = std::move(ranged);
  EXPECT_EQ(moved, FieldSegment::range(std::nullopt, -1));
  copy = FieldSegment::field(Text::from_static("name"));
  EXPECT_EQ(copy.kind(), SegmentKind::Field);
  EXPECT_EQ(copy.name.view(), "name");
  EXPECT_FALSE(copy.end().has_value());

  // The list of a path outlives the steps it was built from.
  Term path = Term();
  {
    std::vector<FieldSegment> steps = {FieldSegment::field(Text::from_static("a")),
                                       FieldSegment::where(parsed("x = 'a long text beyond any inline form'"))};
    path = path_term(steps);
  }
  EXPECT_EQ(term_text(path), "a[x = 'a long text beyond any inline form']");
}

// A position is held in the step itself while it is small and in a side
// allocation beyond: either way it reads back, compares and prints the same.
TEST(ExpressionTermNodes, PositionsReadBackAtEveryMagnitude) {
  constexpr int64_t reach = int64_t{1} << 60;
  const std::vector<int64_t> positions = {0, 1, -1, reach - 1, -reach, reach, -reach - 1, INT64_MAX, INT64_MIN};
  for (int64_t p : positions) {
    const FieldSegment step = FieldSegment::at(p);
    EXPECT_EQ(step.kind(), SegmentKind::Index) << p;
    EXPECT_EQ(step.index(), p);
    FieldSegment copy = FieldSegment::field(Text::from_static("x"));
    copy = step;
    EXPECT_EQ(copy, FieldSegment::at(p)) << p;
    EXPECT_NE(copy, FieldSegment::at(p == INT64_MAX ? p - 1 : p + 1)) << p;
    const Term path = extended(column_term(Text::from_static("a")), {step});
    EXPECT_EQ(term_text(path), "a[" + std::to_string(p) + "]");
    EXPECT_EQ(path->segments()[1].index(), p);
    EXPECT_EQ(path, extended(column_term(Text::from_static("a")), {FieldSegment::at(p)})) << p;
    EXPECT_EQ(path->hash(), extended(column_term(Text::from_static("a")), {FieldSegment::at(p)})->hash()) << p;
  }
  EXPECT_EQ(FieldSegment::field(Text::from_static("x")).index(), 0);
}

// A projection that declares nothing holds no side allocation; what it
// declares is its own, copies included.
TEST(ExpressionTermNodes, ProjectionDeclarationsBelongToEachCopy) {
  Projection plain = Projection::column(Text::from_static("a"));
  Projection declared = plain;
  declared.set_alias(Text::from_static("b"));
  declared.set_dtype(DataType::of(datatype::DataTypeKindTag::Int64));
  declared.set_nullable(false);
  Projection copy = declared;
  copy.set_alias(std::nullopt);
  EXPECT_EQ(declared.alias(), std::optional<Text>(Text::from_static("b")));
  EXPECT_FALSE(copy.alias().has_value());
  EXPECT_EQ(copy.nullable(), std::optional<bool>(false));
  EXPECT_FALSE(plain.alias().has_value());
  EXPECT_FALSE(plain.dtype().has_value());

  // Clearing every declaration gives the plain projection back.
  copy.set_dtype(std::nullopt);
  copy.set_nullable(std::nullopt);
  EXPECT_EQ(copy, plain);

  std::string text;
  write_projection_text(text, declared);
  EXPECT_EQ(text, "a as b int64 not null");
}

}  // namespace
}  // namespace kestrum::expression
