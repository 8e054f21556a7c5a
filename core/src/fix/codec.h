#pragma once
// The FIX codec: one registry plus the settings every parse door reads, and
// the doors that turn captured lines, frames and pre-split pairs into
// messages.
//
// A captured line is whatever a capture wrote: prose in front of a tag=value
// frame (with SOH, "|", or a spelled-out SOH between fields), a bare frame,
// several frames on one line, a bridge's name=value text, or prose with no
// payload. The line reader decides which bytes are the payload, what the
// prose says (direction, originator, conversation), which frames it holds
// and which lines yield nothing; the message builder then types each pair by
// the registry, nests repeating groups and assembles the content row.
//
// A codec is a value: its settings never change after construction and
// every stream takes its own copy. The registry and the direction rules are
// shared read-only, so codec copies read lines on any number of threads.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kestrum/error/error.h"
#include "kestrum/field/field.h"
#include "kestrum/fix/directions.h"
#include "kestrum/fix/code_memo.h"
#include "kestrum/fix/message.h"
#include "kestrum/fix/properties.h"
#include "kestrum/scalar/scalar.h"

namespace kestrum::fix {

class FixRegistry;

// Every data field FIX defines (a value whose length the pair before states).
bool is_fix_data_tag(int32_t tag) noexcept;

// The definition SendingTime(52) and TransactTime(60) are read and held at:
// a timestamp of the dictionary's in UTC nanoseconds, the type of the fixed
// root's clock columns, whatever unit or zone it states, so a clock finer
// than that unit is kept whole. Any other definition (a text clock, any
// other tag) as it stands.
Field clock_read_definition(const Field& definition);

// What the builder reads per pair, indexed once per codec: the row field of
// every tag (a non-null copy of its definition, with its null spellings) and
// the repeating group each counter tag opens. Read-only, shared by copies.
struct CodeHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
struct TagDefinition {
  Field field;
  std::vector<std::string> nulls;
  // A side or order-state field reading by a code set: each code's value
  // as the side or state its name reads as.
  std::unordered_map<std::string, Scalar, CodeHash, std::equal_to<>> coded;
  // The hash of the field's name the message builder finds slots by.
  uint64_t name_hash = 0;
  // The stored text of the code set the field reads by (the registry's,
  // which outlives the index); null when it names none the registry holds.
  const std::string* codeset = nullptr;
  // The values of that set's codes: a wire text that is one stands for itself.
  std::unordered_set<std::string, CodeHash, std::equal_to<>> values{};
};
// What a tag reaches in a group's occurrence: a member (by its tag, or a
// nested group by its counter), at its place among the element's members,
// and, for a member of a component, the places below it, one per struct
// level, down to that member.
struct GroupMember {
  int32_t tag = 0;
  std::size_t member = 0;
  std::vector<std::size_t> within;
};
using GroupMembers = std::vector<GroupMember>;
struct CodecIndex {
  CodecIndex() = default;
  // `small_tags` points into the maps: an index is never copied.
  CodecIndex(const CodecIndex&) = delete;
  CodecIndex& operator=(const CodecIndex&) = delete;
  std::unordered_map<int32_t, TagDefinition> fields;
  std::unordered_map<int32_t, TagDefinition> groups;
  // The members of each group field of `groups`, nested groups included, by
  // the address of the field within this index.
  std::unordered_map<const Field*, GroupMembers> group_members;
  // The null spellings of each member of those group fields, by its address.
  std::unordered_map<const Field*, std::vector<std::string>> member_nulls;
  // The same spellings by member place, for each group of `group_members`:
  // none for a nested group's place.
  std::unordered_map<const Field*, std::vector<const std::vector<std::string>*>> member_nulls_by_place;
  // The members of those group fields that read by a code set the registry
  // holds, by address, and by member place for each group holding one (null
  // at the places of the others).
  std::unordered_map<const Field*, TagDefinition> member_codes;
  std::unordered_map<const Field*, std::vector<const TagDefinition*>> member_codes_by_place;
  // The entries of `groups` and `fields` of the common small tags, by tag
  // (null where the map has none); filled once the maps are complete.
  static constexpr int32_t kSmallTags = 4096;
  struct SmallTag {
    const TagDefinition* group = nullptr;
    const TagDefinition* field = nullptr;
  };
  std::vector<SmallTag> small_tags;
  // The codes the wire texts of coded fields resolve to, by the address of
  // the field's definition within this index.
  std::unique_ptr<CodeMemo> code_memo = std::make_unique<CodeMemo>();
  // The groups a message type declares in another shape than `groups`
  // holds (or under a counter two groups share there), by the type's wire
  // code: a frame of that type opens these first. Their members are indexed
  // in `group_members` like the others'.
  struct TypeGroups {
    std::unordered_map<int32_t, TagDefinition> by_counter;
  };
  std::unordered_map<std::string, TypeGroups, CodeHash, std::equal_to<>> type_groups;
  const TypeGroups* groups_of_type(std::string_view code) const {
    if (type_groups.empty()) return nullptr;
    auto it = type_groups.find(code);
    return it == type_groups.end() ? nullptr : &it->second;
  }
  const TagDefinition* group_of(int32_t tag) const {
    if (tag >= 0 && tag < static_cast<int32_t>(small_tags.size())) return small_tags[static_cast<std::size_t>(tag)].group;
    auto it = groups.find(tag);
    return it == groups.end() ? nullptr : &it->second;
  }
  const TagDefinition* field_of(int32_t tag) const {
    if (tag >= 0 && tag < static_cast<int32_t>(small_tags.size())) return small_tags[static_cast<std::size_t>(tag)].field;
    auto it = fields.find(tag);
    return it == fields.end() ? nullptr : &it->second;
  }
};

struct CodecOptions {
  std::shared_ptr<const FixRegistry> registry;
  std::shared_ptr<const CodecIndex> index;
  // The registry carries the standard derivations: every message read is
  // enriched with what it implies.
  bool standard_derivations = false;
  // Some field carries a derivation (standard or not): messages are enriched.
  bool derivations = false;
  std::shared_ptr<const DirectionRules> direction_rules;
  Field beginstring_field =
      field::new_field("beginstring", datatype::DataType::of(datatype::DataTypeKindTag::Utf8String), false);
  std::optional<Scalar> default_sending_time;
  std::optional<uint8_t> separator;
  std::string payload_column = "body";
  std::shared_ptr<const std::vector<std::string>> null_values;
  // The fields a text line's captures state, by position: the registry's
  // canonical name of each capture name, none for a name that fills nothing.
  std::shared_ptr<const std::vector<std::optional<std::string>>> capture_targets;
  // The capture names as given, each without its "#" mark and with whether
  // it carried one; set only when some name is #-marked.
  std::shared_ptr<const std::vector<std::pair<std::string, bool>>> marked_capture_names;
  std::optional<std::string> direction;
  uint64_t batch_byte_size = 134'217'728;
  uint64_t batch_row_size = 32'768;
  std::shared_ptr<const std::vector<std::string>> include_msgtypes;
  std::shared_ptr<const std::vector<std::string>> exclude_msgtypes;
  bool exclude_stated = false;
  uint64_t threads = 1;
  int64_t snapshot_ns = 0;
  int64_t official_time_delay_ms = 1000;
};

// The defaults over a registry: the direction rules built from it, the
// send code as the direction pin, "0", "1" and "unknown" excluded.
CodecOptions new_codec_options(std::shared_ptr<const FixRegistry> registry);
// A direction pin: a code of tag 385's set, its name, or the words send and
// receive in any letter case; blank clears the pin.
Status set_codec_direction(CodecOptions& codec, std::optional<std::string_view> text);
// Only a UTC timestamp with nanosecond unit (a null leaves none).
Status set_default_sending_time(CodecOptions& codec, const Scalar& value);
// The wire code of a message-type spelling: "unknown" for empty or unknown,
// the registry's code for a name or code it knows, else as written.
std::string msgtype_code(const CodecOptions& codec, std::string_view spelling);
// Each capture name resolved: "beginstring", the system's carried columns
// (which fill nothing), else the registry's field of that name. A name
// written "#name" is a #-marked twin of the key `name` (text_lines.h).
void set_capture_names(CodecOptions& codec, std::span<const std::string> names);
// The field a capture named so states: its canonical name, none for a name
// that fills nothing.
std::optional<std::string> capture_target(const CodecOptions& codec, std::string_view name);
// Codes in order, each once.
std::vector<std::string> normalise_msgtypes(const CodecOptions& codec, std::span<const std::string> spellings);
void set_include_msgtypes(CodecOptions& codec, std::vector<std::string> codes);
void set_exclude_msgtypes(CodecOptions& codec, std::vector<std::string> codes);
// Whether the filters keep a frame whose message type is `stated` (none:
// no pair states one).
bool keeps_msgtype(const CodecOptions& codec, std::optional<std::string_view> stated);
// Whether a value means nothing was sent (the codec's null spellings).
bool is_codec_null(const CodecOptions& codec, std::string_view value) noexcept;

// The longest line (or set of pairs) a reading takes: a pair's places and
// sizes are 32-bit.
inline constexpr std::size_t kMaxPairBytes = UINT32_MAX;

// One (key, value) statement over bytes the caller keeps alive, in 32 bytes:
// a frame of a million pairs holds a million of them.
class FramePair {
 public:
  FramePair() = default;
  FramePair(std::string_view key, std::string_view value, std::size_t key_offset, bool marked) noexcept {
    set_key(key);
    set_value(value);
    set_key_offset(key_offset);
    if (marked) set_marked();
  }
  std::string_view key() const noexcept { return {key_, key_size_}; }
  std::string_view value() const noexcept { return {value_, value_size_}; }
  // Where the key starts in the line.
  std::size_t key_offset() const noexcept { return key_offset_; }
  // Written "#key": a twin of the bare key.
  bool marked() const noexcept { return (marked_tag_ & kMarked) != 0; }
  // The key's tag where the splitter read one (at most ten decimal digits
  // naming 1 to INT32_MAX); 0 where it read none, the key then read again.
  int32_t tag() const noexcept { return static_cast<int32_t>(marked_tag_ & ~kMarked); }

