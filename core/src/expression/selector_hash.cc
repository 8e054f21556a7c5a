/*
 * Writes a selector's parts to a hash sink in a fixed order, with counts before lists and end
 * marks after texts so that neighbouring parts stay apart. A change to the order or the markers
 * breaks the stable hashes.
 */
#include "kestrum/expression/selector_hash.h"

#include <string>

#include "kestrum/expression/term_order.h"
#include "kestrum/scalar/containers.h"
#include "kestrum/wire/hash_feed.h"

namespace kestrum::expression {

namespace {

void selector_feed_u64(uint64_t v, hash::HashSink& sink) { scalar::hash_feed_count(v, sink); }

void selector_feed_text(std::string_view text, hash::HashSink& sink) {
  sink.write(text);
  // 0xFF occurs in no UTF-8 text, so the names ab, c and a, bc feed different bytes.
  const char end = static_cast<char>(0xFF);
  sink.write(std::string_view(&end, 1));
}

}  // namespace

void hash_selector(const Selector& s, hash::HashSink& sink) {
  selector_feed_u64(s.projections().size(), sink);
  for (const Projection& p : s.projections()) {
    hash_term(p.term, sink);
    selector_feed_u64(p.alias() ? 1 : 0, sink);
    if (p.alias()) selector_feed_text(p.alias()->view(), sink);
    selector_feed_u64(p.dtype() ? 1 : 0, sink);
    if (p.dtype()) wire::hash_datatype(*p.dtype(), sink);
    selector_feed_u64(p.nullable() ? 1 : 0, sink);
    if (p.nullable()) {
      const char flag = static_cast<char>(*p.nullable() ? 1 : 0);
      sink.write(std::string_view(&flag, 1));
    }
    wire::hash_text_map(p.metadata().entries(), sink);
  }
  // For `select *` this second zero count is the last thing fed.
  selector_feed_u64(s.exclude().size(), sink);
  for (const Text& name : s.exclude()) selector_feed_text(name.view(), sink);
}

}  // namespace kestrum::expression
