// The typed facts of a FixMsg as Python values, read live from the message
// under a shared borrow, and the conversions the holder snapshots share.
#include <algorithm>
#include <string>
#include <utility>

#include "kestrum/fix/market.h"
#include "kspy/fix/fix_values.h"
#include "kspy/glue/slots.h"
#include "kspy/glue/text.h"
#include "kspy/scalar/scalar_object.h"

namespace kestrum::py {

using fix::FixMsg;

// ---- Shared conversions -----------------------------------------------------------------------

PyResult<Ref> uuid_answer(const uuid::UuidBytes& id) { return new_scalar_object(Scalar::uuid(id)); }

// Appends to a list that starts empty, so a failure part way never leaves unfilled slots in it.
// PyList_Append takes its own reference, which leaves each item's Ref free to drop the one it
// holds. Order and duplicates are kept, and no ids gives an empty list, not None.
PyResult<Ref> uuid_list(const std::vector<uuid::UuidBytes>& ids) {
  KS_PY_ASSIGN(Ref list, checked(PyList_New(0)));
  for (const uuid::UuidBytes& id : ids) {
    KS_PY_ASSIGN(Ref item, uuid_answer(id));
    if (PyList_Append(list.get(), item.get()) < 0) return error_set();
  }
  return list;
}

PyResult<Ref> code_answer(scalar::ScalarKind kind, std::string_view text) {
  return new_scalar_object(Scalar::code(kind, Text::from_lossy(text)));
}

// Only a missing text becomes None. A text that is present but empty still goes to code_answer.
PyResult<Ref> optional_code_answer(scalar::ScalarKind kind, const std::optional<std::string>& text) {
  if (!text) return Ref::none();
  return code_answer(kind, *text);
}

// The count is a whole number of the smallest units, and kLaneScale tells the scalar where the
// decimal point sits. Every decimal answered through here must therefore already be held at that
// scale.
PyResult<Ref> decimal18_answer(const std::optional<graph::int128>& count) {
  if (!count) return Ref::none();
  return new_scalar_object(Scalar::d128(*count, graph::kLaneScale));
}

// Python dicts keep insertion order, so sorting first makes the result independent of the order of
// the pairs. With duplicate keys the last pair wins, because the stable sort keeps their order and
// each insert overwrites: (b,1), (a,2), (b,3) sorts to a2, b1, b3 and gives {a: 2, b: 3}. An
// unstable sort would leave the winner open.
PyResult<Ref> sorted_pairs_dict(const std::vector<std::pair<std::string, std::string>>& pairs) {
  // Sorts pointers rather than copies of the strings. They point into pairs, which must stay
  // unchanged until the last insert.
  std::vector<const std::pair<std::string, std::string>*> sorted;
  sorted.reserve(pairs.size());
  for (const auto& p : pairs) sorted.push_back(&p);
  // std::string compares as unsigned bytes: the keys' UTF-8 byte order.
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  KS_PY_ASSIGN(Ref dict, checked(PyDict_New()));
  for (const auto* p : sorted) {
    KS_PY_ASSIGN(Ref key, py_text(p->first));
    KS_PY_ASSIGN(Ref value, py_text(p->second));
    if (PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return error_set();
  }
  return dict;
}

// No sort is needed here, since std::map already iterates in key order and holds each key once.
PyResult<Ref> text_map_dict(const std::map<std::string, std::string, std::less<>>& map) {
  KS_PY_ASSIGN(Ref dict, checked(PyDict_New()));
  for (const auto& [k, v] : map) {
    KS_PY_ASSIGN(Ref key, py_text(k));
    KS_PY_ASSIGN(Ref value, py_text(v));
    if (PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return error_set();
  }
  return dict;
}

// A missing lane is None, while a lane that is present gives a dict with all six keys, where a
// missing fact is a None value. Callers can index any key once they know the lane is there.
PyResult<Ref> lane_answer(const std::optional<graph::Lane>& lane) {
  if (!lane) return Ref::none();
  KS_PY_ASSIGN(Ref dict, checked(PyDict_New()));
  // Takes the conversion's result whole, error included, so each line below needs one check for
  // both a failed conversion and a failed insert. The dict takes its own reference to the value.
  auto put = [&](const char* key, PyResult<Ref> value) -> PyStatus {
    if (!value) return std::unexpected(value.error());
    if (PyDict_SetItemString(dict.get(), key, value->get()) < 0) return error_set();
    return {};
  };
  KS_PY_TRY(put("price", decimal18_answer(lane->price)));
  KS_PY_TRY(put("spotrate", decimal18_answer(lane->spotrate)));
  KS_PY_TRY(put("forwardpoints", decimal18_answer(lane->forwardpoints)));
  KS_PY_TRY(put("currency", optional_code_answer(scalar::ScalarKind::Ccy, lane->currency)));
  KS_PY_TRY(put("quantity", decimal18_answer(lane->quantity)));
  // Both arms of the conditional need one type, hence the explicit PyResult around the None.
  KS_PY_TRY(put("unit", lane->unit ? py_text(*lane->unit) : PyResult<Ref>(Ref::none())));
  return dict;
}

namespace {

// Turns one entry into (tag, name, value, children), calling itself for the children first, so the
// C++ stack grows with the nesting depth. A leaf has an empty list as its children: tag 5, name
// "x" and text "y" give (5, "x", "y", []).
PyResult<Ref> entry_tuple(const FixMsg::Entry& entry) {
  KS_PY_ASSIGN(Ref children, checked(PyList_New(0)));
  for (const FixMsg::Entry& child : entry.children) {
    KS_PY_ASSIGN(Ref item, entry_tuple(child));
    if (PyList_Append(children.get(), item.get()) < 0) return error_set();
  }
  KS_PY_ASSIGN(Ref tag, checked(PyLong_FromLong(entry.tag)));
  KS_PY_ASSIGN(Ref name, py_text(entry.name));
  // Stays None when the entry has no value. The branches below assign to this variable and do not
  // declare a new one.
  Ref value = Ref::none();
  if (entry.value && entry.bytes) {
    // A data field's value is its bytes, whatever they spell.
    KS_PY_ASSIGN(value, checked(PyBytes_FromStringAndSize(entry.value->data(), Py_ssize_t(entry.value->size()))));
  } else if (entry.value) {
    KS_PY_ASSIGN(value, py_text(*entry.value));
  }
  // PyTuple_Pack takes its own references, so the four Refs release theirs as usual on return.
  return checked(PyTuple_Pack(4, tag.get(), name.get(), value.get(), children.get()));
}

PyResult<Ref> opt_text(const std::optional<std::string>& t) {
  if (!t) return Ref::none();
  return py_text(*t);
}

// The stated decimal of a tag (a typed fact or the row's value).
std::optional<graph::int128> tag_decimal(const FixMsg& m, int32_t tag) {
  // Two cases end up empty: the message has no value for the tag, or decimal18_of_scalar gives
  // nothing for the one it has.
  std::optional<Scalar> v = m.get_by_tag(tag);
  if (!v) return std::nullopt;
  return fix::decimal18_of_scalar(*v);
}

// One body for all getters that differ only in their tag. The tag is a template argument, so each
// use is a plain function of self, like the other getters.
template <int32_t Tag>
PyResult<Ref> tag_decimal_answer(Borrowed self) {
  KS_PY_ASSIGN(FixMsgRead r, read_fixmsg(self));
  return decimal18_answer(tag_decimal(r.msg, Tag));
}

}  // namespace

// The read guard stays in scope for the whole walk, as the entries are converted straight from the
// message. A failed conversion drops the partial list and returns the error.
PyResult<Ref> fixmsg_entries(Borrowed self) {
  KS_PY_ASSIGN(FixMsgRead r, read_fixmsg(self));
  KS_PY_ASSIGN(Ref list, checked(PyList_New(0)));
  for (const FixMsg::Entry& entry : r.msg.content_entries()) {
    KS_PY_ASSIGN(Ref item, entry_tuple(entry));
    if (PyList_Append(list.get(), item.get()) < 0) return error_set();
  }
  return list;
}

// ---- Event facts ------------------------------------------------------------------------------

PyResult<Ref> fixmsg_msgcat(Borrowed self) {
  KS_PY_ASSIGN(FixMsgRead r, read_fixmsg(self));
  // Tests the optional before reading it; dereferencing an empty one would be undefined behaviour.
  if (!r.msg.event().msgcat) return Ref::none();
  return checked(PyLong_FromLong(*r.msg.event().msgcat));
}
PyResult<Ref> fixmsg_state(Borrowed self) {
  KS_PY_ASSIGN(FixMsgRead r, read_fixmsg(self));
  return code_answer(scalar::ScalarKind::State, r.msg.event().state);
}
PyResult<Ref> fixmsg_prevuuid(Borrowed self) {
  KS_PY_ASSIGN(FixMsgRead r, read_fixmsg(self));
  if (!r.msg.event().prevuuid) return Ref::none();
  return uuid_answer(*r.msg.event().prevuuid);
}
PyResult<Ref> fixmsg_srcuuids(Borrowed self) {
  KS_PY_ASSIGN(FixMsgRead r, read_fixmsg(self));
  return uuid_list(r.msg.event().srcuuids);
}
PyResult<Ref> fixmsg_price(Borrowed self) {
  KS_PY_ASSIGN(FixMsgRead r, read_fixmsg(self));
  // Goes through event_value_of, which composes the whole event anew on each access, instead of
  // the held facts that msgcat and state read. The temporary event lives until the end of the full
  // expression, so passing a reference to its member is sound here, but keeping that reference for
  // a later statement would not be.
  return decimal18_answer(event_value_of(r.msg).price);
}
PyResult<Ref> fixmsg_currency(Borrowed self) {
  KS_PY_ASSIGN(FixMsgRead r, read_fixmsg(self));
  return code_answer(scalar::ScalarKind::Ccy, event_value_of(r.msg).currency);
}
PyResult<Ref> fixmsg_quantity(Borrowed self) {
  KS_PY_ASSIGN(FixMsgRead r, read_fixmsg(self));
  return decimal18_answer(event_value_of(r.msg).quantity);
}
PyResult<Ref> fixmsg_unit(Borrowed self) {
  KS_PY_ASSIGN(FixMsgRead r, read_fixmsg(self));
  return py_text(event_value_of(r.msg).unit);
}
PyResult<Ref> fixmsg_side(Borrowed self) {
  KS_PY_ASSIGN(FixMsgRead r, read_fixmsg(self));
  return new_scalar_object(Scalar::side(r.msg.event().side));
}
PyResult<Ref> fixmsg_securityids(Borrowed self) {
  KS_PY_ASSIGN(FixMsgRead r, read_fixmsg(self));
  return text_map_dict(r.msg.event().securityids);
}
PyResult<Ref> fixmsg_cficode(Borrowed self) {
  KS_PY_ASSIGN(FixMsgRead r, read_fixmsg(self));
  // Read from the held event directly. event_value_of copies the same field over its own result,
  // so a snapshot taken from this message states the same code.
  return optional_code_answer(scalar::ScalarKind::CfiCode, r.msg.event().cficode);
}
PyResult<Ref> fixmsg_miccode(Borrowed self) {
  KS_PY_ASSIGN(FixMsgRead r, read_fixmsg(self));
  return optional_code_answer(scalar::ScalarKind::MicCode, r.msg.event().miccode);
}
// These getters look their tag up in the message through get_by_tag and do not read the event
// facts, unlike prevpx and prevqty below.
PyResult<Ref> fixmsg_lastpx(Borrowed self) { return tag_decimal_answer<31>(self); }
PyResult<Ref> fixmsg_lastqty(Borrowed self) { return tag_decimal_answer<32>(self); }
PyResult<Ref> fixmsg_lastspotrate(Borrowed self) { return tag_decimal_answer<194>(self); }
PyResult<Ref> fixmsg_lastforwardpoints(Borrowed self) { return tag_decimal_answer<195>(self); }
PyResult<Ref> fixmsg_bidspotrate(Borrowed self) { return tag_decimal_answer<188>(self); }
PyResult<Ref> fixmsg_bidforwardpoints(Borrowed self) { return tag_decimal_answer<189>(self); }
PyResult<Ref> fixmsg_offerspotrate(Borrowed self) { return tag_decimal_answer<190>(self); }
PyResult<Ref> fixmsg_offerforwardpoints(Borrowed self) { return tag_decimal_answer<191>(self); }
PyResult<Ref> fixmsg_avgpx(Borrowed self) { return tag_decimal_answer<6>(self); }
PyResult<Ref> fixmsg_cumqty(Borrowed self) { return tag_decimal_answer<14>(self); }
PyResult<Ref> fixmsg_leavesqty(Borrowed self) { return tag_decimal_answer<151>(self); }
PyResult<Ref> fixmsg_prevpx(Borrowed self) {
  KS_PY_ASSIGN(FixMsgRead r, read_fixmsg(self));
  return decimal18_answer(r.msg.event().prevpx);
}
PyResult<Ref> fixmsg_prevqty(Borrowed self) {
  KS_PY_ASSIGN(FixMsgRead r, read_fixmsg(self));
  return decimal18_answer(r.msg.event().prevqty);
}
PyResult<Ref> fixmsg_spotrate(Borrowed self) {
  KS_PY_ASSIGN(FixMsgRead r, read_fixmsg(self));
  return decimal18_answer(event_value_of(r.msg).spotrate);
}
PyResult<Ref> fixmsg_forwardpoints(Borrowed self) {
  KS_PY_ASSIGN(FixMsgRead r, read_fixmsg(self));
  return decimal18_answer(event_value_of(r.msg).forwardpoints);
}
PyResult<Ref> fixmsg_ticker(Borrowed self) {
  KS_PY_ASSIGN(FixMsgRead r, read_fixmsg(self));
  return opt_text(r.msg.event().ticker);
}
PyResult<Ref> fixmsg_tif(Borrowed self) {
  KS_PY_ASSIGN(FixMsgRead r, read_fixmsg(self));
  return opt_text(r.msg.event().tif);
}
PyResult<Ref> fixmsg_tradable(Borrowed self) {
  KS_PY_ASSIGN(FixMsgRead r, read_fixmsg(self));
  // Three answers are possible: None when nothing is stated, otherwise True or False.
  if (!r.msg.event().tradable) return Ref::none();
  return bool_object(*r.msg.event().tradable);
}
PyResult<Ref> fixmsg_accountids(Borrowed self) {
  KS_PY_ASSIGN(FixMsgRead r, read_fixmsg(self));
  return text_map_dict(r.msg.event().accountids);
}
PyResult<Ref> fixmsg_userids(Borrowed self) {
  KS_PY_ASSIGN(FixMsgRead r, read_fixmsg(self));
  return text_map_dict(r.msg.event().userids);
}
PyResult<Ref> fixmsg_altids(Borrowed self) {
  KS_PY_ASSIGN(FixMsgRead r, read_fixmsg(self));
  return text_map_dict(r.msg.event().altids);
}
PyResult<Ref> fixmsg_bid(Borrowed self) {
  KS_PY_ASSIGN(FixMsgRead r, read_fixmsg(self));
  // The lane is part of the composed event, so bid and ask each compose it once per access. The
  // dict is new each time, and changing it does not touch the message.
  return lane_answer(event_value_of(r.msg).bid);
}
PyResult<Ref> fixmsg_ask(Borrowed self) {
  KS_PY_ASSIGN(FixMsgRead r, read_fixmsg(self));
  return lane_answer(event_value_of(r.msg).ask);
}

}  // namespace kestrum::py
