#include "kestrum/string/unicode.h"
#include "kestrum/metadata/field_path_list.h"

#include <string>
#include <unordered_set>
#include <utility>

#include "kestrum/error/quoted.h"
#include "kestrum/error/try.h"
#include "kestrum/metadata/reasons_internal.h"
#include "kestrum/metadata/validation.h"

namespace kestrum::metadata {
namespace {

// A small JSON reader and writer for path list values, under the limits the
// lists are read with: 128 levels, 67,108,864 input bytes, 1,000,000 nodes.
struct JsonNode {
  enum class Kind : uint8_t { Null, Boolean, Number, String, Array, Object };
  Kind kind = Kind::Null;
  // The decoded string, the number as written, or "true"/"false".
  std::string text;
  std::vector<JsonNode> items;
  std::vector<std::pair<std::string, JsonNode>> members;
};

constexpr std::size_t kDepthLimit = 128;
constexpr std::size_t kInputLimit = 67'108'864;
constexpr std::size_t kNodeLimit = 1'000'000;

class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : text_(text) {}

  // The one document of the text, or the reason it is refused.
  bool read_document(JsonNode& out, std::string& failure) {
    if (text_.size() > kInputLimit) return fail(failure, "input byte limit exceeded");
    skip_space();
    if (pos_ == text_.size()) return fail(failure, "expected one JSON value");
    if (!read_value(out, 0)) return fail(failure, error_);
    skip_space();
    if (pos_ != text_.size()) return fail(failure, "trailing characters after JSON value");
    return true;
  }

 private:
  static bool fail(std::string& failure, std::string reason) {
    failure = std::move(reason);
    return false;
  }
  bool error(std::string_view what) {
    error_.assign(what).append(" at byte ");
    write_decimal(error_, pos_);
    return false;
  }
  void skip_space() {
    while (pos_ < text_.size() &&
           (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }
  bool literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return error("expected a JSON value");
    pos_ += word.size();
    return true;
  }

  bool read_value(JsonNode& out, std::size_t depth) {
    if (++nodes_ > kNodeLimit) {
      error_ = "decoded node limit exceeded";
      return false;
    }
    if (pos_ == text_.size()) return error("expected a JSON value");
    char c = text_[pos_];
    switch (c) {
      case 'n': out.kind = JsonNode::Kind::Null; return literal("null");
      case 't': out.kind = JsonNode::Kind::Boolean; out.text = "true"; return literal("true");
      case 'f': out.kind = JsonNode::Kind::Boolean; out.text = "false"; return literal("false");
      case '"': out.kind = JsonNode::Kind::String; return read_string(out.text);
      case '[': case '{': {
        if (depth + 1 > kDepthLimit) {
          error_ = "nesting depth limit exceeded";
          return false;
        }
        return c == '[' ? read_array(out, depth + 1) : read_object(out, depth + 1);
      }
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return read_number(out);
        return error("expected a JSON value");
    }
  }

  bool read_array(JsonNode& out, std::size_t depth) {
    out.kind = JsonNode::Kind::Array;
    ++pos_;
    skip_space();
    if (pos_ < text_.size() && text_[pos_] == ']') {
      ++pos_;
      return true;
    }
    while (true) {
      skip_space();
      out.items.emplace_back();
      if (!read_value(out.items.back(), depth)) return false;
      skip_space();
      if (pos_ < text_.size() && text_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < text_.size() && text_[pos_] == ']') {
        ++pos_;
        return true;
      }
      return error("expected ',' or ']'");
    }
  }

  bool read_object(JsonNode& out, std::size_t depth) {
    out.kind = JsonNode::Kind::Object;
    ++pos_;
    skip_space();
    if (pos_ < text_.size() && text_[pos_] == '}') {
      ++pos_;
      return true;
    }
    while (true) {
      skip_space();
      if (pos_ == text_.size() || text_[pos_] != '"') return error("expected a string key");
      std::string key;
      if (!read_string(key)) return false;
      skip_space();
      if (pos_ == text_.size() || text_[pos_] != ':') return error("expected ':'");
      ++pos_;
      skip_space();
      out.members.emplace_back(std::move(key), JsonNode());
      if (!read_value(out.members.back().second, depth)) return false;
      skip_space();
      if (pos_ < text_.size() && text_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < text_.size() && text_[pos_] == '}') {
        ++pos_;
        return true;
      }
      return error("expected ',' or '}'");
    }
  }

  bool read_number(JsonNode& out) {
    std::size_t start = pos_;
    auto digits = [&] {
      std::size_t from = pos_;
      while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
      return pos_ > from;
    };
    if (text_[pos_] == '-') ++pos_;
    if (pos_ < text_.size() && text_[pos_] == '0') {
      ++pos_;
    } else if (!digits()) {
      return error("invalid number");
    }
    if (pos_ < text_.size() && text_[pos_] == '.') {
      ++pos_;
      if (!digits()) return error("invalid number");
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (!digits()) return error("invalid number");
    }
    out.kind = JsonNode::Kind::Number;
    out.text.assign(text_.substr(start, pos_ - start));
    return true;
  }

  bool read_hex4(uint32_t& out) {
    if (text_.size() - pos_ < 4) return error("invalid unicode escape");
    out = 0;
    for (int i = 0; i < 4; ++i) {
      char c = text_[pos_++];
      uint32_t d;
      if (c >= '0' && c <= '9') d = static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') d = static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') d = static_cast<uint32_t>(c - 'A' + 10);
      else return error("invalid unicode escape");
      out = out * 16 + d;
    }
    return true;
  }