  // The sizes and places fit: no reading takes more than kMaxPairBytes.
  void set_key(std::string_view key) noexcept {
    key_ = key.data();
    key_size_ = static_cast<uint32_t>(key.size());
  }
  void set_value(std::string_view value) noexcept {
    value_ = value.data();
    value_size_ = static_cast<uint32_t>(value.size());
  }
  void set_key_offset(std::size_t at) noexcept { key_offset_ = static_cast<uint32_t>(at); }
  void set_marked() noexcept { marked_tag_ |= kMarked; }
  void set_tag(int32_t tag) noexcept { marked_tag_ = (marked_tag_ & kMarked) | static_cast<uint32_t>(tag); }

 private:
  static constexpr uint32_t kMarked = 0x8000'0000u;
  const char* key_ = nullptr;
  const char* value_ = nullptr;
  uint32_t key_size_ = 0;
  uint32_t value_size_ = 0;
  uint32_t key_offset_ = 0;
  uint32_t marked_tag_ = 0;
};
static_assert(sizeof(FramePair) == 32);

// Whether a pair states nothing by the codec's null spellings. A data
// field's bytes are taken as received: blanks or a null spelling there are
// data; only an empty value states nothing.
bool is_codec_null(const CodecOptions& codec, const FramePair& pair) noexcept;

// What the line says beside its pairs.
struct LineFacts {
  std::optional<std::string> direction;
  // The direction a line takes when neither its row nor its prose states one.
  std::optional<std::string> pinned_direction;
  std::optional<std::string> originator;
  std::optional<std::string> conversation;
  std::optional<int64_t> line_clock;  // ns since the epoch, UTC
  std::optional<uuid::UuidBytes> source_line;
  // (target field name, text) of the line's row-header captures, in order:
  // each states its field where the frame does not.
  std::vector<std::pair<std::string, std::string>> captured;
  // What naming the captures noted (a #-marked twin that disagrees with its
  // bare key): every message of the line carries it.
  std::vector<FixAnomaly> anomalies;
  // The FIX version a capture states (major, minor).
  std::optional<std::pair<uint8_t, uint8_t>> version;
  // The line is a text record: its groups are read instance by instance
  // (see MessageBuilder::set_record_instances).
  bool text_record = false;
};

// The numeric frame's pairs of a line from `start`, cut at the separator
// (the codec's pinned byte, else the one the line shows); data fields keep
// their stated length of bytes, separators included.
std::vector<FramePair> split_frame_pairs(const CodecOptions& codec, std::string_view line, std::size_t start);
// The number of pairs of the frame that begins the list: through the first
// CheckSum(10), else up to the next BeginString(8), else all.
std::size_t frame_length(std::span<const FramePair> pairs) noexcept;

// The message one frame's pairs state.
Result<FixMsg> build_fix_message(const CodecOptions& codec, std::span<const FramePair> pairs, const LineFacts& facts,
                                 std::vector<FixAnomaly> anomalies = {});
// The unknown message a line's facts make where reading the line failed:
// it states no content, and names the failure among its anomalies, so what
// the line stated is never dropped unsaid.
Result<FixMsg> unknown_message(const CodecOptions& codec, const LineFacts& facts, const Error& failure);
// The same, where `pairs` lie in `storage` and nothing reads `storage`
// after: a large frame's storage is let go once its pairs are read, before
// the message is assembled.
Result<FixMsg> build_fix_message_spending(const CodecOptions& codec, std::vector<FramePair>& storage,
                                          std::span<const FramePair> pairs, const LineFacts& facts);

// The messages one line holds, read frame by frame. Owns a copy of the line.
class LineReading {
 public:
  LineReading() = default;
  bool done() const noexcept { return next_frame_ >= frame_count_; }
  // The next frame's message; nothing once every frame was read.
  std::optional<Result<FixMsg>> next();
  // Every message still to read, each built where `out` keeps it.
  void read_rest_into(std::vector<Result<FixMsg>>& out);
  // A reading that answers one message already built.
  static LineReading of_message(FixMsg message);
  // The pair storage, for a later reading to reuse.
  std::vector<FramePair> release_pairs() && {
    pairs_.clear();
    return std::move(pairs_);
  }

