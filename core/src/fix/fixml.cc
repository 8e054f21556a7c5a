#include "kestrum/fix/fixml.h"

#include <algorithm>
#include <climits>
#include <optional>

// The system's expat is built with DTD support; the declaration of its
// amplification limits depends on it.
#ifndef XML_DTD
#define XML_DTD
#endif
#include <expat.h>

namespace kestrum::fix {
namespace {

constexpr uint32_t kMaxFixmlDepth = 64;

bool is_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The attributes of one start or empty-element tag as written: the tag's
// own bytes (expat has checked them well-formed) read name by name, each
// kept as where it stands; the tag starts at `at` in the row's bytes.
void raw_attributes(std::string_view tag, std::size_t at, std::vector<FixmlPair>& out) {
  std::size_t i = 1;
  while (i < tag.size() && !is_space(tag[i]) && tag[i] != '>' && tag[i] != '/') ++i;
  while (i < tag.size()) {
    while (i < tag.size() && is_space(tag[i])) ++i;
    if (i >= tag.size() || tag[i] == '>' || tag[i] == '/') return;
    std::size_t name_start = i;
    while (i < tag.size() && tag[i] != '=' && !is_space(tag[i])) ++i;
    std::string_view name = tag.substr(name_start, i - name_start);
    while (i < tag.size() && tag[i] != '"' && tag[i] != '\'') ++i;
    if (i >= tag.size()) return;
    char quote = tag[i++];
    std::size_t value_start = i;
    while (i < tag.size() && tag[i] != quote) ++i;
    std::string_view value = tag.substr(value_start, i - value_start);
    ++i;
    if (std::size_t colon = name.find(':'); colon != std::string_view::npos) name = name.substr(colon + 1);
    // The row is at most INT_MAX bytes: every place fits.
    out.push_back(FixmlPair{static_cast<uint32_t>(at + static_cast<std::size_t>(name.data() - tag.data())),
                            static_cast<uint32_t>(name.size()), static_cast<uint32_t>(at + value_start),
                            static_cast<uint32_t>(value.size())});
  }
}

struct Reader {
  XML_Parser xml = nullptr;
  std::string_view bytes;
  FixmlRow row;
  uint32_t depth = 0;
  std::optional<std::string> refusal;
  // Where each element's tag stands in the bytes, and how many attributes
  // the tags state in all: the attributes are read from the tags once the
  // XML reader has let its own copies of them go.
  std::vector<std::pair<uint32_t, uint32_t>> tags;
  std::size_t attributes = 0;

  static void on_start(void* data, const XML_Char*, const XML_Char** attributes) {
    auto* self = static_cast<Reader*>(data);
    auto index = static_cast<std::size_t>(XML_GetCurrentByteIndex(self->xml));
    auto count = static_cast<std::size_t>(XML_GetCurrentByteCount(self->xml));
    if (self->depth == 0) {
      if (++self->row.top_level_elements == 2) self->row.second_element_at = index;
    }
    if (++self->depth > kMaxFixmlDepth) {
      self->refusal = "elements nested deeper than 64";
      XML_StopParser(self->xml, XML_FALSE);
      return;
    }
    if (index + count > self->bytes.size()) return;
    std::string_view tag = self->bytes.substr(index, count);
    std::size_t end = 1;
    while (end < tag.size() && !is_space(tag[end]) && tag[end] != '>' && tag[end] != '/') ++end;
    std::string_view local = tag.substr(std::min<std::size_t>(1, tag.size()), end > 1 ? end - 1 : 0);
    if (std::size_t colon = local.find(':'); colon != std::string_view::npos) local = local.substr(colon + 1);
    self->row.elements.push_back(FixmlElement{local, self->depth - 1, 0});
    // The row is at most INT_MAX bytes: every place fits.
    self->tags.emplace_back(static_cast<uint32_t>(index), static_cast<uint32_t>(count));
    if (attributes != nullptr)
      while (attributes[0] != nullptr) {
        ++self->attributes;
        attributes += 2;
      }
  }
  static void on_end(void* data, const XML_Char*) { --static_cast<Reader*>(data)->depth; }
  static void on_entity_decl(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                             const XML_Char*, const XML_Char*) {
    auto* self = static_cast<Reader*>(data);
    self->refusal = "an entity declaration, which a FIXML row may not hold";
    XML_StopParser(self->xml, XML_FALSE);
  }
};

}  // namespace

Result<FixmlRow> read_fixml(std::string_view bytes) {
  if (bytes.size() > static_cast<std::size_t>(INT_MAX))
    return std::unexpected(Error::parse("fixml", 0, Text::from_static("a row of more than 2147483647 bytes")));
  Reader reader;
  reader.bytes = bytes;
  reader.row.bytes = bytes;
  reader.xml = XML_ParserCreate(nullptr);
  if (reader.xml == nullptr) return std::unexpected(Error::parse("fixml", 0, Text::from_static("no XML parser")));
  XML_SetUserData(reader.xml, &reader);
  XML_SetElementHandler(reader.xml, &Reader::on_start, &Reader::on_end);
  XML_SetEntityDeclHandler(reader.xml, &Reader::on_entity_decl);
  XML_SetParamEntityParsing(reader.xml, XML_PARAM_ENTITY_PARSING_NEVER);
  XML_SetBillionLaughsAttackProtectionMaximumAmplification(reader.xml, 10.0f);
  XML_SetBillionLaughsAttackProtectionActivationThreshold(reader.xml, 1u << 20);
  XML_Status status = XML_Parse(reader.xml, bytes.data(), static_cast<int>(bytes.size()), XML_TRUE);
  Result<FixmlRow> out = std::move(reader.row);
  if (!reader.refusal && status != XML_STATUS_OK && XML_GetErrorCode(reader.xml) == XML_ERROR_JUNK_AFTER_DOC_ELEMENT) {
    // A second element after the row: one frame per row.
    auto at = static_cast<uint64_t>(std::max<XML_Index>(XML_GetCurrentByteIndex(reader.xml), 0));
    if (at < bytes.size() && bytes[at] == '<') {
      XML_ParserFree(reader.xml);
      return std::unexpected(Error::parse("fixml", at, Text::from_static("expected one frame, got a second")));
    }
  }
  if (reader.refusal || status != XML_STATUS_OK) {
    auto at = static_cast<uint64_t>(std::max<XML_Index>(XML_GetCurrentByteIndex(reader.xml), 0));
    std::string message = reader.refusal ? *reader.refusal : std::string(XML_ErrorString(XML_GetErrorCode(reader.xml)));
    out = std::unexpected(Error::parse("fixml", at, Text::from_lossy(message)));
  }
  XML_ParserFree(reader.xml);
  if (out) {
    // Room for every attribute at once: a row of one element with many of
    // them grows its pairs once, not by doubling.
    out->pairs.reserve(reader.attributes);
    for (std::size_t i = 0; i < reader.tags.size(); ++i) {
      out->elements[i].first_pair = out->pairs.size();
      const auto [at, size] = reader.tags[i];
      raw_attributes(bytes.substr(at, size), at, out->pairs);
    }
  }
  return out;
}

}  // namespace kestrum::fix
