// Fields read from Arrow C schemas: the checks made before Arrow's importer
// reads a schema, and the map children's names, nullability and metadata
// kept across the import.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arrow/c/abi.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "kestrum/datatype/grammar.h"
#include "kestrum/datatype/c_schema_import.h"
#include "kestrum/error/try.h"
#include "kestrum/field/arrow.h"
#include "kestrum/field/field.h"

namespace {

using namespace kestrum;
using ::testing::HasSubstr;

// A C schema built by hand, as a foreign producer might hand it over: a chain
// of nodes, each the only child of the one before.
class HandSchema {
 public:
  // `formats` from the root down; the last node is the leaf.
  explicit HandSchema(std::vector<std::string> formats) : formats_(std::move(formats)) {
    nodes_.resize(formats_.size());
    child_arrays_.resize(formats_.size());
    for (std::size_t i = 0; i < formats_.size(); ++i) {
      ArrowSchema& n = nodes_[i];
      n.format = formats_[i].c_str();
      n.name = "n";
      n.metadata = nullptr;
      n.flags = ARROW_FLAG_NULLABLE;
      n.dictionary = nullptr;
      n.private_data = nullptr;
      n.release = nullptr;
      if (i + 1 < formats_.size()) {
        child_arrays_[i] = &nodes_[i + 1];
        n.n_children = 1;
        n.children = &child_arrays_[i];
      } else {
        n.n_children = 0;
        n.children = nullptr;
      }
    }
    // Every node looks alive to the importer; releasing the root releases all.
    for (ArrowSchema& n : nodes_) n.release = [](ArrowSchema* s) { s->release = nullptr; };
  }
  ArrowSchema* root() { return &nodes_[0]; }
  ArrowSchema& node(std::size_t i) { return nodes_[i]; }

