#pragma once
// The Python FIX objects and the conversions every FIX member shares.
//
// A FixRegistry object holds one share of a core registry. Any other share (a
// MsgType view, a FixFieldIterator, another FixRegistry object, the process
// default) makes the registry read-only: a mutation needs the only share, so
// nothing another holder resolved against changes under it. Every member
// holds the interpreter lock throughout; the core registry is read without
// locks by whoever shares it.
#include <climits>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "kestrum/field/field.h"
#include "kestrum/fix/codeset.h"
#include "kestrum/fix/held_message.h"
#include "kestrum/fix/message.h"
#include "kestrum/fix/registry.h"
#include "kspy/glue/args.h"
#include "kspy/glue/class_table.h"
#include "kspy/glue/object.h"

namespace kestrum::py {

using RegistryShare = std::shared_ptr<fix::FixRegistry>;
using FixRegistryObject = MutableObject<RegistryShare>;

// A message definition held beside the registry it came from.
struct MsgTypeView {
  RegistryShare registry;
  Field definition;
};
using MsgTypeObject = FrozenObject<MsgTypeView>;

extern TypeCell fix_registry_cell;
extern TypeCell fix_field_iterator_cell;
extern TypeCell msgtype_cell;
extern TypeCell fixmsg_cell;
extern TypeCell fixmsg_iterator_cell;
extern TypeCell vovezova_cell;
extern TypeCell fix_messages_cell;
extern TypeCell fix_header_cell;
extern TypeCell fix_capture_cell;
extern TypeCell operation_event_cell;

inline constexpr std::string_view kSharedRegistryMessage =
    "this registry is shared with a message or installed as the process default; build a new one";

// A new FixRegistry object over `registry` (a share, never a copy).
PyResult<Ref> new_registry_object(RegistryShare registry);
// A new MsgType view over a copy of `definition`, sharing `registry`.
PyResult<Ref> new_msgtype_object(RegistryShare registry, const Field& definition);

// The FixRegistry object behind a member's receiver.
inline FixRegistryObject* registry_object(Borrowed o) noexcept { return as_object<FixRegistryObject>(o); }
// The argument as a FixRegistry object, or the TypeError naming FixRegistry.
PyResult<FixRegistryObject*> extract_fix_registry(Borrowed o);
// The registry a `registry` argument names: a FixRegistry's own (shared) or,
// for nothing or None, the process default; both with the note naming the
// argument when the argument is refused.
PyResult<RegistryShare> resolve_registry_argument(const Call& c, std::size_t i);
// The only share of a registry, or the shared-registry refusal (ValueError).
PyResult<fix::FixRegistry*> sole_registry(const RegistryShare& registry);

// ---- FIX keys --------------------------------------------------------------------------

// Every FIX tag, counter and identifier from Python is one signed 32-bit
// value, like every tag of the FIX model.
struct FixKey {
  bool is_tag = false;
  int32_t tag = 0;
  std::string_view name;  // borrowed from the argument
  // The tag a registry removal can reach; a negative one is looked up like
  // any other but names no definition.
  std::optional<int32_t> held_tag() const {
    if (tag < 0) return std::nullopt;
    return tag;
  }
};
// An int tag (signed 32-bit; outside is OverflowError) or a str name; a
// bool, or anything else, is a TypeError.
PyResult<FixKey> fix_key_from_python(Borrowed o);
PyResult<int32_t> fix_tag_from_python(Borrowed o);
PyResult<int32_t> fix_identifier_from_python(Borrowed o);
// The same from an extracted argument, with the note naming it.
PyResult<int32_t> fix_tag_argument(const Call& c, std::size_t i);
PyResult<int32_t> fix_identifier_argument(const Call& c, std::size_t i);

// ---- Lookups and code sets ---------------------------------------------------------------

// KeyError for an absence (Absent, or a not-found I/O error), ValueError for
// anything else; the error's message is the only argument.
std::unexpected<ErrorSet> lookup_error_to_exception(const Error& error) noexcept;

// The codes of Python records ({"value", "name", "description", "aliases",
// "group"}), all read before any is used.
PyResult<std::vector<fix::CodeEntry>> codes_from_python(Borrowed codes);
// One code as a record, its five keys in order.
PyResult<Ref> code_member_to_dict(const fix::CodeEntry& code);
PyResult<Ref> code_members_to_list(const std::vector<fix::CodeEntry>& codes);
// A stored code-set text as a list of records.
PyResult<Ref> codeset_document_to_python(std::string_view text);

// The message a FixMsg argument holds (read while the argument lives), or
// the TypeError naming FixMsg.
PyResult<const fix::FixMsg*> fixmsg_argument(Borrowed o);
// The message of a FixMsg object (one fixmsg_argument accepted), read in
// place: the hold keeps the object alive and a shared borrow on it, so no
// mutation changes the message until the hold is let go, on any thread (the
// reference is released with the interpreter lock). A message under a
// mutation at the moment is copied instead. Called with the lock held.
fix::HeldMessage held_fixmsg(Ref object);

// The fixed root of a registry under `name` as a new Field object.
PyResult<Ref> fixed_root_object(const fix::FixRegistry& registry, std::string_view name);

}  // namespace kestrum::py
