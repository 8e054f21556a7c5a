#include "kestrum/fix/security_statement.h"

#include <string>
#include <vector>

#include "kestrum/error/try.h"
#include "kestrum/fix/properties.h"
#include "kestrum/fix/registry.h"
#include "kestrum/scalar/containers.h"
#include "kestrum/securityid/security_id.h"

namespace kestrum::fix {

using scalar::ScalarKind;

namespace {

Scalar text_scalar(std::string_view text) { return Scalar::string(Text::copy_unchecked(std::string(text))); }

// Whether a stated source text names `source` (by its FIX code, its name or
// a spelling of it).
bool names_source(const Scalar& stated, std::string_view source) {
  std::optional<std::string_view> text = scalar::scalar_text(stated);
  if (!text) return false;
  Result<Text> named = securityid::parse_id_source(*text);
  return named && named->view() == source;
}

}  // namespace

Result<bool> state_security_id(FixMsg& message, std::string_view source, std::optional<std::string_view> code) {
  // A standard source is written as its one-character code, any other as its name.
  const std::optional<int> row = securityid::source_row(source);
  const std::string wire_source = row ? std::string(1, securityid::source_fix_code(*row)) : std::string(source);
  if (std::optional<Scalar> stated = message.get_by_tag(22); stated && !stated->is_null() && names_source(*stated, source)) {
    if (code) {
      KS_TRY(message.set_by_tag(48, text_scalar(*code)));
    } else {
      KS_TRY(message.set_by_tag(48, Scalar::null()));
      KS_TRY(message.set_by_tag(22, Scalar::null()));
    }
    return true;
  }
  const FixMsg::Registry& registry = message.registry();
  const Field* group = registry ? registry->find_definition(DefinitionKind::Group, "secaltids") : nullptr;
  if (group == nullptr) return false;
  KS_ASSIGN_OR_RETURN(std::optional<int32_t> counter, fix_counter(*group));
  const Field* item = group->dtype().item_field();
  if (!counter || item == nullptr || item->dtype().tag() != datatype::DataTypeKindTag::Struct) return false;
  std::span<const Field> members = item->dtype().struct_fields();
  std::optional<std::size_t> code_at, source_at;
  for (std::size_t i = 0; i < members.size(); ++i) {
    std::optional<int32_t> tag = definition_tag(members[i]);
    if (tag == 455) code_at = i;
    if (tag == 456) source_at = i;
  }
  if (!code_at || !source_at) return false;

  std::vector<Scalar> occurrences;
  if (std::optional<Scalar> held = message.get_by_name(group->name().view()); held && scalar::is_serie_kind(held->kind()))
    occurrences.assign(held->serie_items().begin(), held->serie_items().end());
  bool found = false;
  for (Scalar& occurrence : occurrences) {
    std::span<const Scalar> values = occurrence.serie_items();
    if (!scalar::is_serie_kind(occurrence.kind()) || values.size() != members.size() ||
        !names_source(values[*source_at], source))
      continue;
    std::vector<Scalar> changed(values.begin(), values.end());
    changed[*code_at] = code ? text_scalar(*code) : Scalar::null();
    occurrence = Scalar::serie_of(occurrence.kind(), Arc<scalar::Run>::make(std::move(changed)));
    found = true;
    break;
  }
  if (!found) {
    if (!code) return false;
    std::vector<Scalar> fresh(members.size(), Scalar::null());
    fresh[*code_at] = text_scalar(*code);
    fresh[*source_at] = text_scalar(wire_source);
    // An occurrence is its members' values in order.
    occurrences.push_back(Scalar::serie_of(ScalarKind::Serie, Arc<scalar::Run>::make(std::move(fresh))));
  }
  Scalar value = Scalar::serie_of(ScalarKind::Serie, Arc<scalar::Run>::make(std::move(occurrences)));
  if (std::optional<int32_t> own = definition_tag(*group)) KS_TRY(message.set_by_tag(*own, std::move(value)));
  else KS_TRY(message.set_by_name(group->name().view(), std::move(value)));
  return true;
}

}  // namespace kestrum::fix
