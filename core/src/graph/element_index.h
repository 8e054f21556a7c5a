#pragma once
// The element index of the market graph: ordered keys, each holding a list
// of shared elements, and the two walks over it that a caller drives one
// item at a time: the elements that match a market operation, and every
// element's output value.
//
// A walk visits the lists in key order and each list in order. Its state is
// the map position and the position within the current list, so the next
// call resumes where the last one stopped; once the map is exhausted every
// later call answers the end. The index must outlive the walk and stay
// unchanged while it runs.
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestrum/graph/book.h"
#include "kestrum/scalar/scalar.h"

namespace kestrum::graph {

using SharedElement = std::shared_ptr<const MarketOperation>;
using ElementIndex = std::map<MarketIdentity, std::vector<SharedElement>>;

// Whether the element and the operation state the same optional identifying
// texts (ticker, miccode, cficode), pairwise; an absent text matches only an
// absent one.
bool element_matches_operation(const MarketOperation& element, const MarketOperation& op) noexcept;

// What the matching walk gives back for an element: its identity and its
// identifying texts.
struct ElementMatch {
  Uuid curruuid{};
  std::optional<std::string> ticker;
  std::optional<std::string> miccode;
  std::optional<std::string> cficode;
  friend bool operator==(const ElementMatch&, const ElementMatch&) = default;
};
ElementMatch element_match_record(const MarketOperation& element);

// A copy of the element's event.
OperationEventData element_event_record(const MarketOperation& element);
// The output value of an event record: its row as a market operation.
Scalar element_output(const OperationEventData& record);

class ElementWalk {
 public:
  explicit ElementWalk(const ElementIndex& index) noexcept;
  // The next element, or null at the end (and on every call after it).
  const MarketOperation* next() noexcept;

 private:
  const ElementIndex* index_;
  ElementIndex::const_iterator at_;
  std::size_t position_ = 0;
};

// The match record of the next element the operation matches, or nothing
// once the index is exhausted.
std::optional<ElementMatch> next_matching_element(ElementWalk& walk, const MarketOperation& op);
// The output value of the next element, or nothing once the index is exhausted.
std::optional<Scalar> next_element_output(ElementWalk& walk);

}  // namespace kestrum::graph
