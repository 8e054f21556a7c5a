#pragma once
// The system's own reader of JSON text into document trees, under hard
// limits. It reads one JSON value (RFC 8259) from borrowed bytes and builds
// a tree of DocumentNode values, bounded by the caller's nesting depth and
// node count and by a hard nesting limit of 384 that no caller can raise.
// Every failure is a Codec error with the format "json", the byte offset at
// which it was found and a fixed reason.
//
// Thread-safety: a parse touches no shared state; any number may run at once
// on different inputs. A DocumentNode tree is a plain owned value.
#include <cstdint>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "kestrum/error/error.h"
#include "kestrum/string/text.h"
#include "kestrum/string/word.h"

namespace kestrum::json {

// The limits of one document read. Callers without limits of their own use
// the defaults. The tree reader reads max_depth and max_nodes; the readers
// around it the other two.
struct DocumentLimits {
  uint64_t max_depth = 128;
  uint64_t max_input_bytes = 67'108'864;
  uint64_t max_nodes = kDefaultMaxNodes;
  uint64_t max_documents = 1024;
  // At the default max_nodes a document may also hold as many nodes as
  // twice the bytes read up to its latest one. A document without aliases
  // never reaches that (each node takes a byte of its own, or shares one
  // with an implied null), so ordinary documents of any size the input cap
  // takes are read whole, while aliases that blow a short input up still
  // stop at max_nodes: the nodes stay bounded by the input either way. Any
  // other max_nodes a caller states holds alone.
  static constexpr uint64_t kDefaultMaxNodes = 1'000'000;

  // The most nodes a document may have begun once reading reached `position`.
  uint64_t node_limit_at(uint64_t position) const noexcept {
    if (max_nodes != kDefaultMaxNodes) return max_nodes;
    const uint64_t scaled = position >= (UINT64_MAX - 2) / 2 ? UINT64_MAX : 2 * (position + 1);
    return scaled > max_nodes ? scaled : max_nodes;
  }
};

// Arrays and objects nest at most this deep whatever max_depth says, so a
// parse never exhausts the stack.
inline constexpr uint64_t kJsonHardNestingLimit = 384;

enum class NodeKind : uint8_t { Null, Bool, I64, U64, I128, U128, F64, String, Array, Object };

struct DocumentMember;

// One node of a document tree. Each node is owned by its parent; the root
// by the caller. Object members keep document order and unique keys.
class DocumentNode {
 public:
  using Array = std::vector<DocumentNode>;
  using Object = std::vector<DocumentMember>;

  DocumentNode() noexcept = default;
  static DocumentNode null() { return DocumentNode(); }
  static DocumentNode boolean(bool v) { return DocumentNode(Storage(std::in_place_index<1>, v)); }
  static DocumentNode i64(int64_t v) { return DocumentNode(Storage(std::in_place_index<2>, v)); }
  static DocumentNode u64(uint64_t v) { return DocumentNode(Storage(std::in_place_index<3>, v)); }
  static DocumentNode i128(__int128 v) { return DocumentNode(Storage(std::in_place_index<4>, v)); }
  static DocumentNode u128(unsigned __int128 v) { return DocumentNode(Storage(std::in_place_index<5>, v)); }
  static DocumentNode f64(double v) { return DocumentNode(Storage(std::in_place_index<6>, v)); }
  static DocumentNode string(Text v) { return DocumentNode(Storage(std::in_place_index<7>, std::move(v))); }
  static DocumentNode array(Array v) { return DocumentNode(Storage(std::in_place_index<8>, std::move(v))); }
  static DocumentNode object(Object v) { return DocumentNode(Storage(std::in_place_index<9>, std::move(v))); }

  NodeKind kind() const noexcept { return static_cast<NodeKind>(value_.index()); }

  // The payload of the node's kind; asking for another kind is a broken
  // invariant.
  bool as_bool() const { return get<1>(); }
  int64_t as_i64() const { return get<2>(); }
  uint64_t as_u64() const { return get<3>(); }
  __int128 as_i128() const { return get<4>(); }
  unsigned __int128 as_u128() const { return get<5>(); }
  double as_f64() const { return get<6>(); }
  const Text& as_string() const { return get<7>(); }
  const Array& as_array() const { return get<8>(); }
  const Object& as_object() const { return get<9>(); }

  // The value of an object's member `key`, or null when there is none.
  const DocumentNode* find(std::string_view key) const;

  friend bool operator==(const DocumentNode& a, const DocumentNode& b);

 private:
  using Storage = std::variant<std::monostate, bool, int64_t, uint64_t, __int128, unsigned __int128,
                               double, Text, Array, Object>;
  explicit DocumentNode(Storage value) : value_(std::move(value)) {}
  template <std::size_t I>
  const std::variant_alternative_t<I, Storage>& get() const {
    check_kind(static_cast<NodeKind>(I));
    return *std::get_if<I>(&value_);
  }
  void check_kind(NodeKind wanted) const;

  Storage value_;
};

struct DocumentMember {
  Text key;
  DocumentNode value;
  friend bool operator==(const DocumentMember&, const DocumentMember&) = default;
};

// The state of one parse: the borrowed input, the offset of the next byte
// to read (it only moves forward and is left where reading stopped after a
// failure), the limits, and the number of nodes begun so far (saturating).
struct JsonParser {
  std::string_view input;
  uint64_t position = 0;
  DocumentLimits limits;
  uint64_t nodes = 0;
};

// Skips whitespace, reads one value at `depth` (the number of arrays and
// objects around it, 0 for the root) and leaves `position` just past it;
// what follows is the caller's affair.
Result<DocumentNode> parse_json_value(JsonParser& parser, uint64_t depth);
// Reads the object whose '{' is at `open` (where `position` still is).
Result<DocumentNode> parse_json_object(JsonParser& parser, uint64_t depth, uint64_t open);
// Reads the string whose opening quote is at `position`; on success
// `position` is just past the closing quote.
Result<Text> read_json_string(JsonParser& parser);
// Reads `word` ("true", "false" or "null") at `position` as `node`. The byte
// after the word is not examined.
Result<DocumentNode> read_json_literal(JsonParser& parser, Word word, DocumentNode node);
// Accepts the finished members of an object, or refuses the first key that
// repeats an earlier one (keys compare as decoded bytes), at that key's
// opening quote. `key_offsets` holds the opening quote of each key.
Status check_json_object_keys(std::span<const DocumentMember> members, std::span<const uint64_t> key_offsets);

// Reads exactly one JSON document: the input byte limit, the document limit,
// one value, then only whitespace. The tree goes to the caller.
Result<DocumentNode> parse_json_document(std::string_view bytes, const DocumentLimits& limits);
// Moves the position of a Codec error by `base`, saturating; other errors
// pass unchanged.
Error shift_codec_error(Error error, uint64_t base);

}  // namespace kestrum::json
