/*
 * Builds copies of fields, registries and codec options that stop sharing field blocks with their
 * source. Fields are copied from the top down through their children, the registry applies that to
 * its stored fields and its catalog, and the codec is then assembled around the new registry.
 */
#include "kestrum/fix/unshared.h"

#include <utility>
#include <vector>

#include "kestrum/datatype/children.h"
#include "kestrum/fix/registry.h"

namespace kestrum::fix {

Field unshared_field(const Field& field) {
  Field out = field;
  field::FieldRep& rep = field::FieldEditor::change(out);
  if (datatype::child_count(rep.dtype) > 0) {
    std::vector<Field> children = datatype::clone_children(rep.dtype);
    // Nested types hold fields of their own, so the copying repeats at each level before the type
    // is rebuilt from them.
    for (Field& child : children) child = unshared_field(child);
    if (Result<datatype::DataType> rebuilt = datatype::with_children(rep.dtype, std::move(children))) rep.dtype = std::move(*rebuilt);
  }
  return out;
}

FixRegistry FixRegistry::unshared_copy() const {
  FixRegistry out = *this;
  for (Field& stored : out.fields_) stored = unshared_field(stored);
  out.catalog_.recopy_definitions([](const Field& definition) { return unshared_field(definition); });
  return out;
}

std::shared_ptr<const CodecOptions> unshared_codec(const CodecOptions& codec) {
  auto registry = std::make_shared<const FixRegistry>(codec.registry->unshared_copy());
  // Built only for the parts derived from the registry, which are moved into the result below; the
  // copy of `codec` supplies the remaining options, so settings made on it are kept.
  CodecOptions fresh = new_codec_options(registry);
  auto out = std::make_shared<CodecOptions>(codec);
  out->registry = std::move(registry);
  out->index = std::move(fresh.index);
  out->direction_rules = std::move(fresh.direction_rules);
  out->beginstring_field = std::move(fresh.beginstring_field);
  out->standard_derivations = fresh.standard_derivations;
  out->derivations = fresh.derivations;
  return out;
}

}  // namespace kestrum::fix
