/*
 * Words a field reference by the one member that its kind selects, and hands that text to the
 * general error builder as the location.
 */
#include "kestrum/fix/field_ref.h"

#include "kestrum/error/quoted.h"

namespace kestrum::fix {

std::string FixFieldRef::text() const {
  switch (by) {
    case By::Tag: return "tag " + std::to_string(number);
    case By::Identifier: return "identifier " + std::to_string(number);
    case By::Name: return "name " + quoted(name.view());
  }
  return {};
}

Error error_expected_at(Word expected, const FixFieldRef& ref) {
  return kestrum::error_expected_at(expected, ref.text());
}

}  // namespace kestrum::fix
