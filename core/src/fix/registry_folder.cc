/*
 * Saves a FixRegistry as a folder of pretty-printed JSON documents and builds a registry again
 * from such a folder. Saving first turns the whole registry into a plan of path to document, then
 * writes the documents whose digest differs from the stored one, and last sweeps the ".json" files
 * the plan no longer names. Reading goes the other way: code sets, then scalar fields, then
 * components and groups, which wait in a batch until the fields and the standard clocks are in.
 * Both directions share the shard numbering, the rule that a name equals its filename stem, and a
 * whole-registry validation.
 */
#include "kestrum/fix/registry_folder.h"

#include <algorithm>
#include <map>

#include "kestrum/error/try.h"
#include "kestrum/fix/fixed_row.h"
#include "kestrum/fix/properties.h"
#include "kestrum/fix/registry_json.h"
#include "kestrum/fix/viveva.h"
#include "kestrum/json/writer.h"
#include "kestrum/fix/expansion.h"
#include "kestrum/wire/documents.h"
#include "kestrum/xxhash/state.h"

namespace kestrum::fix {
namespace {

constexpr std::string_view kFolders[] = {"fields", "components", "groups", "codesets"};

Text owned(std::string_view text) { return Text::copy_unchecked(text); }

// Recursive: `indent` is the level of the node itself, its children go one level deeper at two
// spaces each, and the caller has already placed the cursor where the node starts. So {"a":[1]}
// comes out as five lines: the brace, "a": [ at two spaces, 1 at four, ] at two, and the closing
// brace. Empty containers stay on one line.
Status write_pretty(std::string& out, const json::DocumentNode& node, std::size_t indent) {
  auto newline = [&](std::size_t depth) {
    out.push_back('\n');
    out.append(depth * 2, ' ');
  };
  switch (node.kind()) {
    case json::NodeKind::Array: {
      const auto& items = node.as_array();
      if (items.empty()) return out.append("[]"), ok();
      out.push_back('[');
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out.push_back(',');
        newline(indent + 1);
        KS_TRY(write_pretty(out, items[i], indent + 1));
      }
      newline(indent);
      out.push_back(']');
      return ok();
    }
    case json::NodeKind::Object: {
      const auto& members = node.as_object();
      if (members.empty()) return out.append("{}"), ok();
      out.push_back('{');
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (i > 0) out.push_back(',');
        newline(indent + 1);
        json::write_json_string(out, members[i].key.view());
        out.append(": ");
        KS_TRY(write_pretty(out, members[i].value, indent + 1));
      }
      newline(indent);
      out.push_back('}');
      return ok();
    }
    default: return json::write_document_json(out, node);
  }
}

// Goes through text because the field writer produces text while the plan holds nodes. Parsing
// uses the same limits function as the reader, so a single field beyond those limits is refused
// here, before any write.
Result<json::DocumentNode> field_node(const Field& field) {
  std::string text;
  KS_TRY(wire::write_field_document(text, field));
  return json::parse_json_document(text, registry_document_limits());
}

// A shard holds one hundred consecutive tags and its number is padded to nine digits: tag 35 gives
// "fields/000000000.json", tag 1234 gives "fields/000000012.json". The fixed width makes the text
// order of the paths the numeric order of the shards. The min keeps the unsigned subtraction from
// wrapping.
std::string shard_path(int32_t tag) {
  std::string digits = std::to_string(tag / 100);
  return "fields/" + std::string(9 - std::min<std::size_t>(9, digits.size()), '0') + digits + ".json";
}

Error unplain_name(std::string_view name) {
  return Error::invalid_record(owned(name), Text::from_static("expected a name that is one plain path segment"));
}

