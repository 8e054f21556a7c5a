#pragma once
// The column writes a book batch's operations and states share: the storage
// layout of a schema type, the sizes the row estimate gives each value, the
// typed appends of optional values, and the writers of the event, identity
// and market columns every operation and every state carries.
#include <arrow/array/builder_binary.h>
#include <arrow/array/builder_decimal.h>
#include <arrow/array/builder_nested.h>
#include <arrow/array/builder_primitive.h>
#include <arrow/status.h>
#include <arrow/type_fwd.h>
#include <arrow/util/decimal.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrum/graph/element.h"

// Named apart from the other sources built in the same unit.
namespace kestrum::py::column_writes {

using graph::int128;

// The type with every extension replaced by its storage, so that Arrow's
// builders take it; the finished arrays are seen under the schema's types.
std::shared_ptr<arrow::DataType> storage_of(const std::shared_ptr<arrow::DataType>& type);

// The sizes the row estimate gives a row's values, read once from the
// estimate itself: a value's share is what it adds to a list holding it.
struct Sizes {
  uint64_t row = 0;   // a row (a list of its values) with no values
  uint64_t list = 0;  // a list as a value, without its items (a lane is one)
  uint64_t instant = 0, uuid = 0, u64 = 0, u32 = 0, i32 = 0, boolean = 0, decimal = 0;
  // Texts and codes: `base` plus `per_byte` for each byte of the text.
  struct Text {
    uint64_t base = 0, per_byte = 0;
    uint64_t of(std::size_t n) const noexcept { return base + per_byte * n; }
  };
  Text text, state, currency, unit, cfi, mic, tif;
  std::array<uint64_t, 18> side{};
  uint64_t map = 0;        // a map, without its keys and items
  uint64_t uuids = 0;      // a list of identities, without them
  uint64_t partition = 0;  // a partition, without its texts

  uint64_t of(const std::optional<int128>& v) const noexcept { return v ? decimal : 0; }
  static uint64_t of(const Text& t, const std::optional<std::string>& v) noexcept { return v ? t.of(v->size()) : 0; }
};
const Sizes& sizes();

// The 18 side names, as a side's value is written.
const std::array<std::string, 18>& side_names();
// Fails for a side code past the 18 sides, which no column can write.
inline arrow::Status check_side(const graph::ElementFacts& f) {
  return f.side < side_names().size() ? arrow::Status::OK() : arrow::Status::Invalid("a side code past the 18 sides");
}

inline arrow::Decimal128 decimal_of(int128 v) {
  auto u = static_cast<graph::uint128>(v);
  return arrow::Decimal128(static_cast<int64_t>(u >> 64), static_cast<uint64_t>(u));
}

// A nullable column whose nulls are written in runs: most optional values
// are null row after row, so a run is written once, when a value follows it
// or the column is finished, instead of one builder call a row.
template <class B>
struct NullRuns {
  B* builder = nullptr;
  int64_t owed = 0;  // nulls after the builder's rows

  void append_null() noexcept { ++owed; }
  // The owed nulls written; before every value and before finishing.
  arrow::Status flush() {
    if (owed == 0) return arrow::Status::OK();
    const int64_t n = owed;
    owed = 0;
    return builder->AppendNulls(n);
  }
};

struct Decimals : NullRuns<arrow::Decimal128Builder> {
  arrow::Status append(const std::optional<int128>& v) {
    if (!v) {
      append_null();
      return arrow::Status::OK();
    }
    ARROW_RETURN_NOT_OK(flush());
    return builder->Append(decimal_of(*v));
  }
};

// An optional value of a column of nulls in runs.
template <class B, class T>
arrow::Status append_optional(NullRuns<B>& b, const std::optional<T>& v) {
  if (!v) {
    b.append_null();
    return arrow::Status::OK();
  }
  ARROW_RETURN_NOT_OK(b.flush());
  return b.builder->Append(*v);
}

// A map of texts; without pairs a null.
template <class Pairs>
arrow::Status append_map(NullRuns<arrow::MapBuilder>& runs, const Pairs& pairs) {
  if (pairs.empty()) {
    runs.append_null();
    return arrow::Status::OK();
  }
  ARROW_RETURN_NOT_OK(runs.flush());
  arrow::MapBuilder& b = *runs.builder;
  ARROW_RETURN_NOT_OK(b.Append());
  auto& keys = static_cast<arrow::StringBuilder&>(*b.key_builder());
  auto& items = static_cast<arrow::StringBuilder&>(*b.item_builder());
  for (const auto& [k, v] : pairs) {
    ARROW_RETURN_NOT_OK(keys.Append(k));
    ARROW_RETURN_NOT_OK(items.Append(v));
  }
  return arrow::Status::OK();
}
template <class Pairs>
uint64_t map_size(const Sizes& s, const Pairs& pairs) {
  if (pairs.empty()) return 0;
  uint64_t total = s.map;
  for (const auto& [k, v] : pairs) total += s.text.of(k.size()) + s.text.of(v.size());
  return total;
}

// The member builders of a row looked up by column name; `what` names the
// row in the failures ("a <what> column is missing: <name>").
struct Members {
  std::string_view what;
  std::function<arrow::ArrayBuilder*(std::string_view)> find;

