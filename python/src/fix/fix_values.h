#pragma once
// The immutable snapshots of a message's holders (FixHeader, FixCapture,
// OperationEventData) and the typed-fact getters of FixMsg.
//
// A snapshot owns plain copies of the facts it shows, taken from the message
// when asked for; it holds no share of the message's registry and no part of
// its row. The FixMsg getters read the message live under a shared borrow.
#include <cstdint>
#include <optional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrum/fix/message.h"
#include "kestrum/graph/element.h"
#include "kspy/glue/object.h"
#include "kspy/glue/result.h"

namespace kestrum::py {

// The standard header and trailer facts of one message.
struct HeaderValue {
  std::string beginstring;
  std::string msgtype;
  std::optional<std::string> sendercompid;
  std::optional<std::string> targetcompid;
  std::optional<uint64_t> msgseqnum;
  int64_t sendingtime = 0;
  bool stated_sendingtime = false;
  std::optional<bool> possdupflag;
  std::optional<std::string> msgdirection;
  std::optional<int32_t> signaturelength;
  std::optional<std::string> signature;
  std::optional<std::string> checksum;
  friend bool operator==(const HeaderValue&, const HeaderValue&) = default;
};

// What a captured line's row header said about its capture.
struct CaptureValue {
  std::optional<std::string> msgpluginid;
  std::optional<std::string> msgctxid;
  std::optional<std::string> msgsessionid;
  std::optional<std::string> msgsesseventid;
  std::optional<std::string> msgoriginator;
  std::optional<std::string> conversationid;
  friend bool operator==(const CaptureValue&, const CaptureValue&) = default;
};

HeaderValue header_value_of(const fix::FixMsg& message);
CaptureValue capture_value_of(const fix::FixMsg& message);
// The message's event with every fact it holds: the settled event, the
// stated amounts, the own clocks, the lanes, the bridge metadata.
graph::OperationEventData event_value_of(const fix::FixMsg& message);

PyResult<Ref> new_fix_header_object(HeaderValue value);
PyResult<Ref> new_fix_capture_object(CaptureValue value);
PyResult<Ref> new_operation_event_object(graph::OperationEventData value);

// ---- Conversions the getters share ------------------------------------------------------
// The stated text of a holder-owned tag, or nothing.
std::optional<std::string> stated_text(const fix::FixMsg& message, int32_t tag);
PyResult<Ref> uuid_answer(const uuid::UuidBytes& id);
// A list of uuid Scalars, in held order.
PyResult<Ref> uuid_list(const std::vector<uuid::UuidBytes>& ids);
// A Scalar of one of the code kinds (state, ccy, mic, cfi) holding `text`.
PyResult<Ref> code_answer(scalar::ScalarKind kind, std::string_view text);
PyResult<Ref> optional_code_answer(scalar::ScalarKind kind, const std::optional<std::string>& text);
// A count of 10^-18 units as a d128 Scalar of scale 18; None when absent.
PyResult<Ref> decimal18_answer(const std::optional<graph::int128>& count);
// A dict of texts, keys in ascending byte order, the last of equal keys winning.
PyResult<Ref> sorted_pairs_dict(const std::vector<std::pair<std::string, std::string>>& pairs);
PyResult<Ref> text_map_dict(const std::map<std::string, std::string, std::less<>>& map);
// A lane as its six slots in order, or None.
PyResult<Ref> lane_answer(const std::optional<graph::Lane>& lane);

// A FixMsg receiver's message, held under a shared borrow while this lives.
struct FixMsgRead {
  SharedBorrow hold;
  const fix::FixMsg& msg;
};
PyResult<FixMsgRead> read_fixmsg(Borrowed self);

// ---- FixMsg typed facts (read live) -----------------------------------------------------
PyResult<Ref> fixmsg_msgcat(Borrowed self);
PyResult<Ref> fixmsg_state(Borrowed self);
PyResult<Ref> fixmsg_prevuuid(Borrowed self);
PyResult<Ref> fixmsg_srcuuids(Borrowed self);
PyResult<Ref> fixmsg_price(Borrowed self);
PyResult<Ref> fixmsg_currency(Borrowed self);
PyResult<Ref> fixmsg_quantity(Borrowed self);
PyResult<Ref> fixmsg_unit(Borrowed self);
PyResult<Ref> fixmsg_side(Borrowed self);
PyResult<Ref> fixmsg_securityids(Borrowed self);
PyResult<Ref> fixmsg_cficode(Borrowed self);
PyResult<Ref> fixmsg_miccode(Borrowed self);
PyResult<Ref> fixmsg_lastpx(Borrowed self);
PyResult<Ref> fixmsg_lastqty(Borrowed self);
PyResult<Ref> fixmsg_lastspotrate(Borrowed self);
PyResult<Ref> fixmsg_lastforwardpoints(Borrowed self);
PyResult<Ref> fixmsg_bidspotrate(Borrowed self);
PyResult<Ref> fixmsg_bidforwardpoints(Borrowed self);
PyResult<Ref> fixmsg_offerspotrate(Borrowed self);
PyResult<Ref> fixmsg_offerforwardpoints(Borrowed self);
PyResult<Ref> fixmsg_avgpx(Borrowed self);
PyResult<Ref> fixmsg_cumqty(Borrowed self);
PyResult<Ref> fixmsg_leavesqty(Borrowed self);
PyResult<Ref> fixmsg_prevpx(Borrowed self);
PyResult<Ref> fixmsg_prevqty(Borrowed self);
PyResult<Ref> fixmsg_spotrate(Borrowed self);
PyResult<Ref> fixmsg_forwardpoints(Borrowed self);
PyResult<Ref> fixmsg_ticker(Borrowed self);
PyResult<Ref> fixmsg_tif(Borrowed self);
PyResult<Ref> fixmsg_tradable(Borrowed self);
PyResult<Ref> fixmsg_accountids(Borrowed self);
PyResult<Ref> fixmsg_userids(Borrowed self);
PyResult<Ref> fixmsg_altids(Borrowed self);
PyResult<Ref> fixmsg_bid(Borrowed self);
PyResult<Ref> fixmsg_ask(Borrowed self);
// The entry tree as (tag, name, value, children) tuples.
PyResult<Ref> fixmsg_entries(Borrowed self);

}  // namespace kestrum::py
