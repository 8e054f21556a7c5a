/*
 * Compares elements with an operation by three optional texts and steps through an index of shared
 * elements one at a time. Both next_matching_element and next_element_output advance the walk they
 * are given, so calls that share one walk share its position, and an element passed over by one is
 * not seen again by the other.
 */
#include "kestrum/graph/element_index.h"

#include <utility>

#include "kestrum/graph/book_rows.h"

namespace kestrum::graph {

bool element_matches_operation(const MarketOperation& element, const MarketOperation& op) noexcept {
  const OperationEventData& a = element.event;
  const OperationEventData& b = op.event;
  return a.ticker == b.ticker && a.miccode == b.miccode && a.cficode == b.cficode;
}

ElementMatch element_match_record(const MarketOperation& element) {
  return ElementMatch{element.event.curruuid, element.event.ticker, element.event.miccode, element.event.cficode};
}

OperationEventData element_event_record(const MarketOperation& element) { return element.event; }

Scalar element_output(const OperationEventData& record) {
  MarketOperation op;
  op.event = record;
  return market_operation_value(op);
}

ElementWalk::ElementWalk(const ElementIndex& index) noexcept : index_(&index), at_(index.begin()) {}

const MarketOperation* ElementWalk::next() noexcept {
  while (at_ != index_->end()) {
    const std::vector<SharedElement>& list = at_->second;
    // The position goes back to zero only when the key advances, so empty lists are stepped over.
    // With lists of 2, 0 and 1 elements, the third call leaves the first list, passes the second
    // and answers from the third.
    if (position_ < list.size()) return list[position_++].get();
    ++at_;
    position_ = 0;
  }
  return nullptr;
}

std::optional<ElementMatch> next_matching_element(ElementWalk& walk, const MarketOperation& op) {
  while (const MarketOperation* element = walk.next()) {
    if (element_matches_operation(*element, op)) return element_match_record(*element);
  }
  return std::nullopt;
}

std::optional<Scalar> next_element_output(ElementWalk& walk) {
  const MarketOperation* element = walk.next();
  if (element == nullptr) return std::nullopt;
  return element_output(element_event_record(*element));
}

}  // namespace kestrum::graph
