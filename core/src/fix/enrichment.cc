/*
 * Passes a stream of FIX messages through one at a time, dropping repeats and filling in
 * instrument facts learned from messages with the same ISIN. Each pulled message is reduced to a
 * text key; a key seen before ends its path there. Otherwise the CFI code and identifiers it
 * states are merged into the record of its ISIN, and what that record holds unopposed is then
 * written back into the message. Facts on which two messages disagree are marked as conflicts and
 * are not handed out again. The key is taken before completion, so added facts cannot alter it.
 */
#include "kestrum/fix/enrichment.h"

#include <algorithm>
#include <charconv>

#include "kestrum/fix/instants.h"
#include "kestrum/fix/message_access.h"
#include "kestrum/fix/security_statement.h"
#include "kestrum/security_code/cfi.h"
#include "kestrum/securityid/security_id.h"

namespace kestrum::fix {
namespace {

// A flat charge per ISIN, whatever its record really holds. Under an allowance of 64 MiB it admits
// 67,108,864 / 2048 = 32,768 ISINs, so the allowance then runs out before the count limit below.
constexpr uint64_t kIsinCharge = 2048;
constexpr std::size_t kMostIsins = 65'536;

// The value of a tag as its FIX text, whatever field type reads it (a
// sequence number typed as an integer still names the delivery): read in
// place where it is text, else spelled into `spelled`; a value made for the
// lookup is held in `made`, which the text may point into.
std::optional<std::string_view> tag_text(const FixMsg& m, int32_t tag, std::optional<Scalar>& made,
                                         std::string& spelled) {
  const Scalar* v = MessageAccess::find_by_tag(m, tag, made);
  // A null value counts as absent, so both give the same key part.
  if (!v || v->is_null()) return std::nullopt;
  if (std::optional<std::string_view> text = scalar::scalar_text(*v)) return text;
  std::optional<std::string> wire = entry_text(*v);
  if (!wire) return std::nullopt;
  spelled = std::move(*wire);
  return std::string_view(spelled);
}

void append_decimal(std::string& key, uint64_t v) {
  // The largest uint64_t, 18446744073709551615, has exactly 20 digits, so the conversion always
  // fits.
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
  key.append(digits, end);
}

// The length prefix keeps neighbouring parts apart: "AB" then "C" gives "2:AB1:C", while "A" then
// "BC" gives "1:A2:BC".
void part(std::string& key, std::string_view v) {
  append_decimal(key, v.size());
  key.push_back(':');
  key += v;
}

// An absent value writes "-;" and an empty text writes "0:", so the two never share a key.
void part(std::string& key, std::optional<std::string_view> v) {
  if (!v) {
    key += "-;";
    return;
  }
  part(key, *v);
}

void part(std::string& key, uint64_t v) {
  append_decimal(key, v);
  key.push_back(';');
}

// The part a tag's value names.
void tag_part(std::string& key, const FixMsg& m, int32_t tag, std::string& spelled) {
  std::optional<Scalar> made;
  part(key, tag_text(m, tag, made, spelled));
}

bool flag_set(const FixMsg& m, int32_t tag) {
  std::optional<Scalar> made;
  const Scalar* v = MessageAccess::find_by_tag(m, tag, made);
  if (!v || v->is_null()) return false;
  if (v->kind() == scalar::ScalarKind::Boolean) return v->as_bool();
  std::optional<std::string_view> t = scalar::scalar_text(*v);
  return t && t->size() == 1 && ((*t)[0] == 'Y' || (*t)[0] == 'y');
}

// A message flagged as a possible duplicate (43) or resend (97) is timed by its original sending
// time (122), so it gets the key of its first delivery. If 122 is missing or unreadable, the
// stated sending time is used, and failing that the event's own time.
int64_t effective_sending_time(const FixMsg& m) {
  if (flag_set(m, 43) || flag_set(m, 97))
    if (std::optional<Scalar> orig = m.get_by_tag(122))
      if (std::optional<int64_t> ns = temporal_nanos(*orig)) return *ns;
  return m.stated_sendingtime() ? m.sendingtime() : m.event().currunix;
}

// Looks at the four letters after category and group: "ESXXXX" states no attribute, "ESVXXX"
// states one.
bool states_attribute(std::string_view cfi) {
  for (std::size_t i = 2; i < cfi.size() && i < 6; ++i)
    if (cfi[i] != 'X') return true;
  return false;
}

// Some position where both letters are stated (not X) and differ.
bool letters_conflict(std::string_view a, std::string_view b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
    if (a[i] != 'X' && b[i] != 'X' && a[i] != b[i]) return true;
  return false;
}

}  // namespace

void repeat_key(const FixMsg& m, std::string& key) {
  key.clear();
  // Sequence number and sender stay in use together until the key is finished, so each has its own
  // buffers; the other tags are written at once and can share one.
  std::optional<Scalar> seq_made, sender_made;
  std::string seq_spelled, sender_spelled, spelled;
  const std::optional<std::string_view> seq = tag_text(m, 34, seq_made, seq_spelled);
  const std::optional<std::string_view> sender = tag_text(m, 49, sender_made, sender_spelled);
  // The leading "h;" or "e;" keeps the two forms of key from ever being equal. Without both
  // sequence number and sender, the event's uuid takes the place of the session facts and the
  // sending time.
  if (seq && sender) {
    key += "h;";
    part(key, m.beginstring());
    part(key, sender);
    for (int32_t tag : {56, 50, 57, 142, 143, 65032, 65008}) tag_part(key, m, tag, spelled);
    part(key, seq);
    part(key, uint64_t(effective_sending_time(m)));
  } else {
    key += "e;";
    for (int32_t tag : {65032, 65008, 385}) tag_part(key, m, tag, spelled);
    const auto& uuid = m.event().curruuid;
    part(key, std::string_view(reinterpret_cast<const char*>(uuid.data()), uuid.size()));
    part(key, seq);
  }
  // The digest ends both forms, so messages that share session facts and number but differ in
  // digest are both delivered.
  part(key, m.event().currhashcode);
}

EnrichedMessageStream::EnrichedMessageStream(Pull pull, uint64_t allowance_cap, std::vector<std::string> silent)
    : pull_(std::move(pull)), cap_(allowance_cap), silent_(std::move(silent)) {}

// A slot goes from unset to a held text to Conflict, and nothing leads out of Conflict. A CFI code
// counts when its category is known and it states some attribute. With "ESVXXX" held, "ESNXXX"
// differs at a stated letter and makes the slot a Conflict; codes that do not clash are merged.
void EnrichedMessageStream::remember(Instrument& record, const std::optional<std::string>& cfi,
                                     const std::vector<std::pair<std::string, std::string>>& ids) {
  if (cfi && !std::holds_alternative<Conflict>(record.cfi) &&
      !(std::holds_alternative<std::string>(record.cfi) && std::get<std::string>(record.cfi) == *cfi) &&
      security_code::lookup_cfi_category(*cfi) && states_attribute(*cfi)) {
    if (std::holds_alternative<std::monostate>(record.cfi)) {
      record.cfi = *cfi;
    } else {
      const std::string held = std::get<std::string>(record.cfi);
      if (letters_conflict(held, *cfi)) record.cfi = Conflict{};
      else if (std::optional<std::string> merged = security_code::merge_cfi_codes(held, *cfi)) record.cfi = *merged;
    }
  }
  for (const auto& [source, code] : ids) {
    auto slot = std::find_if(record.ids.begin(), record.ids.end(), [&](const auto& s) { return s.first == source; });
    if (slot == record.ids.end()) {
      record.ids.emplace_back(source, code);
      continue;
    }
    if (std::holds_alternative<std::monostate>(slot->second)) slot->second = code;
    else if (std::holds_alternative<std::string>(slot->second) && std::get<std::string>(slot->second) != code)
      slot->second = Conflict{};
  }
}

// Fills gaps and leaves alone what the message states itself. A Conflict slot holds no text, so it
// adds nothing.
void EnrichedMessageStream::complete(HeldMessage& held, const Instrument& record) {
  const FixMsg& read = held.get();
  std::optional<std::string> cfi = read.event().cficode;
  bool cfi_changed = false;
  if (const auto* held = std::get_if<std::string>(&record.cfi)) {
    if (!cfi) {
      cfi = *held;
      cfi_changed = true;
    } else if (*cfi != *held) {
      std::optional<std::string> merged = security_code::merge_cfi_codes(*cfi, *held);
      if (merged && *merged != *cfi && !letters_conflict(*cfi, *merged)) {
        // Every letter the message states must survive the merge. For "ESVXXX", a merged "ESVUXX"
        // is taken, but "ESXUXX" is refused: letters_conflict passes over the X, while this loop
        // sees that the V is lost.
        bool agrees = true;
        for (std::size_t i = 0; i < cfi->size() && i < merged->size(); ++i)
          agrees = agrees && ((*cfi)[i] == 'X' || (*cfi)[i] == (*merged)[i]);
        if (agrees) {
          cfi = merged;
          cfi_changed = true;
        }
      }
    }
  }
  // Holds copies, not views, because the message may be replaced by an owned copy before they are
  // written.
  std::vector<std::pair<std::string, std::string>> added;
  for (const auto& [source, slot] : record.ids)
    if (const auto* code = std::get_if<std::string>(&slot))
      if (!read.event().securityids.contains(source)) added.emplace_back(source, *code);
  if (!cfi_changed && added.empty()) return;
  // Only now is the message changed: one read in place is copied first.
  FixMsg& message = held.own();
  if (cfi_changed) (void)message.set_by_tag(461, Scalar::string(Text::copy_unchecked(*cfi)));
  for (const auto& [source, code] : added) {
    if (source == "BLOOMBERG") {
      (void)message.set_by_tag(65059, Scalar::string(Text::copy_unchecked(code)));
    } else if (source == "FIGI") {
      (void)message.set_by_tag(65061, Scalar::string(Text::copy_unchecked(code)));
    } else if (Result<securityid::SecurityId> id = securityid::build_security_id(source, code)) {
      // Where the wire form holds it: the alternative identifiers group, or,
      // for a registry without one, the message's own SecurityID pair while
      // it is free.
      (void)state_security_id(message, *id);
    }
  }
}

bool EnrichedMessageStream::admit(HeldMessage& held) {
  const FixMsg& message = held.get();
  repeat_key(message, key_);
  if (!seen_.insert(key_)) return false;
  const auto& ids = message.event().securityids;
  auto isin = ids.find("ISIN");
  if (isin == ids.end()) return true;
  auto found = memory_.find(isin->second);
  // A new ISIN needs room under both limits; one already remembered goes on learning after they
  // are reached.
  if (found == memory_.end() && memory_.size() < kMostIsins && total_ + kIsinCharge <= cap_) {
    total_ += kIsinCharge;
    found = memory_.emplace(isin->second, Instrument{}).first;
  }
  if (found != memory_.end()) {
    // The ISIN is the record's key, so it is not stored again. Silent sources are never learned,
    // hence never added to other messages.
    std::vector<std::pair<std::string, std::string>> remembered;
    for (const auto& [source, code] : ids)
      if (source != "ISIN" && std::find(silent_.begin(), silent_.end(), source) == silent_.end())
        remembered.emplace_back(source, code);
    // Learning comes before completing, so a conflict this message raises already keeps the
    // disputed fact from being filled in.
    remember(found->second, message.event().cficode, remembered);
    complete(held, found->second);
  }
  return true;
}

std::optional<Result<HeldMessage>> EnrichedMessageStream::next() {
  for (;;) {
    // The end of the stream and a failed read return before admit is reached; a dropped repeat
    // leads to the next pull.
    std::optional<Result<HeldMessage>> item = pull_();
    if (!item || !*item || admit(**item)) return item;
  }
}

}  // namespace kestrum::fix
