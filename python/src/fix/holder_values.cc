// FixHeader, FixCapture and OperationEventData: frozen snapshots of a
// message's holders. Each owns plain copies of its facts; it reads, prints,
// hashes, compares and copies itself, and has no constructor.
#include <string>
#include <utility>

#include "kestrum/fix/market.h"
#include "kestrum/hash/siphash.h"
#include "kestrum/scalar/scalar.h"
#include "kestrum/uuid/uuid.h"
#include "kspy/fix/fix_objects.h"
#include "kspy/fix/fix_values.h"
#include "kspy/glue/class_table.h"
#include "kspy/glue/slots.h"
#include "kspy/glue/text.h"
#include "kspy/scalar/scalar_object.h"

namespace kestrum::py {

using fix::FixMsg;
using graph::OperationEventData;

// ---- Reading the holders off a message --------------------------------------------------

std::optional<std::string> stated_text(const FixMsg& msg, int32_t tag) {
  // Looks only among the stated facts and copies the text out, so the result does not depend on
  // the message staying alive. A tag that is absent and a tag whose scalar is not text both give
  // an empty optional, and callers cannot tell the two apart.
  auto it = msg.stated_facts().find(tag);
  if (it == msg.stated_facts().end()) return std::nullopt;
  if (std::optional<std::string_view> t = scalar::scalar_text(it->second)) return std::string(*t);
  return std::nullopt;
}

namespace {

// Returns the scalar instead of a number, because the callers read it at different widths and
// signs. A fact of any other kind is treated as absent.
std::optional<Scalar> integer_fact(const FixMsg& msg, int32_t tag) {
  std::optional<Scalar> v = msg.typed_fact(tag);
  if (!v || !scalar::scalar_is_integer(*v)) return std::nullopt;
  return v;
}

}  // namespace

// Collects the header into owned values, so the snapshot outlives the message and the borrow it
// was read under. The begin string, message type and sending time are plain fields filled on every
// call; the other facts are optional and stay empty when the message has none of a fitting kind.
HeaderValue header_value_of(const FixMsg& msg) {
  HeaderValue h;
  h.beginstring = std::string(msg.beginstring());
  h.msgtype = std::string(msg.msgtype());
  h.sendercompid = stated_text(msg, 49);
  h.targetcompid = stated_text(msg, 56);
  if (std::optional<Scalar> v = integer_fact(msg, 34)) h.msgseqnum = static_cast<uint64_t>(v->as_u128());
  h.sendingtime = msg.sendingtime();
  // Carried next to the time itself, since sendingtime has no empty state of its own to show
  // whether it was stated.
  h.stated_sendingtime = msg.stated_sendingtime();
  // The kind is checked before as_bool, so a fact of another kind leaves the flag empty instead of
  // being read as a boolean.
  if (std::optional<Scalar> v = msg.typed_fact(43); v && v->kind() == scalar::ScalarKind::Boolean)
    h.possdupflag = v->as_bool();
  h.msgdirection = stated_text(msg, 385);
  if (std::optional<Scalar> v = integer_fact(msg, 93)) h.signaturelength = static_cast<int32_t>(v->as_i128());
  // A null fact leaves the signature empty. The payload is copied as raw bytes and later answered
  // as Python bytes, not text.
  if (std::optional<Scalar> v = msg.typed_fact(89); v && !v->is_null()) h.signature = std::string(v->byte_payload());
  h.checksum = stated_text(msg, 10);
  return h;
}

// Each field comes from stated_text, so one that is missing or not text stays empty without
// affecting the others.
CaptureValue capture_value_of(const FixMsg& msg) {
  CaptureValue c;
  c.msgpluginid = stated_text(msg, 65009);
  c.msgctxid = stated_text(msg, 65008);
  c.msgsessionid = stated_text(msg, 65032);
  c.msgsesseventid = stated_text(msg, 65065);
  c.msgoriginator = stated_text(msg, 65066);
  c.conversationid = stated_text(msg, 65067);
  return c;
}

// The single place where a message becomes an event value. The live getters of the message that
// answer price, unit, lanes and the like call it too, so they follow the same rules as a snapshot.
OperationEventData event_value_of(const FixMsg& msg) {
  OperationEventData e = fix::market_event(msg);
  // A reference into the message, good only while msg is. The assignments below copy from it and
  // must come after market_event, whose values they replace. The other fields, currhashcode among
  // them, stay as market_event set them.
  const fix::EventFacts& held = msg.event();
  // The event as the message holds it: its sources in held order, its
  // classification as stated, its category as the operation's.
  e.srcuuids = held.srcuuids;
  e.cficode = held.cficode;
  e.marketoperationid = held.msgcat;
  return e;
}

namespace {

// ---- Objects ------------------------------------------------------------------------------

using HeaderObject = FrozenObject<HeaderValue>;
using CaptureObject = FrozenObject<CaptureValue>;
using EventObject = FrozenObject<OperationEventData>;

// These three hand out a reference into the Python object itself, not a copy. It is valid only
// while self is alive, and self must be an instance of the matching class, because its memory is
// read with that layout.
const HeaderValue& header_of(Borrowed self) { return as_object<HeaderObject>(self)->value; }
const CaptureValue& capture_of(Borrowed self) { return as_object<CaptureObject>(self)->value; }
const OperationEventData& event_of(Borrowed self) { return as_object<EventObject>(self)->value; }

PyResult<Ref> opt_text(const std::optional<std::string>& t) {
  if (!t) return Ref::none();
  return py_text(*t);
}
// The unsigned conversion matters for values of 2^63 and above, which a signed one would turn
// negative.
PyResult<Ref> opt_u64(const std::optional<uint64_t>& v) {
  if (!v) return Ref::none();
  return checked(PyLong_FromUnsignedLongLong(*v));
}
PyResult<Ref> opt_i64(const std::optional<int64_t>& v) {
  if (!v) return Ref::none();
  return checked(PyLong_FromLongLong(*v));
}
PyResult<Ref> opt_bool(const std::optional<bool>& v) {
  if (!v) return Ref::none();
  return bool_object(*v);
}

// Equality as Python asks it: == by value within the class (a subclass
// counts), != through the full protocol, no ordering.
template <class Value, const Value& (*Of)(Borrowed), TypeCell& Cell>
PyResult<Ref> value_compare(Borrowed self, Borrowed other, int op) {
  if (op == Py_EQ) {
    // For a foreign type the answer is NotImplemented, not False, which lets Python ask the other
    // operand before it falls back to identity.
    if (!is_instance_of(other, Cell.get_or_panic())) return not_implemented();
    return bool_object(Of(self) == Of(other));
  }
  // Asks == again through Python instead of comparing the values here, so an __eq__ overridden in
  // a subclass or supplied by the other operand also decides !=. Comparing a header with the int 5
  // gives NotImplemented on both sides, then False by identity, so truth is 0 and != answers True.
  if (op == Py_NE) {
    KS_PY_ASSIGN(Ref equal, checked(PyObject_RichCompare(self.get(), other.get(), Py_EQ)));
    // An __eq__ may return any object, so its truth has to be asked for, and asking can itself
    // raise: -1 means an exception is already set.
    int truth = PyObject_IsTrue(equal.get());
    if (truth < 0) return error_set();
    return bool_object(truth == 0);
  }
  // With NotImplemented for <, <=, > and >=, Python raises TypeError unless the other operand
  // supplies the ordering.
  return not_implemented();
}

// ---- FixHeader ----------------------------------------------------------------------------

PyResult<Ref> h_beginstring(Borrowed self) { return py_text(header_of(self).beginstring); }
PyResult<Ref> h_msgtype(Borrowed self) { return py_text(header_of(self).msgtype); }
PyResult<Ref> h_sendercompid(Borrowed self) { return opt_text(header_of(self).sendercompid); }
PyResult<Ref> h_targetcompid(Borrowed self) { return opt_text(header_of(self).targetcompid); }
PyResult<Ref> h_msgseqnum(Borrowed self) { return opt_u64(header_of(self).msgseqnum); }
PyResult<Ref> h_sendingtime(Borrowed self) { return checked(PyLong_FromLongLong(header_of(self).sendingtime)); }
PyResult<Ref> h_stated(Borrowed self) { return bool_object(header_of(self).stated_sendingtime); }
PyResult<Ref> h_possdupflag(Borrowed self) { return opt_bool(header_of(self).possdupflag); }
PyResult<Ref> h_msgdirection(Borrowed self) { return opt_text(header_of(self).msgdirection); }
PyResult<Ref> h_signaturelength(Borrowed self) {
  // The optional is rebuilt at 64 bits so that opt_i64 serves both widths; an empty one stays
  // empty.
  const std::optional<int32_t>& v = header_of(self).signaturelength;
  return opt_i64(v ? std::optional<int64_t>(*v) : std::nullopt);
}
PyResult<Ref> h_signature(Borrowed self) {
  const std::optional<std::string>& b = header_of(self).signature;
  if (!b) return Ref::none();
  // The length is passed explicitly, so zero bytes inside the signature survive.
  return checked(PyBytes_FromStringAndSize(b->data(), static_cast<Py_ssize_t>(b->size())));
}
PyResult<Ref> h_checksum(Borrowed self) { return opt_text(header_of(self).checksum); }

// Missing ids are printed as the word None. With begin string FIX.4.4, type D, sender A and no
// target, the text is FixHeader(FIX.4.4, D, A -> None).
PyResult<Ref> h_repr(Borrowed self) {
  const HeaderValue& h = header_of(self);
  return py_text("FixHeader(" + h.beginstring + ", " + h.msgtype + ", " + h.sendercompid.value_or("None") + " -> " +
                 h.targetcompid.value_or("None") + ")");
}

// Hash feeds: a text is its bytes and 0xFF; an optional a presence word
// (eight little-endian bytes, 0 or 1) and then the value when present.
void feed_text(hash::SipHasher13& h, std::string_view t) {
  // The closing byte keeps neighbouring texts apart: "ab" then "c" and "a" then "bc" would
  // otherwise feed the same bytes. 0xFF never occurs in valid UTF-8, so it cannot be mistaken for
  // part of such a text.
  h.write(t);
  h.write("\xff");
}
void feed_optional_text(hash::SipHasher13& h, const std::optional<std::string>& t) {
  // The presence word separates a missing text from an empty one: missing feeds the word 0 alone,
  // empty feeds the word 1 and then 0xFF.
  h.write_u64(t ? 1 : 0);
  if (t) feed_text(h, *t);
}

// Signature length, signature and checksum are not fed. The hash contract still holds, since
// headers with equal fields feed equal bytes; headers that differ only in those three share a hash
// and are told apart by ==. A field added here must also take part in ==, or equal headers could
// hash differently. The order of the writes is part of the result.
PyResult<uint64_t> h_hash(Borrowed self) {
  const HeaderValue& v = header_of(self);
  hash::SipHasher13 h(hash::SipKey{0, 0});
  feed_text(h, v.beginstring);
  feed_text(h, v.msgtype);
  feed_optional_text(h, v.sendercompid);
  feed_optional_text(h, v.targetcompid);
  // The same presence rule as for texts. The number needs no closing byte because its width is
  // fixed.
  h.write_u64(v.msgseqnum ? 1 : 0);
  if (v.msgseqnum) h.write_u64(*v.msgseqnum);
  // The cast keeps the bit pattern of a negative time; -1 is fed as 2^64 - 1.
  h.write_u64(static_cast<uint64_t>(v.sendingtime));
  // The explicit length of 1 is needed: a view built from "\x00" alone would stop at the
  // terminator and be empty, so false would feed nothing.
  h.write(v.stated_sendingtime ? std::string_view("\x01", 1) : std::string_view("\x00", 1));
  h.write_u64(v.possdupflag ? 1 : 0);
  if (v.possdupflag) h.write(*v.possdupflag ? std::string_view("\x01", 1) : std::string_view("\x00", 1));
  feed_optional_text(h, v.msgdirection);
  return h.finish();
}

// The factory takes its value by copy, so the new object shares no storage with the old one. The
// result is a plain FixHeader even when self is an instance of a subclass.
PyResult<Ref> h_copy(Borrowed self) { return new_fix_header_object(header_of(self)); }
// The memo is not consulted. The value holds C++ data and no Python objects, so a shallow copy is
// already a deep one.
PyResult<Ref> h_deepcopy(Call& c) { return h_copy(c.self()); }

// ---- FixCapture ----------------------------------------------------------------------------

PyResult<Ref> c_pluginid(Borrowed self) { return opt_text(capture_of(self).msgpluginid); }
PyResult<Ref> c_ctxid(Borrowed self) { return opt_text(capture_of(self).msgctxid); }
PyResult<Ref> c_sessionid(Borrowed self) { return opt_text(capture_of(self).msgsessionid); }
PyResult<Ref> c_sesseventid(Borrowed self) { return opt_text(capture_of(self).msgsesseventid); }
PyResult<Ref> c_originator(Borrowed self) { return opt_text(capture_of(self).msgoriginator); }
PyResult<Ref> c_conversationid(Borrowed self) { return opt_text(capture_of(self).conversationid); }

// Shows two of the six fields, so captures that print alike may still be unequal.
PyResult<Ref> c_repr(Borrowed self) {
  const CaptureValue& c = capture_of(self);
  return py_text("FixCapture(" + c.msgpluginid.value_or("None") + ", " + c.msgsessionid.value_or("None") + ")");
}

// Feeds all six fields in a fixed order. Because a missing field still feeds its presence word,
// the same text in msgpluginid and in msgctxid gives different input: 1, text, 0 against 0, 1,
// text.
PyResult<uint64_t> c_hash(Borrowed self) {
  const CaptureValue& v = capture_of(self);
  hash::SipHasher13 h(hash::SipKey{0, 0});
  for (const std::optional<std::string>* t :
       {&v.msgpluginid, &v.msgctxid, &v.msgsessionid, &v.msgsesseventid, &v.msgoriginator, &v.conversationid})
    feed_optional_text(h, *t);
  return h.finish();
}

PyResult<Ref> c_copy(Borrowed self) { return new_fix_capture_object(capture_of(self)); }
PyResult<Ref> c_deepcopy(Call& c) { return c_copy(c.self()); }

// ---- OperationEventData ----------------------------------------------------------------------

PyResult<Ref> e_curruuid(Borrowed self) { return uuid_answer(event_of(self).curruuid); }
PyResult<Ref> e_crossuuid(Borrowed self) { return uuid_answer(event_of(self).crossuuid); }
PyResult<Ref> e_crosscode(Borrowed self) { return py_text(event_of(self).crosscode); }
// Converted as unsigned, so a code with its top bit set reaches Python as a positive number.
PyResult<Ref> e_currhashcode(Borrowed self) { return checked(PyLong_FromUnsignedLongLong(event_of(self).currhashcode)); }
PyResult<Ref> e_crosshashcode(Borrowed self) {
  return checked(PyLong_FromUnsignedLongLong(event_of(self).crosshashcode));
}
PyResult<Ref> e_srcuuids(Borrowed self) { return uuid_list(event_of(self).srcuuids); }
PyResult<Ref> e_currunix(Borrowed self) { return checked(PyLong_FromLongLong(event_of(self).currunix)); }
PyResult<Ref> e_state(Borrowed self) { return code_answer(scalar::ScalarKind::State, event_of(self).state); }
PyResult<Ref> e_seqnum(Borrowed self) { return checked(PyLong_FromUnsignedLongLong(event_of(self).seqnum)); }
PyResult<Ref> e_creaunix(Borrowed self) { return opt_i64(event_of(self).creaunix); }
PyResult<Ref> e_execunix(Borrowed self) { return opt_i64(event_of(self).execunix); }
PyResult<Ref> e_recdunix(Borrowed self) { return opt_i64(event_of(self).recdunix); }
PyResult<Ref> e_exprtime(Borrowed self) { return opt_i64(event_of(self).exprtime); }
PyResult<Ref> e_prevunix(Borrowed self) { return opt_i64(event_of(self).prevunix); }
// The optional is tested first, since uuid_answer takes a plain id and has no way to say None.
PyResult<Ref> e_prevuuid(Borrowed self) {
  if (!event_of(self).prevuuid) return Ref::none();
  return uuid_answer(*event_of(self).prevuuid);
}
PyResult<Ref> e_snapunix(Borrowed self) { return opt_i64(event_of(self).snapunix); }
PyResult<Ref> e_price(Borrowed self) { return decimal18_answer(event_of(self).price); }
// State and currency are plain fields of the event and always answer a code; cficode and miccode
// below are optional and may answer None.
PyResult<Ref> e_currency(Borrowed self) { return code_answer(scalar::ScalarKind::Ccy, event_of(self).currency); }
PyResult<Ref> e_quantity(Borrowed self) { return decimal18_answer(event_of(self).quantity); }
PyResult<Ref> e_unit(Borrowed self) { return py_text(event_of(self).unit); }
PyResult<Ref> e_side(Borrowed self) { return new_scalar_object(Scalar::side(event_of(self).side)); }
// The event keeps these as a list of pairs, not a map, so they go through the sorting conversion,
// where the last of any duplicate keys wins.
PyResult<Ref> e_securityids(Borrowed self) { return sorted_pairs_dict(event_of(self).securityids); }
PyResult<Ref> e_cficode(Borrowed self) { return optional_code_answer(scalar::ScalarKind::CfiCode, event_of(self).cficode); }
PyResult<Ref> e_miccode(Borrowed self) { return optional_code_answer(scalar::ScalarKind::MicCode, event_of(self).miccode); }
PyResult<Ref> e_lastpx(Borrowed self) { return decimal18_answer(event_of(self).lastpx); }
PyResult<Ref> e_lastqty(Borrowed self) { return decimal18_answer(event_of(self).lastqty); }
PyResult<Ref> e_avgpx(Borrowed self) { return decimal18_answer(event_of(self).avgpx); }
PyResult<Ref> e_cumqty(Borrowed self) { return decimal18_answer(event_of(self).cumqty); }
PyResult<Ref> e_leavesqty(Borrowed self) { return decimal18_answer(event_of(self).leavesqty); }
PyResult<Ref> e_prevpx(Borrowed self) { return decimal18_answer(event_of(self).prevpx); }
PyResult<Ref> e_prevqty(Borrowed self) { return decimal18_answer(event_of(self).prevqty); }
PyResult<Ref> e_spotrate(Borrowed self) { return decimal18_answer(event_of(self).spotrate); }
PyResult<Ref> e_forwardpoints(Borrowed self) { return decimal18_answer(event_of(self).forwardpoints); }
PyResult<Ref> e_ticker(Borrowed self) { return opt_text(event_of(self).ticker); }
PyResult<Ref> e_metadata(Borrowed self) { return text_map_dict(event_of(self).metadata); }
// Widened from 32 to 64 bits for opt_i64, as the signature length is in the header.
PyResult<Ref> e_marketoperationid(Borrowed self) {
  const std::optional<int32_t>& v = event_of(self).marketoperationid;
  return opt_i64(v ? std::optional<int64_t>(*v) : std::nullopt);
}
// A second name for marketoperationid. Both read one field, which event_value_of fills from the
// message's msgcat, so the two cannot differ.
PyResult<Ref> e_msgcat(Borrowed self) { return e_marketoperationid(self); }
PyResult<Ref> e_tif(Borrowed self) { return opt_text(event_of(self).tif); }
PyResult<Ref> e_tradable(Borrowed self) { return opt_bool(event_of(self).tradable); }
PyResult<Ref> e_accountids(Borrowed self) { return text_map_dict(event_of(self).accountids); }
PyResult<Ref> e_userids(Borrowed self) { return text_map_dict(event_of(self).userids); }
PyResult<Ref> e_altids(Borrowed self) { return text_map_dict(event_of(self).altids); }
// Each access builds a new dict, so a caller that changes it does not change the frozen event
// behind it.
PyResult<Ref> e_bid(Borrowed self) { return lane_answer(event_of(self).bid); }
PyResult<Ref> e_ask(Borrowed self) { return lane_answer(event_of(self).ask); }

PyResult<Ref> e_repr(Borrowed self) {
  const OperationEventData& e = event_of(self);
  // Scratch space for format_uuid. Its result is appended to out at once, so nothing refers to the
  // buffer after the function returns.
  char text[uuid::kUuidTextLength];
  std::string out = "OperationEventData(";
  out += uuid::format_uuid(e.curruuid, text);
  out += ", currunix=" + std::to_string(e.currunix) + ", state=" + e.state + ", crosscode=" + e.crosscode + ")";
  return py_text(out);
}

// The content code the facts digest to, as it stands.
PyResult<uint64_t> e_hash(Borrowed self) { return event_of(self).currhashcode; }

// The copy takes over every field as it stands, currhashcode included, so it hashes the same as
// its source.
PyResult<Ref> e_copy(Borrowed self) { return new_operation_event_object(event_of(self)); }
PyResult<Ref> e_deepcopy(Call& c) { return e_copy(c.self()); }

// ---- Class tables ------------------------------------------------------------------------------

using FH = Members<"FixHeader">;
// Ties the functions above to their Python names. A getter that has no row here cannot be reached
// from Python. The comparison row names the value type, its accessor and the type cell together,
// and the three must belong to the same class: the cell decides which operands the accessor may
// read.
const MemberRow kFixHeaderMembers[] = {
    FH::method<"__copy__($self)", &h_copy>(),
    FH::method<"__deepcopy__($self, _memo)", &h_deepcopy>(),
    getter("beginstring", &h_beginstring),
    getter("msgtype", &h_msgtype),
    getter("sendercompid", &h_sendercompid),
    getter("targetcompid", &h_targetcompid),
    getter("msgseqnum", &h_msgseqnum),
    getter("sendingtime", &h_sendingtime),
    getter("stated_sendingtime", &h_stated),
    getter("possdupflag", &h_possdupflag),
    getter("msgdirection", &h_msgdirection),
    getter("signaturelength", &h_signaturelength),
    getter("signature", &h_signature),
    getter("checksum", &h_checksum),
    slot(Py_tp_repr, &unary_shim<&h_repr>),
    slot(Py_tp_hash, &hash_shim<&h_hash>),
    slot(Py_tp_richcompare, &richcompare_shim<&value_compare<HeaderValue, &header_of, fix_header_cell>>),
};
// The object size and the dealloc shim must name the same object type, or instances would be
// allocated with one layout and destroyed with another.
const ClassSpec kFixHeaderSpec{"FixHeader", "The standard header and trailer facts of a message.", nullptr, false,
                               sizeof(HeaderObject), &dealloc_shim<HeaderObject>, kFixHeaderMembers};

using FC = Members<"FixCapture">;
const MemberRow kFixCaptureMembers[] = {
    FC::method<"__copy__($self)", &c_copy>(),
    FC::method<"__deepcopy__($self, _memo)", &c_deepcopy>(),
    getter("msgpluginid", &c_pluginid),
    getter("msgctxid", &c_ctxid),
    getter("msgsessionid", &c_sessionid),
    getter("msgsesseventid", &c_sesseventid),
    getter("msgoriginator", &c_originator),
    getter("conversationid", &c_conversationid),
    slot(Py_tp_repr, &unary_shim<&c_repr>),
    slot(Py_tp_hash, &hash_shim<&c_hash>),
    slot(Py_tp_richcompare, &richcompare_shim<&value_compare<CaptureValue, &capture_of, fix_capture_cell>>),
};
// Follows the header's spec, with CaptureObject in both the size and the dealloc shim.
const ClassSpec kFixCaptureSpec{"FixCapture", "What a captured line said about its capture.", nullptr, false,
                                sizeof(CaptureObject), &dealloc_shim<CaptureObject>, kFixCaptureMembers};

using OE = Members<"OperationEventData">;
// The rows for msgcat and marketoperationid lead to the same value. A few rows carry a doc string
// as a third argument; the others go without.
const MemberRow kOperationEventMembers[] = {
    OE::method<"__copy__($self)", &e_copy>(),
    OE::method<"__deepcopy__($self, _memo)", &e_deepcopy>(),
    getter("curruuid", &e_curruuid,
           "The event's identity: UUIDv7 ordered by millisecond and sequence, with a content payload seeded by its "
           "cross hash."),
    getter("crossuuid", &e_crossuuid,
           "The identity every event of one chain shares, derived from the code they share; the event's own where it "
           "names none."),
    getter("crosscode", &e_crosscode),
    getter("currhashcode", &e_currhashcode, "The XXH3-64 of what the event states."),
    getter("crosshashcode", &e_crosshashcode),
    getter("srcuuids", &e_srcuuids),
    getter("currunix", &e_currunix),
    getter("state", &e_state),
    getter("seqnum", &e_seqnum),
    getter("creaunix", &e_creaunix),
    getter("execunix", &e_execunix),
    getter("recdunix", &e_recdunix),
    getter("exprtime", &e_exprtime),
    getter("prevunix", &e_prevunix),
    getter("prevuuid", &e_prevuuid),
    getter("snapunix", &e_snapunix),
    getter("price", &e_price),
    getter("currency", &e_currency),
    getter("quantity", &e_quantity),
    getter("unit", &e_unit),
    getter("side", &e_side),
    getter("securityids", &e_securityids),
    getter("cficode", &e_cficode),
    getter("miccode", &e_miccode),
    getter("lastpx", &e_lastpx),
    getter("lastqty", &e_lastqty),
    getter("avgpx", &e_avgpx),
    getter("cumqty", &e_cumqty),
    getter("leavesqty", &e_leavesqty),
    getter("prevpx", &e_prevpx),
    getter("prevqty", &e_prevqty),
    getter("spotrate", &e_spotrate),
    getter("forwardpoints", &e_forwardpoints),
    getter("ticker", &e_ticker),
    getter("metadata", &e_metadata),
    getter("marketoperationid", &e_marketoperationid),
    getter("tif", &e_tif),
    getter("tradable", &e_tradable),
    getter("accountids", &e_accountids),
    getter("userids", &e_userids),
    getter("altids", &e_altids),
    getter("bid", &e_bid),
    getter("ask", &e_ask),
    getter("msgcat", &e_msgcat),
    slot(Py_tp_repr, &unary_shim<&e_repr>),
    slot(Py_tp_hash, &hash_shim<&e_hash>),
    slot(Py_tp_richcompare, &richcompare_shim<&value_compare<OperationEventData, &event_of, operation_event_cell>>),
};
// EventObject is named twice for the same reason as in the specs above, and the member table must
// be the one whose getters read through event_of.
const ClassSpec kOperationEventSpec{"OperationEventData", "The event a FIX message records.", nullptr, false,
                                    sizeof(EventObject), &dealloc_shim<EventObject>, kOperationEventMembers};

}  // namespace

// Defined after the specs they are built from, because objects in one translation unit are
// initialised in order of definition. They stand outside the unnamed namespace, so the rest of the
// program can link to them, and value_compare takes them by reference as template arguments.
TypeCell fix_header_cell{kFixHeaderSpec};
TypeCell fix_capture_cell{kFixCaptureSpec};
TypeCell operation_event_cell{kOperationEventSpec};

// Takes the value by copy and moves it into the object: a caller passing a temporary pays no
// string copies, while h_copy, which passes a reference to a live header, pays exactly one. The
// type is fetched with get_or_panic, so there is no Python error for a type that is not there.
PyResult<Ref> new_fix_header_object(HeaderValue value) {
  return new_object<HeaderObject>(fix_header_cell.get_or_panic(), std::move(value));
}
PyResult<Ref> new_fix_capture_object(CaptureValue value) {
  return new_object<CaptureObject>(fix_capture_cell.get_or_panic(), std::move(value));
}
// Stores the event unchanged and does not recompute its codes, so hash and == of the object rest
// on what the caller passed in.
PyResult<Ref> new_operation_event_object(OperationEventData value) {
  return new_object<EventObject>(operation_event_cell.get_or_panic(), std::move(value));
}

}  // namespace kestrum::py