  // The members of a struct builder of storage type `type`.
  static Members of_struct(std::string_view what, arrow::StructBuilder& parent, const arrow::DataType& type);

  template <class B>
  arrow::Status get(std::string_view name, B*& out) const {
    arrow::ArrayBuilder* builder = find(name);
    if (builder == nullptr) return arrow::Status::Invalid("a ", what, " column is missing: ", name);
    out = dynamic_cast<B*>(builder);
    if (out == nullptr) return arrow::Status::Invalid("a ", what, " column of another layout: ", name);
    return arrow::Status::OK();
  }
  template <class B>
  arrow::Status get(std::string_view name, NullRuns<B>& out) const {
    return get(name, out.builder);
  }
};

// The identity columns: curruuid, crossuuid, crosscode, the two hash codes
// and srcuuids.
struct IdentityWriters {
  arrow::FixedSizeBinaryBuilder *curruuid = nullptr, *crossuuid = nullptr, *srcuuid = nullptr;
  NullRuns<arrow::StringBuilder> crosscode;
  arrow::UInt64Builder *currhashcode = nullptr, *crosshashcode = nullptr;
  NullRuns<arrow::ListBuilder> srcuuids;

  arrow::Status make(const Members& find);
  arrow::Status append(const graph::ElementFacts& f);
  // Every column's owed nulls written.
  arrow::Status flush();
};
uint64_t identity_size(const Sizes& s, const graph::ElementFacts& f);

// The 19 market columns, price to metadata.
struct MarketWriters {
  Decimals price, quantity;
  arrow::StringBuilder *currency = nullptr, *unit = nullptr, *side = nullptr;
  NullRuns<arrow::StringBuilder> cficode, miccode, ticker;
  std::array<Decimals, 9> figures{};  // lastpx to forwardpoints
  NullRuns<arrow::MapBuilder> securityids, metadata;

  arrow::Status make(const Members& find);
  // The caller has checked the side code against the 18 sides.
  arrow::Status append(const graph::ElementFacts& f);
  // Every decimal column's owed nulls written.
  arrow::Status flush();
};
uint64_t market_size(const Sizes& s, const graph::ElementFacts& f);

// The event's columns: the seven instants, the identity, prevuuid, seqnum,
// state and the market columns.
struct EventWriters {
  arrow::TimestampBuilder* currunix = nullptr;
  std::array<NullRuns<arrow::TimestampBuilder>, 6> instants{};  // the six optional ones after currunix
  IdentityWriters identity;
  NullRuns<arrow::FixedSizeBinaryBuilder> prevuuid;
  NullRuns<arrow::UInt64Builder> seqnum;
  arrow::StringBuilder* state = nullptr;
  MarketWriters market;

  arrow::Status make(const Members& find);
  arrow::Status append(const graph::EventHeader& e);
  // Every column's owed nulls written.
  arrow::Status flush();
};
uint64_t event_size(const Sizes& s, const graph::EventHeader& e);

}  // namespace kestrum::py::column_writes
