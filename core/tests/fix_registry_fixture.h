/*
 * Small builders turn literals into fields with metadata, and sample_registry files them into a
 * registry the tests can look up, fold into and compare. It merges the code sets first, then files
 * the scalars that name them, then the group, component and message built from the same tags. The
 * registry is returned by value, so each test changes its own. Problems are reported through test
 * expectations, so the builders belong inside a running test.
 */
#pragma once
// A small FIX dictionary for the registry tests: scalar fields, a repeating
// group, a component that refers to a field, and one message.
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kestrum/datatype/datatype.h"
#include "kestrum/datatype/grammar.h"
#include "kestrum/field/field.h"
#include "kestrum/fix/registry.h"

namespace kestrum::fix_testing {

using Meta = std::initializer_list<std::pair<const char*, const char*>>;

// The field is taken by value, changed and handed back. EXPECT is used because ASSERT needs a
// function returning void.
inline Field with_meta(Field field, Meta meta) {
  for (const auto& [key, value] : meta) EXPECT_TRUE(field::set_metadata_entry(field, key, value).has_value()) << key;
  return field;
}

// dtype must be a text that parse_datatype accepts. Fields are nullable unless the caller says
// otherwise.
inline Field scalar(const char* name, const char* dtype, Meta meta, bool nullable = true) {
  return with_meta(field::new_field(name, *datatype::parse_datatype(dtype), nullable), meta);
}

inline Field component(const char* name, std::vector<Field> members, Meta meta) {
  return with_meta(field::new_field(name, datatype::struct_datatype(std::move(members)), true), meta);
}

// A message definition: a component stating its wire code, never nullable.
inline Field message(const char* name, std::vector<Field> members, Meta meta) {
  Field field = component(name, std::move(members), meta);
  field.set_nullable(false);
  return field;
}

// A group is a nullable list whose element is a non-null struct, "item", holding the members of
// one occurrence. The caller's meta names the counter tag.
inline Field group(const char* name, std::vector<Field> members, Meta meta) {
  Field item = field::new_field("item", datatype::struct_datatype(std::move(members)), false);
  return with_meta(field::new_field(name, datatype::serie_datatype(datatype::DataTypeKindTag::Serie, item), true), meta);
}

inline void must_insert(fix::FixRegistry& registry, Field field) {
  auto inserted = registry.insert_field(std::move(field));
  // A failed ASSERT leaves this helper only; the calling test is marked as failed but carries on.
  ASSERT_TRUE(inserted.has_value()) << inserted.error().message();
}

// MsgType 35, Side 54 (alias "BuySell"), ClOrdID 11, Symbol 55, Price 44,
// NoPartyIDs 453, PartyID 448, PartyRole 452; the group Parties on 453;
// the component Instrument whose member refers to Symbol; the message
// NewOrderSingle ("D").
inline fix::FixRegistry sample_registry() {
  fix::FixRegistry registry = fix::FixRegistry::make();
  fix::CodeEntry buy{Text::from_static("1"), Text::from_static("Buy"), {}, {}, {}};
  fix::CodeEntry sell{Text::from_static("2"), Text::from_static("Sell"), {}, {Text::from_static("Offer")}, {}};
  EXPECT_TRUE(registry.merge_codeset("SideCodeSet", std::vector<fix::CodeEntry>{buy, sell}).has_value());
  // "Order" is a second spelling of code D. A registration test relies on it being taken.
  fix::CodeEntry order{Text::from_static("D"), Text::from_static("NewOrderSingle"), {}, {Text::from_static("Order")}, {}};
  EXPECT_TRUE(registry.merge_codeset("msgtypecodeset", std::vector<fix::CodeEntry>{order}).has_value());
  must_insert(registry, scalar("MsgType", "utf8", {{"FIX:tag", "35"}, {"FIX:codeset", "msgtypecodeset"}}));
  must_insert(registry, scalar("Side", "utf8", {{"FIX:tag", "54"}, {"FIX:codeset", "SideCodeSet"}, {"FIX:names", "[\"BuySell\"]"}}));
  must_insert(registry, scalar("ClOrdID", "utf8", {{"FIX:tag", "11"}}));
  must_insert(registry, scalar("Symbol", "utf8", {{"FIX:tag", "55"}}));
  must_insert(registry, scalar("Price", "float64", {{"FIX:tag", "44"}}));
  must_insert(registry, scalar("NoPartyIDs", "int32", {{"FIX:tag", "453"}}));
  must_insert(registry, scalar("PartyID", "utf8", {{"FIX:tag", "448"}}));
  must_insert(registry, scalar("PartyRole", "int32", {{"FIX:tag", "452"}}));
  // Members repeat the tags of the scalars filed above, but may differ in nullability: PartyID is
  // required here and nullable on its own.
  must_insert(registry, group("Parties",
                              {scalar("PartyID", "utf8", {{"FIX:tag", "448"}}, false),
                               scalar("PartyRole", "int32", {{"FIX:tag", "452"}})},
                              {{"FIX:counter", "453"}}));
  must_insert(registry, component("Instrument", {scalar("Symbol", "utf8", {{"FIX:tag", "55"}, {"FIX:field", "symbol"}})}, {}));
  // Registering "D" without a name must answer this definition, not create another.
  must_insert(registry, message("NewOrderSingle",
                                  {scalar("ClOrdID", "utf8", {{"FIX:tag", "11"}}), scalar("Side", "utf8", {{"FIX:tag", "54"}})},
                                  {{"FIX:msgtype", "D"}}));
  return registry;
}

}  // namespace kestrum::fix_testing