 private:
  friend Result<LineReading> read_captured_line(const CodecOptions& codec, std::string line, LineFacts facts);
  friend Result<LineReading> read_captured_bytes(const CodecOptions& codec, std::string_view line, LineFacts facts,
                                                 std::vector<FramePair> scratch);
  // Hands the next message to `put` as what builds it; false once every
  // frame was read.
  template <class Put>
  bool answer_next(Put&& put);
  const CodecOptions* codec_ = nullptr;
  std::shared_ptr<const std::string> line_;  // none: the caller keeps the bytes
  std::vector<FramePair> pairs_;
  // The frames, each [begin, end) of pairs_: the first in place (a line
  // mostly holds one), the others after it.
  void add_frame(std::size_t begin, std::size_t end) {
    if (frame_count_++ == 0) first_frame_ = {begin, end};
    else more_frames_.emplace_back(begin, end);
  }
  std::pair<std::size_t, std::size_t> frame(std::size_t i) const noexcept {
    return i == 0 ? first_frame_ : more_frames_[i - 1];
  }
  std::pair<std::size_t, std::size_t> first_frame_{0, 0};
  std::vector<std::pair<std::size_t, std::size_t>> more_frames_;
  std::size_t frame_count_ = 0;
  std::size_t next_frame_ = 0;
  LineFacts facts_;
  // A message built already, answered first (held apart: a message is
  // large, and a reading is made and moved line after line).
  std::unique_ptr<FixMsg> ready_;
};

// Reads one captured line (the bytes are copied): the frames it holds,
// filtered by message type. Empty bytes are refused. The reading refers to
// `codec`, which must outlive it.
Result<LineReading> read_captured_line(const CodecOptions& codec, std::string line, LineFacts facts = {});
// The same over bytes the caller keeps alive and unchanged while the reading
// lasts; the pairs are kept in `scratch`'s storage.
Result<LineReading> read_captured_bytes(const CodecOptions& codec, std::string_view line, LineFacts facts = {},
                                        std::vector<FramePair> scratch = {});
Result<LineReading> parse_line(const CodecOptions& codec, std::string_view row);
// One numeric frame and nothing more: a second frame is refused; no filter applies.
Result<FixMsg> parse_fix_line(const CodecOptions& codec, std::string_view body);
// One bridge frame of names and values: a second frame is refused ("ullink");
// the text in front of it states only the direction.
Result<FixMsg> parse_ullink_line(const CodecOptions& codec, std::string_view body);
// One FIXML row: its attributes read as named pairs; a second element is refused.
Result<FixMsg> parse_fixml_line(const CodecOptions& codec, std::string_view body);
// Pairs a caller split: one frame, read as stated.
Result<FixMsg> parse_pairs(const CodecOptions& codec, std::span<const std::pair<std::string, std::string>> pairs);

// Values from wire text: the FIX spellings (compact timestamps, Y/N) are
// rewritten into the system's own and read by the field's type; a refused
// rewrite falls back to the text as written.
Result<Scalar> read_wire_value(const Field& field, std::string_view text);
// The same through the code set the field reads by in `registry`: a name,
// alias or described name of a code reads as that code, and a side or
// order-state code as the state its code names.
Result<Scalar> read_coded_wire_value(const FixRegistry& registry, const Field& field, std::string_view text);
// The null spellings a field states (FIX:nulls), empty ones left out.
std::vector<std::string> null_spellings(const Field& field);

// How many pairs the message builder takes an occurrence index past those
// present; beyond it an indexed key is an anomaly.
inline constexpr uint64_t kMaxOccurrenceSlots = 1u << 20;

}  // namespace kestrum::fix
