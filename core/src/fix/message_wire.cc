// The wire forms of a message: every field it states as a tag=value pair, in
// wire order. A message naming its BeginString is written as a frame a FIX
// engine accepts: BeginString, BodyLength and MsgType lead, CheckSum closes,
// and both are computed over the bytes written. A data field is written right
// after its length field, which states the data's byte count, so a frame
// written here reads back as the message that wrote it.
#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kestrum/error/quoted.h"
#include "kestrum/error/try.h"
#include "kestrum/datatype/kinds.h"
#include "kestrum/fix/codec.h"
#include "kestrum/fix/codeset.h"
#include "kestrum/fix/message.h"
#include "kestrum/fix/message_internal.h"
#include "kestrum/fix/properties.h"
#include "kestrum/fix/registry.h"
#include "kestrum/hash/xxh3.h"
#include "kestrum/security_code/order_codes.h"
#include "kestrum/string/expected_got.h"
#include "kestrum/string/text.h"

namespace kestrum::fix {
namespace {

using datatype::DataTypeKindTag;
using WirePairs = std::vector<std::pair<int32_t, std::string>>;

constexpr std::array<int32_t, 7> kFrameHeader = {8, 35, 49, 56, 34, 43, 52};
constexpr std::array<int32_t, 3> kFrameTrailer = {93, 89, 10};
constexpr int32_t kBeginString = 8, kBodyLength = 9, kMsgType = 35, kCheckSum = 10;

bool is_wire_group(const Field& f) {
  const DataType& t = f.dtype();
  if (t.tag() != DataTypeKindTag::Serie && t.tag() != DataTypeKindTag::LargeSerie) return false;
  const Field* item = t.item_field();
  return item != nullptr && item->dtype().tag() == DataTypeKindTag::Struct;
}

// The length field that states the size of a data field: SignatureLength(93)
// for Signature(89), else the tag just before the data tag.
int32_t data_length_tag(int32_t data_tag) noexcept { return data_tag == 89 ? 93 : data_tag - 1; }

// Whether a tag states the size of a data field. Such a field is written
// only by its data field, right before each value, so the two always agree:
// a length held without its data (the data read as nothing) is not written.
bool is_data_length_tag(int32_t tag) noexcept { return tag == 93 || (tag != 88 && is_fix_data_tag(tag + 1)); }

// A member with no tag of its own is written under the tag its name spells;
// any other name is no key the wire can carry (the message names it among
// its anomalies when it is built, and the frame leaves it out).
std::optional<int32_t> wire_tag_of_name(const Field& field) { return parse_tag(field.name().view()); }

constexpr std::string_view kSohReason = "expected a value a frame carries, got a text holding the field separator SOH";

std::string untagged_reason(std::string_view name) {
  return string::expected_got_message(kTagExpectation, quoted(name));
}

// Whether a value is text holding SOH where no length covers it: no frame
// carries it, the field would end at the byte.
bool holds_soh(std::optional<int32_t> tag, std::string_view text) noexcept {
  return text.find('\x01') != std::string_view::npos && !(tag && is_fix_data_tag(*tag));
}

std::optional<std::string_view> leaf_text(const Scalar& v) {
  if (scalar::is_string_kind(v.kind())) return scalar::scalar_text(v);
  if (scalar::is_byte_kind(v.kind())) return v.byte_payload();
  return std::nullopt;
}

// The leaves a frame leaves out, walked as write_members walks them:
// members that carry no tag and whose names spell none (but the columns of
// spellings that lost to a field's own), and texts holding SOH.
void collect_unwritable(std::span<const Field> members, std::span<const Scalar> vals,
                        std::span<const std::optional<int32_t>> tags, std::vector<FixAnomaly>& out, uint32_t depth) {
  if (depth > kMaxReferenceDepth) return;
  const std::size_t n = std::min(members.size(), vals.size());
  for (std::size_t i = 0; i < n; ++i) {
    const Field& m = members[i];
    const Scalar& v = vals[i];
    if (v.is_null()) continue;
    if (is_wire_group(m)) {
      std::span<const Field> inner = m.dtype().item_field()->dtype().struct_fields();
      for (const Scalar& occ : v.serie_items())
        if (!occ.is_null()) collect_unwritable(inner, occ.serie_items(), {}, out, depth + 1);
      continue;
    }
    if (m.dtype().tag() == DataTypeKindTag::Struct) {
      if (scalar::is_serie_kind(v.kind())) collect_unwritable(m.dtype().struct_fields(), v.serie_items(), {}, out, depth + 1);
      continue;
    }
    std::optional<int32_t> tag = i < tags.size() ? tags[i] : definition_tag(m);
    if (!tag) tag = wire_tag_of_name(m);
    if (!tag) {
      // A column keeping a spelling that lost to the field's own is held
      // beside the field by design; it stands for no tag and is no stray key.
      if (!fix_entry(m, "alias")) out.push_back({m.name().to_string(), untagged_reason(m.name().view())});
      continue;
    }
    if (std::optional<std::string_view> text = leaf_text(v); text && holds_soh(tag, *text))
      out.push_back({m.name().to_string(), std::string(kSohReason)});
  }
}

// The code a set gives a name, or none. Writers meet the same few names of
// the same sets message after message, so each thread keeps the answers by
// the set's text (its XXH3-64 and length: a set changed since is not
// answered from before).
std::optional<std::string> wire_code_of(const std::string& codes, const std::string& name) {
  using Answers = std::unordered_map<std::string, std::optional<std::string>>;
  struct SetKey {
    uint64_t hash;
    std::size_t size;
    bool operator==(const SetKey&) const = default;
  };
  struct SetKeyHash {
    std::size_t operator()(const SetKey& k) const noexcept { return std::size_t(k.hash ^ k.size); }
  };
  static constexpr std::size_t kSets = 64, kNames = 4096;
  thread_local std::unordered_map<SetKey, Answers, SetKeyHash> held;
  const SetKey key{xxhash::xxh3_64(codes), codes.size()};
  auto set = held.find(key);
  if (set == held.end()) {
    if (held.size() >= kSets) held.clear();
    set = held.emplace(key, Answers{}).first;
  }
  if (auto hit = set->second.find(name); hit != set->second.end()) return hit->second;
  std::optional<std::string> code = find_code_value(codes, name);
  if (set->second.size() < kNames) set->second.emplace(name, code);
  return code;
}

// A coded value (a side, an order state, an identifier code) goes on the
// wire as the code its field's code set gives the name it holds: a side
// BUY under a set whose code 1 is named Buy is written 1. A side the set
// does not name (or that no set reads) is written as its Side(54) code,
// never as its stored name. Any other text that names no code, or names
// codes of different values, is written as it stands.
std::optional<std::string> wire_text(const FixRegistry* registry, const Field& field, const Scalar& value) {
  std::optional<std::string> text = entry_text(value);
  if (!text) return text;
  auto unnamed = [&]() -> std::optional<std::string> {
    if (value.kind() == scalar::ScalarKind::Side)
      if (std::optional<char> code = security_code::side_fix_code(value.side_code())) return std::string(1, *code);
    return text;
  };
  if (registry == nullptr) return unnamed();
  const DataTypeKindTag kind = field.dtype().tag();
  const bool code_value = datatype::datatype_id_family(scalar::scalar_kind_row(value.kind()).id) ==
                          datatype::DataTypeKind::Code;
  if (!code_value && kind != DataTypeKindTag::Side && kind != DataTypeKindTag::State) return text;
  std::optional<Text> set = fix_entry(field, "codeset");
  const std::string* held = set ? registry->find_codeset(set->view()) : nullptr;
  if (held == nullptr) return unnamed();
  if (std::optional<std::string> code = wire_code_of(*held, *text)) return code;
  return unnamed();
}

// The values one leaf states: each item of a repeated field, else the value.
void leaf_wire_texts(const FixRegistry* registry, const Field& field, const Scalar& value,
                     std::vector<std::string>& out) {
  const DataType& t = field.dtype();
  if ((t.tag() == DataTypeKindTag::Serie || t.tag() == DataTypeKindTag::LargeSerie) && t.item_field() &&
      !t.item_field()->dtype().is_nested()) {
    for (const Scalar& v : value.serie_items())
      if (std::optional<std::string> text = wire_text(registry, *t.item_field(), v)) out.push_back(std::move(*text));
    return;
  }
  if (std::optional<std::string> text = wire_text(registry, field, value)) out.push_back(std::move(*text));
}

Status write_child(const FixRegistry* registry, const Field& field, const Scalar& value, std::optional<int32_t> tag,
                   WirePairs& out, uint32_t depth);

// Where a group's delimiter (the first member of the registry's definition
// of the group `counter` counts) stands among the members an occurrence
// holds; none when the registry defines no such group or it is not held.
std::optional<std::size_t> delimiter_position(const FixRegistry* registry, int32_t counter,
                                              std::span<const Field> members) {
  const Field* definition = registry != nullptr ? registry->group_counted_by(counter) : nullptr;
  const Field* item = definition != nullptr ? definition->dtype().item_field() : nullptr;
  if (item == nullptr || item->dtype().tag() != DataTypeKindTag::Struct || item->dtype().struct_fields().empty())
    return std::nullopt;
  const Field& first = item->dtype().struct_fields().front();
  std::optional<int32_t> tag = definition_tag(first);
  if (!tag) return std::nullopt;
  for (std::size_t i = 0; i < members.size(); ++i)
    if (definition_tag(members[i]) == tag) return i;
  return std::nullopt;
}

// Sibling members in order (their tags by position, else each member's
// own). A member stating the counter of a sibling group stands aside: the
// group writes its own count. A member stating the length of a data field
// stands aside too: the data field writes its length before each value.
Status write_members(const FixRegistry* registry, std::span<const Field> members, std::span<const Scalar> vals,
                     std::span<const std::optional<int32_t>> tags, WirePairs& out, uint32_t depth) {
  const std::size_t n = std::min(members.size(), vals.size());
  std::vector<int32_t> counters;
  for (const Field& m : members) {
    if (!is_wire_group(m)) continue;
    if (Result<std::optional<int32_t>> c = fix_counter(m); c && *c) counters.push_back(**c);
  }
  std::vector<std::optional<int32_t>> member_tags(n);
  for (std::size_t i = 0; i < n; ++i) member_tags[i] = i < tags.size() ? tags[i] : definition_tag(members[i]);
  for (std::size_t i = 0; i < n; ++i) {
    std::optional<int32_t> tag = member_tags[i];
    if (tag && !is_wire_group(members[i])) {
      if (std::find(counters.begin(), counters.end(), *tag) != counters.end()) continue;
      if (is_data_length_tag(*tag)) continue;
    }
    KS_TRY(write_child(registry, members[i], vals[i], tag, out, depth));
  }
  return {};
}

// One child as wire fields: a group writes its count under its counter, then
// each occurrence's members; a component its members; a repeated field
// writes each value; a data field each value behind its length.
Status write_child(const FixRegistry* registry, const Field& field, const Scalar& value, std::optional<int32_t> tag,
                   WirePairs& out, uint32_t depth) {
  if (value.is_null() || depth > kMaxReferenceDepth) return {};
  if (is_wire_group(field)) {
    std::optional<int32_t> counter;
    if (Result<std::optional<int32_t>> c = fix_counter(field); c && *c) counter = *c;
    if (!counter) counter = tag;
    std::span<const Scalar> occurrences = value.serie_items();
    // The count states the occurrences the frame carries: an occurrence that
    // writes no field (a null one, or one whose members are all null) is no
    // occurrence to a reader, so counting it would promise one the frame lacks.
    const std::size_t count_at = out.size();
    if (counter) out.emplace_back(*counter, std::string());
    std::size_t written = 0;
    // A group that holds occurrences of which none writes a field (one
    // only given texts it refused, say) states no count: "0" would write an
    // empty group the message never stated. An empty group states its 0.
    auto state_count = [&] {
      if (!counter) return;
      if (written == 0 && !occurrences.empty()) out.resize(count_at);
      else out[count_at].second = std::to_string(written);
    };
    std::span<const Field> members = field.dtype().item_field()->dtype().struct_fields();
    std::optional<std::size_t> lead = counter ? delimiter_position(registry, *counter, members) : std::nullopt;
    if (!lead || *lead == 0) {
      for (const Scalar& occ : occurrences) {
        if (occ.is_null()) continue;
        const std::size_t before = out.size();
        KS_TRY(write_members(registry, members, occ.serie_items(), {}, out, depth + 1));
        if (out.size() > before) ++written;
      }
      state_count();
      return {};
    }
    // Each occurrence opens with the group's delimiter, or a reader starts
    // a new occurrence where this one's delimiter comes late.
    std::vector<Field> ordered;
    ordered.reserve(members.size());
    ordered.push_back(members[*lead]);
    for (std::size_t i = 0; i < members.size(); ++i)
      if (i != *lead) ordered.push_back(members[i]);
    std::vector<Scalar> vals;
    for (const Scalar& occ : occurrences) {
      if (occ.is_null()) continue;
      std::span<const Scalar> held = occ.serie_items();
      vals.clear();
      vals.push_back(*lead < held.size() ? held[*lead] : Scalar::null());
      for (std::size_t i = 0; i < held.size(); ++i)
        if (i != *lead) vals.push_back(held[i]);
      const std::size_t before = out.size();
      KS_TRY(write_members(registry, ordered, vals, {}, out, depth + 1));
      if (out.size() > before) ++written;
    }
    state_count();
    return {};
  }
  if (field.dtype().tag() == DataTypeKindTag::Struct) {
    // A component writes its members in order.
    if (!scalar::is_serie_kind(value.kind())) return {};
    return write_members(registry, field.dtype().struct_fields(), value.serie_items(), {}, out, depth + 1);
  }
  if (!tag) tag = wire_tag_of_name(field);
  if (!tag) return {};
  std::vector<std::string> texts;
  leaf_wire_texts(registry, field, value, texts);
  const bool data = is_fix_data_tag(*tag);
  for (std::string& text : texts) {
    // An empty value is no field, and SOH would end one early.
    if (text.empty() || holds_soh(tag, text)) continue;
    if (data) out.emplace_back(data_length_tag(*tag), std::to_string(text.size()));
    out.emplace_back(*tag, std::move(text));
  }
  return {};
}

void append_wire_pair(std::string& out, int32_t tag, std::string_view text, std::string_view separator) {
  out += std::to_string(tag);
  out += '=';
  out += text;
  out += separator;
}

// The pairs as written. When they begin with BeginString they are framed:
// BeginString, BodyLength (the byte count from after its own separator to
// the CheckSum field) and MsgType first, CheckSum (the byte sum modulo 256 of
// everything before it) last; a BodyLength or CheckSum the message holds is
// not written again. Without a BeginString there is no frame to compute: the
// pairs are written as held, except a held BodyLength or CheckSum, which
// measured the bytes read, not these, and would misstate them.
std::string written_pairs(const WirePairs& pairs, std::string_view separator) {
  std::string out;
  if (pairs.empty() || pairs.front().first != kBeginString) {
    for (const auto& [tag, text] : pairs)
      if (tag != kBodyLength && tag != kCheckSum) append_wire_pair(out, tag, text, separator);
    return out;
  }
  auto msgtype = std::find_if(pairs.begin() + 1, pairs.end(), [](const auto& p) { return p.first == kMsgType; });
  auto in_body = [&](auto at) { return at != msgtype && at->first != kBodyLength && at->first != kCheckSum; };
  // The body's size is known before it is written, so the frame is written
  // once, into room made for all of it.
  auto pair_size = [&](int32_t tag, std::string_view text) {
    std::size_t digits = 1;
    for (int32_t rest = tag; rest >= 10 || rest <= -10; rest /= 10) ++digits;
    return digits + (tag < 0 ? 1 : 0) + 1 + text.size() + separator.size();
  };
  std::size_t body = msgtype != pairs.end() ? pair_size(kMsgType, msgtype->second) : 0;
  for (auto at = pairs.begin() + 1; at != pairs.end(); ++at)
    if (in_body(at)) body += pair_size(at->first, at->second);
  const std::string body_length = std::to_string(body);
  out.reserve(pair_size(kBeginString, pairs.front().second) + pair_size(kBodyLength, body_length) + body +
              pair_size(kCheckSum, "000"));
  append_wire_pair(out, kBeginString, pairs.front().second, separator);
  append_wire_pair(out, kBodyLength, body_length, separator);
  if (msgtype != pairs.end()) append_wire_pair(out, kMsgType, msgtype->second, separator);
  for (auto at = pairs.begin() + 1; at != pairs.end(); ++at)
    if (in_body(at)) append_wire_pair(out, at->first, at->second, separator);
  append_wire_pair(out, kCheckSum, fix_checksum(out), separator);
  return out;
}

// The name a refusal gives a tag: the registry's, else its digits.
std::string wire_name(const FixRegistry* registry, int32_t tag) {
  const Field* def = registry ? registry->field_by_tag(tag) : nullptr;
  return def ? def->name().to_string() : std::to_string(tag);
}

// A frame states its BeginString once: another one inside it would start a
// second frame where the reader looks for the rest of this one.
Status check_one_frame(const WirePairs& pairs, const FixRegistry* registry) {
  if (pairs.empty() || pairs.front().first != kBeginString) return {};
  for (auto at = pairs.begin() + 1; at != pairs.end(); ++at)
    if (at->first == kBeginString)
      return std::unexpected(Error::invalid_record(Text::from_lossy(wire_name(registry, kBeginString)),
                                                   Text::from_static("expected one frame, got a second")));
  return {};
}

// The content pairs from `begin` on, with the values of each tag in
// `order` written in the order `order` gives: a tag's values that the row
// holds as one run are dealt out one at a time, each other pair keeping its
// place in row order before the first value that follows it. A tag whose
// pairs are not one run of as many values as `order` names (a field since
// rewritten) keeps the row's order.
void interleave_repeats(WirePairs& pairs, std::size_t begin, std::span<const int32_t> order) {
  struct Run {
    int32_t tag;
    std::size_t start, end, next;
    std::size_t wanted;
  };
  std::vector<Run> runs;
  for (int32_t tag : order) {
    auto run = std::ranges::find(runs, tag, &Run::tag);
    if (run == runs.end()) runs.push_back(Run{tag, 0, 0, 0, 1});
    else ++run->wanted;
  }
  for (Run& run : runs) {
    std::size_t count = 0, first = pairs.size(), last = 0;
    for (std::size_t i = begin; i < pairs.size(); ++i)
      if (pairs[i].first == run.tag) {
        ++count;
        first = std::min(first, i);
        last = i;
      }
    if (count == run.wanted && count > 1 && last - first + 1 == count) {
      run.start = run.next = first;
      run.end = last + 1;
    } else {
      run.wanted = 0;
    }
  }
  std::erase_if(runs, [](const Run& run) { return run.wanted == 0; });
  if (runs.empty()) return;
  auto in_run = [&](std::size_t i) {
    return std::ranges::any_of(runs, [&](const Run& run) { return i >= run.start && i < run.end; });
  };
  WirePairs out(pairs.begin(), pairs.begin() + std::ptrdiff_t(begin));
  out.reserve(pairs.size());
  std::vector<bool> written(pairs.size(), false);
  std::size_t flushed = begin;
  for (int32_t tag : order) {
    auto run = std::ranges::find(runs, tag, &Run::tag);
    if (run == runs.end() || run->next == run->end) continue;
    for (; flushed < run->next; ++flushed)
      if (!written[flushed] && !in_run(flushed)) {
        out.push_back(std::move(pairs[flushed]));
        written[flushed] = true;
      }
    out.push_back(std::move(pairs[run->next]));
    written[run->next++] = true;
  }
  for (std::size_t i = begin; i < pairs.size(); ++i)
    if (!written[i]) out.push_back(std::move(pairs[i]));
  pairs = std::move(out);
}

}  // namespace

void FixMsg::held_pairs(WirePairs& leading, WirePairs& trailing, bool (*skip)(const void*, int32_t),
                        const void* context) const {
  auto skipped = [&](int32_t tag) { return skip != nullptr && skip(context, tag); };
  auto push_fact = [&](WirePairs& out, int32_t tag) {
    if (skipped(tag)) return;
    // Only a sending time the message stated goes back on the wire.
    if (tag == 52 && !stated_sendingtime_) return;
    if (std::optional<Scalar> v = typed_fact(tag))
      if (std::optional<std::string> text = entry_text(*v); text && !text->empty() && !holds_soh(tag, *text))
        out.emplace_back(tag, std::move(*text));
  };
  for (int32_t tag : kFrameHeader) push_fact(leading, tag);
  for (int32_t tag : lifted_tags()) push_fact(leading, tag);
  // The free text is content the sender wrote: it goes back on the wire.
  if (text_ && !skipped(58) && !text_->empty() && !holds_soh(58, *text_)) leading.emplace_back(58, *text_);
  // The signature follows the length of what it holds.
  std::optional<Scalar> signature = typed_fact(89);
  std::optional<std::string> signed_bytes = signature ? entry_text(*signature) : std::nullopt;
  for (int32_t tag : kFrameTrailer) {
    // SignatureLength is written with the signature it measures, never alone.
    if (tag == 93) continue;
    if (tag == 89 && signed_bytes) {
      if (skipped(89)) continue;
      trailing.emplace_back(93, std::to_string(signed_bytes->size()));
      trailing.emplace_back(89, std::move(*signed_bytes));
      continue;
    }
    push_fact(trailing, tag);
  }
}

FixMsg::HeldEntries FixMsg::held_entries(bool (*skip)(const void*, int32_t), const void* context) const {
  WirePairs leading, trailing;
  held_pairs(leading, trailing, skip, context);
  auto entries = [&](WirePairs& pairs) {
    std::vector<Entry> out;
    out.reserve(pairs.size());
    for (auto& [tag, text] : pairs) {
      Entry e;
      e.tag = tag;
      e.name = wire_name(registry_.get(), tag);
      e.value = std::move(text);
      out.push_back(std::move(e));
    }
    return out;
  };
  return HeldEntries{entries(leading), entries(trailing)};
}

namespace {

// The content of a wide message held as plain records, written straight
// from them as write_members writes the fields they stand for: the fields
// and row are never made for it (a field per key costs far more than the
// key's bytes). Answers false, writing nothing, when a child held as its
// own field is a group: the groups' order rules need the made fields.
bool write_plain_children(const FixRegistry* registry, const PlainChildren& p, WirePairs& out) {
  const std::size_t n = p.size();
  for (std::size_t i = 0; i < n; ++i)
    if (p.is_own(i) && is_wire_group(p.own_child(i).first)) return false;
  auto tag_at = [&](std::size_t i) -> std::optional<int32_t> {
    if (std::optional<int32_t> tag = p.tag(i)) return tag;
    if (p.is_own(i)) return definition_tag(p.own_child(i).first);
    return std::nullopt;
  };
  for (std::size_t i = 0; i < n; ++i) {
    std::optional<int32_t> tag = tag_at(i);
    // A data field writes its length itself, before each value.
    if (tag && is_data_length_tag(*tag)) continue;
    if (p.is_own(i)) {
      const auto& [field, value] = p.own_child(i);
      (void)write_child(registry, field, value, tag, out, 0);
      continue;
    }
    if (!tag) tag = parse_tag(p.name(i));
    std::string_view text = p.value(i);
    // An empty value is no field, and SOH would end one early.
    if (!tag || is_data_length_tag(*tag) || text.empty() || holds_soh(tag, text)) continue;
    if (is_fix_data_tag(*tag)) out.emplace_back(data_length_tag(*tag), std::to_string(text.size()));
    out.emplace_back(*tag, std::string(text));
  }
  return true;
}

}  // namespace

Result<std::vector<std::pair<int32_t, std::string>>> FixMsg::wire_entries() const {
  WirePairs out, trailing;
  held_pairs(out, trailing);
  const std::size_t content_begin = out.size();
  if (const PlainChildren* p = plain()) {
    // Room for a pair per child and the trailer: a million pairs grown by
    // doubling would hold two copies at once.
    out.reserve(out.size() + p->size() + trailing.size());
    if (write_plain_children(registry_.get(), *p, out)) {
      if (!repeat_order_.empty()) interleave_repeats(out, content_begin, repeat_order_);
      for (auto& pair : trailing) out.push_back(std::move(pair));
      return out;
    }
  }
  std::span<const Field> kids = children();
  std::span<const Scalar> vals = row().serie_items();
  std::span<const std::optional<int32_t>> tags = child_tags();
  // A field of the message under a tag some group of it also counts among
  // its members goes ahead of the groups: behind one, a reader takes it for
  // the group's.
  std::vector<int32_t> member_tags;
  for (const Field& kid : kids)
    if (is_wire_group(kid))
      for (const Field& m : kid.dtype().item_field()->dtype().struct_fields())
        if (std::optional<int32_t> t = definition_tag(m)) member_tags.push_back(*t);
  if (member_tags.empty()) {
    KS_TRY(write_members(registry_.get(), kids, vals, tags, out, 0));
  } else {
    const std::size_t n = std::min(kids.size(), vals.size());
    std::vector<Field> ahead_fields, rest_fields;
    std::vector<Scalar> ahead_vals, rest_vals;
    std::vector<std::optional<int32_t>> ahead_tags, rest_tags;
    for (std::size_t i = 0; i < n; ++i) {
      std::optional<int32_t> t = i < tags.size() ? tags[i] : definition_tag(kids[i]);
      // Data fields and their lengths stay together where they stand.
      bool ahead = t && !is_wire_group(kids[i]) && !is_fix_data_tag(*t) && !is_fix_data_tag(*t + 1) && *t != 93 &&
                   std::ranges::find(member_tags, *t) != member_tags.end();
      (ahead ? ahead_fields : rest_fields).push_back(kids[i]);
      (ahead ? ahead_vals : rest_vals).push_back(vals[i]);
      (ahead ? ahead_tags : rest_tags).push_back(t);
    }
    KS_TRY(write_members(registry_.get(), ahead_fields, ahead_vals, ahead_tags, out, 0));
    KS_TRY(write_members(registry_.get(), rest_fields, rest_vals, rest_tags, out, 0));
  }
  if (!repeat_order_.empty()) interleave_repeats(out, content_begin, repeat_order_);
  for (auto& pair : trailing) out.push_back(std::move(pair));
  return out;
}

std::vector<FixAnomaly> FixMsg::unwritable_fields() const {
  std::vector<FixAnomaly> out;
  auto name_of = [&](int32_t tag) { return wire_name(registry_.get(), tag); };
  for (const auto& [tag, value] : facts_)
    if (std::optional<std::string_view> text = leaf_text(value); text && holds_soh(tag, *text))
      out.push_back({name_of(tag), std::string(kSohReason)});
  if (text_ && holds_soh(58, *text_)) out.push_back({name_of(58), std::string(kSohReason)});
  if (const PlainChildren* p = plain()) {
    // Plain children are text leaves: read where they stand.
    for (std::size_t i = 0; i < p->size(); ++i) {
      std::optional<int32_t> tag = p->tag(i);
      if (p->is_own(i)) {
        const auto& [field, value] = p->own_child(i);
        collect_unwritable(std::span<const Field>(&field, 1), std::span<const Scalar>(&value, 1),
                           std::span<const std::optional<int32_t>>(&tag, 1), out, 0);
        continue;
      }
      if (!tag) tag = parse_tag(p->name(i));
      // An untagged text the registry names is a spelling that lost to its
      // field's own, kept beside it (its column marked "FIX:alias").
      if (!tag && !(registry_ && registry_->field_by_name(p->name(i))))
        out.push_back({std::string(p->name(i)), untagged_reason(p->name(i))});
      else if (holds_soh(tag, p->value(i))) out.push_back({std::string(p->name(i)), std::string(kSohReason)});
    }
    return out;
  }
  collect_unwritable(children(), row().serie_items(), child_tags(), out, 0);
  return out;
}

Result<std::string> FixMsg::into_bytes(char separator) const {
  KS_ASSIGN_OR_RETURN(WirePairs pairs, wire_entries());
  KS_TRY(check_one_frame(pairs, registry_.get()));
  return written_pairs(pairs, std::string_view(&separator, 1));
}

namespace {

// The refusal names the entry by the content's own spelling (a key the
// registry does not define keeps the name its message gave it); a fact
// held apart from the content takes the registry's name.
std::string refused_entry_name(const FixMsg& message, const FixRegistry* registry, int32_t tag, std::string_view text) {
  std::vector<FixMsg::Entry> pending = message.content_entries();
  std::ranges::reverse(pending);  // taken from the back: pre-order
  while (!pending.empty()) {
    FixMsg::Entry entry = std::move(pending.back());
    pending.pop_back();
    if (entry.tag == tag && entry.value == text) return entry.name;
    for (auto it = entry.children.rbegin(); it != entry.children.rend(); ++it) pending.push_back(std::move(*it));
  }
  return wire_name(registry, tag);
}

}  // namespace

Result<std::string> FixMsg::into_text(std::string_view separator) const {
  KS_ASSIGN_OR_RETURN(WirePairs pairs, wire_entries());
  KS_TRY(check_one_frame(pairs, registry_.get()));
  for (const auto& [tag, text] : pairs) {
    // A value is text only when it is printable UTF-8 (a data field's bytes
    // may be neither).
    if (message_internal::holds_wire_control(text) || !is_valid_utf8(text)) {
      return std::unexpected(Error::invalid_record(Text::from_lossy(refused_entry_name(*this, registry_.get(), tag, text)),
                                                   Text::from_static("expected a printable value, got a control byte")));
    }
  }
  return written_pairs(pairs, separator);
}

}  // namespace kestrum::fix