  static void append_utf8(std::string& out, uint32_t c) { unicode::append_utf8(out, c); }

  // The input is valid UTF-8 (a Text), so raw bytes are copied as they stand.
  bool read_string(std::string& out) {
    ++pos_;
    while (true) {
      if (pos_ == text_.size()) return error("unterminated string");
      char c = text_[pos_];
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (static_cast<unsigned char>(c) < 0x20) return error("control character in string");
      if (c != '\\') {
        out.push_back(c);
        ++pos_;
        continue;
      }
      ++pos_;
      if (pos_ == text_.size()) return error("unterminated string");
      char e = text_[pos_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          uint32_t cp;
          if (!read_hex4(cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t low;
            if (text_.substr(pos_, 2) != "\\u") return error("lone surrogate in unicode escape");
            pos_ += 2;
            if (!read_hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return error("lone surrogate in unicode escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return error("lone surrogate in unicode escape");
          }
          append_utf8(out, cp);
          break;
        }
        default:
          --pos_;
          return error("invalid escape");
      }
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t nodes_ = 0;
  std::string error_;
};

void write_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char c : text) {
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out.append("\\u00");
          out.push_back(kHex[(c >> 4) & 0xF]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

void write_json(std::string& out, const JsonNode& node) {
  switch (node.kind) {
    case JsonNode::Kind::Null: out.append("null"); return;
    case JsonNode::Kind::Boolean:
    case JsonNode::Kind::Number: out.append(node.text); return;
    case JsonNode::Kind::String: write_json_string(out, node.text); return;
    case JsonNode::Kind::Array:
      out.push_back('[');
      for (std::size_t i = 0; i < node.items.size(); ++i) {
        if (i > 0) out.push_back(',');
        write_json(out, node.items[i]);
      }
      out.push_back(']');
      return;
    case JsonNode::Kind::Object:
      out.push_back('{');
      for (std::size_t i = 0; i < node.members.size(); ++i) {
        if (i > 0) out.push_back(',');
        write_json_string(out, node.members[i].first);
        out.push_back(':');
        write_json(out, node.members[i].second);
      }
      out.push_back('}');
      return;
  }
}

constexpr std::string_view kWhat = "a JSON array of unique non-empty field path strings";

Error empty_path_error(const Text& key, std::size_t index) {
  std::string reason = "expected a non-empty field path string at index ";
  write_decimal(reason, index);
  return invalid_metadata_value(key, reason);
}

Error repeated_path_error(const Text& key, std::string_view path) {
  return invalid_metadata_value(key, "expected each field path once, got " + quoted(path) + " twice");
}

}  // namespace

Result<std::vector<Text>> parse_field_path_list(const Text& key, std::string_view value) {
  JsonNode document;
  std::string failure;
  bool read = is_valid_utf8(value) ? JsonReader(value).read_document(document, failure)
                                   : (failure = "input is not valid UTF-8", false);
  if (!read) {
    std::string reason = "expected ";
    reason.append(kWhat).append(", got invalid JSON: ").append(internal::cut_plain(failure, 64));
    return invalid_metadata_value(key, reason);
  }
  if (document.kind != JsonNode::Kind::Array) {
    std::string reason = "expected ";
    reason.append(kWhat).append(", got ").append(internal::cut_quoted(value, 256));
    return invalid_metadata_value(key, reason);
  }
  std::vector<Text> paths;
  std::unordered_set<std::string_view> seen;
  paths.reserve(document.items.size());
  for (std::size_t i = 0; i < document.items.size(); ++i) {
    const JsonNode& item = document.items[i];
    if (item.kind != JsonNode::Kind::String) {
      std::string json;
      write_json(json, item);
      std::string reason = "expected a field path string at index ";
      write_decimal(reason, i);
      reason.append(", got ").append(internal::cut_quoted(json, 256));
      return invalid_metadata_value(key, reason);
    }
    if (item.text.empty()) return empty_path_error(key, i);
    if (!seen.insert(item.text).second) return repeated_path_error(key, item.text);
    // Strings decoded from valid UTF-8 and escapes of scalar values are UTF-8.
    paths.push_back(Text::copy_unchecked(item.text));
  }
  KS_TRY(check_lone_star(key, paths));
  return paths;
}

Status check_lone_star(const Text& key, const std::vector<Text>& paths) {
  if (paths.size() < 2) return kestrum::ok();
  for (const Text& path : paths) {
    if (path.view() == "*") {
      std::string reason = "expected " + quoted("*") + " alone, got it beside ";
      write_decimal(reason, paths.size() - 1);
      reason.append(" named path(s)");
      return invalid_metadata_value(key, reason);
    }
  }
  return kestrum::ok();
}

Result<Text> encode_field_path_list(const Text& key, const std::vector<Text>& paths) {
  std::unordered_set<std::string_view> seen;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (paths[i].empty()) return empty_path_error(key, i);
    if (!seen.insert(paths[i].view()).second) return repeated_path_error(key, paths[i].view());
  }
  KS_TRY(check_lone_star(key, paths));
  std::string out = "[";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i > 0) out.push_back(',');
    write_json_string(out, paths[i].view());
  }
  out.push_back(']');
  return Text::copy_unchecked(out);
}

Result<Text> check_sources_value(const Text& key, std::string_view value) {
  KS_ASSIGN_OR_RETURN(std::vector<Text> paths, parse_field_path_list(key, value));
  return encode_field_path_list(key, paths);
}

}  // namespace kestrum::metadata
