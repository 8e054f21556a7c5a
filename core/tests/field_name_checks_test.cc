/*
 * Runs names_differ_loosely over a table that pairs fields with names by position, where ASCII
 * letter case does not count but length, order of positions and list size do.
 */
#include "kestrum/field/name_checks.h"

#include <string>
#include <vector>

namespace kestrum::field {
namespace {

Field text_field(std::string_view name) {
  // The data type and nullability are the same for each field, so the name alone can decide a
  // result.
  return new_field(name, DataType::of(datatype::DataTypeKindTag::Int32), true);
}

TEST(FieldNameChecks, NamesDifferLoosely) {
  struct Case {
    std::vector<std::string> fields;
    std::vector<std::string_view> names;
    bool differ;
  };
  const Case cases[] = {
      {{}, {}, false},
      {{"Price", "qty"}, {"price", "QTY"}, false},
      {{"Price"}, {"Price"}, false},
      {{"Price"}, {"Prices"}, true},          // length
      {{"a", "Price"}, {"a", "Pr1ce"}, true},  // second position
      {{"Ä"}, {"ä"}, true},                    // only ASCII letters fold
      {{"a_b"}, {"a-b"}, true},                // separators count
      {{"a"}, {"a", "b"}, true},               // a position one side lacks
  };
  for (const Case& c : cases) {
    // Calling back() on an empty vector is undefined, so the row without fields gets a fixed
    // label.
    SCOPED_TRACE(c.fields.empty() ? std::string("(none)") : c.fields.back());
    std::vector<Field> fields;
    for (const std::string& name : c.fields) fields.push_back(text_field(name));
    EXPECT_EQ(names_differ_loosely(fields, c.names), c.differ);
  }
}

}  // namespace
}  // namespace kestrum::field