 private:
  std::vector<std::string> formats_;
  std::deque<ArrowSchema> nodes_;
  std::vector<ArrowSchema*> child_arrays_;
};

HandSchema list_chain(std::size_t lists, std::string leaf) {
  std::vector<std::string> formats(lists, "+l");
  formats.push_back(std::move(leaf));
  return HandSchema(std::move(formats));
}

// Metadata bytes a producer might hand over: -1 entries; one entry whose key
// is -2 bytes long.
constexpr char kNegativeCount[] = "\xff\xff\xff\xff";
constexpr char kNegativeLength[] = "\x01\x00\x00\x00\xfe\xff\xff\xff";

// A dictionary's value node of utf8 whose metadata holds -1 entries (alive
// again on every call; released with its parent's import).
ArrowSchema* dictionary_of_negative_count() {
  static ArrowSchema values;
  values = ArrowSchema{};
  values.format = "u";
  values.name = "";
  values.metadata = kNegativeCount;
  values.flags = ARROW_FLAG_NULLABLE;
  values.release = [](ArrowSchema* s) { s->release = nullptr; };
  return &values;
}

TEST(CSchemaImport, MalformedOrTooDeepSchemasAnswerTheSystemsError) {
  struct Case {
    const char* label;
    std::function<void(HandSchema&)> spoil;
    std::size_t lists;
    std::string leaf;
    const char* message;  // nullptr: imports
    bool field_only = false;  // refused in reading the field, not the import
  };
  const Case cases[] = {
      {"63 lists over a leaf: 64 levels", nullptr, 63, "i", nullptr},
      {"64 lists over a leaf: 65 levels", nullptr, 64, "i", "datatype nesting exceeds the limit of 64"},
      {"1000 lists", nullptr, 1000, "i", "datatype nesting exceeds the limit of 64"},
      {"a negative child count", [](HandSchema& s) { s.node(1).n_children = -3; }, 2, "i",
       "an Arrow C schema node has -3 children"},
      {"a child count without children", [](HandSchema& s) { s.node(0).children = nullptr; }, 1, "i",
       "an Arrow C schema node has no children array"},
      {"a missing format", [](HandSchema& s) { s.node(1).format = nullptr; }, 1, "i",
       "an Arrow C schema node has no format"},
      {"a zone that is no UTF-8", nullptr, 1, "tsu:\xff\xfe", "a time zone name must be UTF-8 text", true},
      {"a child's metadata of -1 entries", [](HandSchema& s) { s.node(1).metadata = kNegativeCount; }, 2, "i",
       "an Arrow C schema's metadata holds -1 entries"},
      {"a leaf's key of -2 bytes", [](HandSchema& s) { s.node(2).metadata = kNegativeLength; }, 2, "i",
       "an Arrow C schema's metadata holds a text of -2 bytes"},
      {"a dictionary's metadata of -1 entries", [](HandSchema& s) { s.node(1).dictionary = dictionary_of_negative_count(); },
       1, "c", "an Arrow C schema's metadata holds -1 entries"},
      {"a zone of 65 bytes", nullptr, 0, "tsu:" + std::string(65, 'z'), "a time-zone name is at most 64 bytes", true},
  };
  // Both roads in: the Arrow field alone, and the field read from it.
  const std::function<Status(ArrowSchema*)> roads[] = {
      [](ArrowSchema* s) -> Status {
        KS_TRY(datatype::import_c_schema_field(s));
        return {};
      },
      [](ArrowSchema* s) -> Status {
        KS_TRY(datatype::field_from_c_schema(s));
        return {};
      },
  };
  for (const Case& c : cases) {
    for (std::size_t r = c.field_only ? 1 : 0; r < std::size(roads); ++r) {
      const auto& road = roads[r];
      SCOPED_TRACE(c.label);
      HandSchema schema = list_chain(c.lists, c.leaf);
      if (c.spoil) c.spoil(schema);
      Status read = road(schema.root());
      EXPECT_EQ(schema.root()->release, nullptr) << "the schema is released on every outcome";
      if (c.message == nullptr) {
        EXPECT_TRUE(read) << read.error().message();
      } else {
        ASSERT_FALSE(read);
        EXPECT_THAT(read.error().message(), HasSubstr(c.message));
      }
    }
  }
}

TEST(CSchemaImport, MapChildrenKeepTheirNamesNullabilityAndMetadata) {
  const char* texts[] = {
      // top level, the value nullable and an extension kind carried by metadata
      R"(map(field("ent", struct(field("kk", int8, nullable=false), field("vv", cusip)), nullable=false)))",
      R"(map(field("ent", struct(field("kk", utf8, nullable=false, metadata={"c": "1"}), field("vv", int64, nullable=false)), nullable=false, metadata={"e": "2"}), keys_sorted=true))",
      // nested under a serie, a struct, a union and another map
      R"(serie(field("item", map(field("ent", struct(field("kk", int8, nullable=false), field("vv", utf8)), nullable=false)))))",
      R"(struct(a: int8, m: map(field("ent", struct(field("kk", int8, nullable=false), field("vv", utf8)), nullable=false))))",
      R"(union(sparse, 0=field("u", map(field("ent", struct(field("kk", int8, nullable=false), field("vv", utf8)), nullable=false)))))",
      R"(map(field("outer", struct(field("k1", int8, nullable=false), field("v1", map(field("inner", struct(field("k2", utf8, nullable=false), field("v2", uuid)), nullable=false)))), nullable=false)))",
      // the default names stay the default names
      "map<int8, utf8>",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    auto dtype = datatype::parse_datatype(text);
    ASSERT_TRUE(dtype) << dtype.error().message();
    auto schema = field::into_arrow_c_schema(Field(Text::from_static("col"), *dtype, true));
    ASSERT_TRUE(schema) << schema.error().message();
    auto back = datatype::field_from_c_schema(&*schema);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->dtype(), *dtype) << back->dtype().to_string();
  }
}

}  // namespace
