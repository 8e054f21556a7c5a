#pragma once
// FIX messages as the market graph's operations: which messages take part
// (orders, quotes, actual executions, W and X book messages, AE trade
// reports), what each becomes (one operation, one trade with its sided
// executions, or the entries of a book message as operations and resets),
// and the stream of items in non-decreasing effective instant.
#include <cstdint>
#include <array>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrum/error/error.h"
#include "kestrum/fix/held_message.h"
#include "kestrum/fix/message.h"
#include "kestrum/graph/book_builder.h"

namespace kestrum::fix {

// The message's event in the graph's vocabulary (prices, quantities and
// lanes from its lifted and stated fields).
graph::OperationEventData market_event(const FixMsg& message);
// The price the message's event states (Price(44)) and its quantity
// (OrderQty(38), else Quantity(53)).
std::optional<graph::int128> event_price(const FixMsg& message);
std::optional<graph::int128> event_quantity(const FixMsg& message);

// A decimal, an integer, a float (the decimal its shortest digits spell) or
// exact decimal text as a count of 10^-18 units; nothing for anything else,
// for NaN and the infinities, or a value past the 38 digits of a decimal128.
std::optional<graph::int128> decimal18_of_scalar(const Scalar& value);

// The update action a market-data entry states: "0" to "5", or the names
// new, change, delete, deletethru, deletefrom, overlay and snapshot (6),
// letters compared without case, white space trimmed; 255 for anything else.
uint8_t parse_md_update_action(std::string_view text);
inline constexpr uint8_t kNoUpdateAction = 255;

// ---- Market-data entries ------------------------------------------------------------
// The texts of the market-data tags one occurrence of NoMDEntries(268)
// states, each the first non-empty statement; the tags marked inherited
// take what the message states at its top level when the occurrence
// states nothing of them.
inline constexpr std::array<int32_t, 29> kEntryFactTags = {279,  269,  278,  280,  270,  271,  1026, 1027,
                                                           272,  273,  37,   55,   54,   290,  1023, 1021,
                                                           1173, 1022, 1500, 1301, 1300, 262,  264,  83,
                                                           1180, 1181, 1182, 1183, 1350};
inline constexpr std::array<bool, 29> kEntryFactInherited = {false, false, false, false, false, false, false, false,
                                                             true,  true,  false, true,  false, false, false, true,
                                                             true,  true,  true,  true,  true,  true,  true,  true,
                                                             true,  true,  true,  true,  true};
struct EntryFacts {
  std::array<std::optional<std::string>, 29> slots;
  // The slot of a tag of the table; nothing for any other tag.
  const std::optional<std::string>& at(int32_t tag) const;
  friend bool operator==(const EntryFacts&, const EntryFacts&) = default;
};
std::optional<std::size_t> entry_fact_slot(int32_t tag) noexcept;
// The inherited slots of `entry` become the message's (absent included).
void inherit_entry_facts(EntryFacts& entry, const EntryFacts& message);
// Every slot `own` states replaces that of `base`.
void overlay_entry_facts(EntryFacts& base, EntryFacts own);

// The path (outermost position first) to the first field carrying `tag`,
// depth first, a struct's members before its next sibling.
std::optional<std::vector<std::size_t>> find_field_path_by_tag(std::span<const Field> fields, int32_t tag);
// The value a path reaches in a row's values, through sequence values.
std::optional<Scalar> value_at_path(std::span<const Scalar> values, const std::optional<std::vector<std::size_t>>& path);
// A temporal value (not an interval) as a count of days or nanoseconds;
// nothing for no value or a null; refused at `path` when it is no such
// value or not exactly representable.
Result<std::optional<int64_t>> temporal_in_unit(const std::optional<Scalar>& value, datatype::TimeUnit unit,
                                                std::string_view path);
// The typed value as an exact decimal, else the wire text read as one.
Result<std::optional<graph::int128>> entry_exact_decimal(const std::optional<Scalar>& typed,
                                                         const std::optional<std::string>& text,
                                                         std::string_view path);

bool is_market_admitted(const FixMsg& message);
// What an admitted message becomes, in effective-instant order.
Result<std::vector<graph::MarketItem>> classify_market_message(const FixMsg& message);

// "Name=value" appended with "|" between parts; "%", "=" and "|" of the
// value escaped.
void append_key_part(std::string& text, std::string_view name, std::string_view value);

// The items of a message source, checked to be in non-decreasing effective
// instant. The first error ends the stream.
class MarketOperationStream final : public graph::MarketSource {
 public:
  // Yields the next message (or the failure of reading it), nothing at the end.
  using Pull = std::function<std::optional<Result<HeldMessage>>()>;
  explicit MarketOperationStream(Pull pull) : pull_(std::move(pull)) {}
  std::optional<Result<graph::MarketItem>> next() override;

 private:
  Pull pull_;
  std::vector<graph::MarketItem> pending_;
  std::size_t at_ = 0;
  std::optional<int64_t> last_;
  bool stopped_ = false;
};

}  // namespace kestrum::fix