// The last segment of a listed handle's path.
std::string entry_name(const iobase::IOBase& entry) {
  // Trailing slashes are dropped first, so "a/fields/" gives "fields" and not an empty name; a
  // path without a slash is the name itself.
  std::string_view path = entry.uri().path();
  while (path.ends_with('/')) path.remove_suffix(1);
  std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

uint64_t xxh3_64(std::string_view bytes) {
  xxhash::Xxh3State state;
  state.write(bytes);
  return state.finish64();
}

bool exists_as_folder(const iobase::IOBase& handle) { return handle.is_dir(); }

// The children of a folder, files and folders, sorted by name.
Result<std::vector<std::pair<std::string, iobase::IOBaseVariant>>> children_of(const iobase::IOBase& folder) {
  std::vector<std::pair<std::string, iobase::IOBaseVariant>> out;
  iobase::HandleIterPtr listing = folder.ls(false, false);
  while (std::optional<Result<iobase::IOBaseVariant>> item = listing->next()) {
    // One unreadable entry fails the whole listing, so callers do not work from a partial set of
    // children.
    if (!*item) return std::move(item->error());
    std::string name = entry_name(**item);
    out.emplace_back(std::move(name), std::move(**item));
  }
  // Sorting makes the reading order and the order of removals in a report independent of how the
  // storage lists its entries.
  std::ranges::sort(out, [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

}  // namespace

Result<Field> fixed_row_component(const FixRegistry& registry) {
  KS_ASSIGN_OR_RETURN(Field row, fixed_root(registry, "fixmsg"));
  // The tag lies in the own range, 65000 to 65099.
  KS_TRY(set_fix_tag(row, 65050));
  KS_TRY(field::set_metadata_entry(row, "display", "FixMsg"));
  KS_TRY(field::set_metadata_entry(
      row, "description",
      "The fixed row every message answers as: the crate's own columns, the standard header, the fields a financial "
      "consumer reads, the groups persisted whole, the trailer, and the arrival record that closes it."));
  return row;
}

// Names become filenames, so separators of either kind, control characters and the two dot names
// are refused. The cast matters where char is signed: a UTF-8 byte such as 0xC3 would otherwise be
// negative and count as below 0x20.
bool is_plain_segment(std::string_view name) noexcept {
  if (name.empty() || name == "." || name == "..") return false;
  return std::ranges::none_of(name, [](char c) { return c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20; });
}

Result<std::string> pretty_document(const json::DocumentNode& node) {
  std::string out;
  KS_TRY(write_pretty(out, node, 0));
  // The final newline belongs to the bytes that are digested and compared, so changing it makes
  // each stored document look different.
  out.push_back('\n');
  return out;
}

// The plan is complete before the first write, so a registry that fails validation or holds a name
// unfit for a file leaves the location untouched. Running again after a failed write skips the
// documents already stored with equal bytes.
Result<CommitReport> commit_registry(const FixRegistry& registry, iobase::IOBase& location) {
  KS_TRY(registry.validate());
  // Sorted by path on purpose: the sweep below finds a folder's documents as one contiguous run.
  std::map<std::string, json::DocumentNode> plan;
  std::map<std::string, json::DocumentNode::Array> shards;
  for (const Field* field : registry.ordered_fields()) {
    KS_ASSIGN_OR_RETURN(TagIdentity identity, require_fix_tag(*field));
    KS_ASSIGN_OR_RETURN(json::DocumentNode node, field_node(*field));
    // ordered_fields goes by ascending tag, and appending keeps that order inside the shard, so
    // equal registries give equal bytes.
    shards[shard_path(identity.tag)].push_back(std::move(node));
  }
  for (auto& [path, items] : shards) plan.emplace(path, json::DocumentNode::array(std::move(items)));
  for (const auto& [key, definition] : registry.catalog().definitions()) {
    if (!is_plain_segment(key.second)) return unplain_name(key.second);
    KS_ASSIGN_OR_RETURN(Field stored, reference_form(definition));
    KS_ASSIGN_OR_RETURN(json::DocumentNode node, field_node(stored));
    plan.emplace(std::string(kind_word(key.first).view()) + "/" + key.second + ".json", std::move(node));
  }
  // The fixed row, stated whole so a stored folder shows every column a
  // message answers as; it takes the place of any component of its name.
  {
    KS_ASSIGN_OR_RETURN(Field row, fixed_row_component(registry));
    KS_ASSIGN_OR_RETURN(json::DocumentNode node, field_node(row));
    // Must assign: emplace would keep a component already planned under this path.
    plan.insert_or_assign(std::string(kFixedRowPath), std::move(node));
  }
  for (const auto& [key, text] : registry.codesets()) {
    if (!is_plain_segment(key)) return unplain_name(key);
    KS_ASSIGN_OR_RETURN(json::DocumentNode node, codeset_document(key, text));
    plan.emplace("codesets/" + key + ".json", std::move(node));
  }

  CommitReport report;
  for (const auto& [path, node] : plan) {
    KS_ASSIGN_OR_RETURN(std::string bytes, pretty_document(node));
    KS_ASSIGN_OR_RETURN(iobase::IOBaseVariant child, location.joinpath(path));
    Result<digest::Digest> stored = child.read_digest(digest::DigestAlgorithm::Xxh3_64);
    // A digest that cannot be read, as for a document not stored yet, is no error here: it leads
    // to a write. The algorithm is compared too, since values of two different algorithms say
    // nothing about equal content.
    if (stored && stored->algorithm == digest::DigestAlgorithm::Xxh3_64 && stored->value == xxh3_64(bytes)) {
      ++report.skipped;
      continue;
    }
    KS_TRY(child.write_bytes(bytes));
    report.written.push_back(path);
  }

  // Sweeping comes after all writes, so a failed write returns before any old document is removed.
  for (std::string_view name : kFolders) {
    KS_ASSIGN_OR_RETURN(iobase::IOBaseVariant folder, location.joinpath(name));
    if (!exists_as_folder(folder)) continue;
    std::string prefix = std::string(name) + "/";
    bool planned_here = false;
    // lower_bound lands on the first path not less than "fields/", and the loop ends at the first
    // path outside the folder.
    for (auto at = plan.lower_bound(prefix); at != plan.end() && at->first.starts_with(prefix); ++at) planned_here = true;
    KS_ASSIGN_OR_RETURN(auto children, children_of(folder));
    // Counts the entries that stay. With "old.json" and "notes.txt" and nothing planned, it goes
    // from 2 to 1 and the folder is kept.
    std::size_t left = children.size();
    // Only the documents this layout writes are ever swept: a foreign file,
    // a sub-folder or anything without the ".json" extension stays.
    for (auto& [child_name, child] : children) {
      if (child.is_dir() || !child_name.ends_with(".json")) continue;
      std::string path = prefix + child_name;
      if (plan.contains(path)) continue;
      KS_TRY(child.remove(false));
      report.removed.push_back(std::move(path));
      --left;
    }
    if (!planned_here && left == 0) {
      // Listed again because something may have been added since the first listing; the folder
      // goes only if it is still empty. It is reported with its trailing slash, as "groups/",
      // which tells it from a document.
      KS_ASSIGN_OR_RETURN(auto remaining, children_of(folder));
      if (remaining.empty()) {
        KS_TRY(folder.remove(false));
        report.removed.push_back(prefix);
      }
    }
  }
  return report;
}

Result<FixRegistry> read_registry_folder(const iobase::IOBase& location) {
  FixRegistry registry = FixRegistry::make_unseeded();
  DefinitionBatch batch;
  for (std::string_view name : {std::string_view("codesets"), std::string_view("fields"),
                                std::string_view("components"), std::string_view("groups")}) {
    KS_ASSIGN_OR_RETURN(iobase::IOBaseVariant folder, location.joinpath(name));
    if (!exists_as_folder(folder)) continue;
    KS_ASSIGN_OR_RETURN(auto children, children_of(folder));
    for (auto& [child_name, child] : children) {
      // Only the documents of this layout are read: nothing outside the four
      // folders, no sub-folder, no other extension.
      if (child.is_dir() || !child_name.ends_with(".json") || !is_plain_segment(child_name)) continue;
      // The five characters are ".json", which the check above has established.
      std::string stem = child_name.substr(0, child_name.size() - 5);
      std::string path = std::string(name) + "/" + child_name;
      // The stored fixed row is a record of what was written: a registry
      // keeps the row it builds from its own definitions.
      if (path == kFixedRowPath) continue;
      std::optional<int32_t> shard;
      if (name == "fields") {
        // The empty test is needed because all_of holds for an empty stem. An all-zero stem is
        // shard 0 and bypasses parse_tag. A stem with other characters, such as "notes", has no
        // shard, and its file is passed over without an error.
        shard = std::ranges::all_of(stem, [](char c) { return c >= '0' && c <= '9'; }) && !stem.empty()
                    ? (stem.find_first_not_of('0') == std::string::npos ? std::optional<int32_t>(0) : parse_tag(stem))
                    : std::nullopt;
        if (!shard) continue;
      }
      Result<std::string> bytes = child.read_bytes();
      if (!bytes) return locate_error(std::move(bytes.error()), child);
      Result<json::DocumentNode> node = json::parse_json_document(*bytes, registry_document_limits());
      if (!node) return locate_error(std::move(node.error()), child);
      if (name == "codesets") {
        Result<CodeSetDocument> set = read_codeset_document(*node);
        if (!set) return locate_error(std::move(set.error()), child);
        if (set->name.view() != stem)
          return locate_error(Error::invalid_record(set->name, Text::from_static(
                                                                 "expected the code set name to equal its filename stem")),
                              child);
        // The registry starts with its intrinsic set, which a saved folder contains as well;
        // file_codeset accepts that repeat when the text is identical.
        if (Status filed = registry.file_codeset(set->name.view(), std::move(set->text)); !filed)
          return locate_error(std::move(filed.error()), child);
      } else if (name == "fields") {
        if (node->kind() != json::NodeKind::Array) return locate_error(error_field_documents(), child);
        for (const json::DocumentNode& item : node->as_array()) {
          Result<Field> field = field_from_node(item);
          if (!field) return locate_error(std::move(field.error()), child);
          Result<TagIdentity> identity = require_fix_tag(*field);
          if (!identity) return locate_error(std::move(identity.error()), child);
          // Own-tag fields belong to the system and are dropped before the shard check, so a
          // stored one neither replaces a definition nor fails the read.
          if (is_own_tag(identity->tag)) continue;
          if (identity->tag / 100 != *shard) {
            // Widened before multiplying: a file may be named with a number whose hundredfold does
            // not fit in 32 bits. Shard 12 covers 1200 to 1299.
            int64_t low = int64_t{*shard} * 100;
            return locate_error(Error::invalid_record(field->name(), owned(
                "expected a tag of shard " + std::to_string(*shard) + ", from " + std::to_string(low) + " to " +
                std::to_string(low + 99) + ", got tag " + std::to_string(identity->tag))), child);
          }
          if (Result<std::optional<Field>> inserted = registry.insert_field(std::move(*field)); !inserted)
            return locate_error(std::move(inserted.error()), child);
        }
      } else {
        Result<Field> field = field_from_node(*node);
        if (!field) return locate_error(std::move(field.error()), child);
        DefinitionKind kind = name == "components" ? DefinitionKind::Component : DefinitionKind::Group;
        if (skipped_as_own(registry, kind, *field)) continue;
        if (field->name().view() != stem)
          return locate_error(Error::invalid_record(field->name(), Text::from_static(
                                                                     "expected the definition name to equal its filename stem")),
                              child);
        // Queued, not inserted, because groups are read after components and a component may refer
        // to one.
        KS_TRY(batch.add(registry, kind, std::move(*field), name));
      }
    }
  }
  // Placed after the stored fields, so a stored tag 52 or 60 wins, and before the batch, so
  // definitions can refer to the clocks.
  KS_TRY(registry.seed_standard_clocks());
  // A definition that does not build names the document it was read from.
  KS_TRY(batch.insert_into(registry, [&](DefinitionKind kind, std::string_view name, Error error) {
    // The handle the definition was read from is gone by now, so its path is rebuilt from kind and
    // name. If that fails, the original error is returned without a location.
    Result<iobase::IOBaseVariant> document =
        location.joinpath(std::string(kind_word(kind).view()) + "/" + std::string(name) + ".json");
    return document ? locate_error(std::move(error), *document) : std::move(error);
  }));
  KS_TRY(registry.validate());
  return registry;
}

}  // namespace kestrum::fix
