#pragma once
// FIX messages as the market graph's operations: which messages take part
// (orders, quotes, actual executions, W and X book messages, AE trade
// reports), what each becomes (one operation, one trade with its sided
// executions, or the entries of a book message as operations and resets),
// and the stream of items in non-decreasing effective instant.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrum/error/error.h"
#include "kestrum/fix/message.h"
#include "kestrum/graph/book_builder.h"

namespace kestrum::fix {

// The message's event in the graph's vocabulary (prices, quantities and
// lanes from its lifted and stated fields).
graph::OperationEventData market_event(const FixMsg& message);

// A decimal, an integer or exact decimal text as a count of 10^-18 units;
// nothing for anything else or a value that does not fit.
std::optional<graph::int128> decimal18_of_scalar(const Scalar& value);

// The update action a market-data entry states: "0" to "5", or the names
// new, change, delete, deletethru, deletefrom, overlay and snapshot (6),
// letters compared without case, white space trimmed; 255 for anything else.
uint8_t parse_md_update_action(std::string_view text);
inline constexpr uint8_t kNoUpdateAction = 255;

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
  using Pull = std::function<std::optional<Result<FixMsg>>()>;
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
