#pragma once
// Names that stand for tags. A bridge frame keys its pairs by field names
// and a FIXML row spells its groups as elements; both read as the frame
// their tags would write, so a group stated by name forms the occurrences
// the same group stated by tags forms.
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrum/field/field.h"
#include "kestrum/fix/codec.h"
#include "kestrum/fix/fixml.h"

namespace kestrum::fix {

// The repeating group or component a name opens: a group of that name,
// else the group counted by the tag of the field the name (or a decimal
// tag) reaches, the message type's own group on that counter first. Only a
// nested definition is answered; a scalar, an unknown name or one that is
// not UTF-8 opens nothing.
const Field* nested_definition_by_name(const CodecOptions& codec, std::string_view name,
                                       const CodecIndex::TypeGroups* type_groups);

// The tags the keys of one frame read as. A key that names a field the
// codec reads by tag (a counter, a group member or any other field), or a
// group whose counter it reads, answers that tag; a path, an indexed key,
// a composed name or a name of nothing answers 0 and is read by name.
class NamedKeyTags {
 public:
  NamedKeyTags(const CodecOptions& codec, const CodecIndex::TypeGroups* type_groups) noexcept
      : codec_(&codec), type_groups_(type_groups) {}
  int32_t tag_for(std::string_view key);

 private:
  int32_t resolve(std::string_view name) const;
  bool reads_tag(int32_t tag) const;

  const CodecOptions* codec_;
  const CodecIndex::TypeGroups* type_groups_;
  // The keys met so far in this frame: a group's members come again.
  std::vector<std::pair<std::string_view, int32_t>> seen_;
};

// Each run of sibling elements that opens a repeating group gets, in front
// of the first one's attributes, the count pair of its tag form: the
// group's counter tag and how many elements the run holds.
void form_fixml_groups(const CodecOptions& codec, FixmlRow& row);

}  // namespace kestrum::fix
