/*
 * Checks how a registry is stored and loaded again: as one JSON text, as a folder of documents,
 * and through the environment variable that names such a folder. Tests start from
 * sample_registry() or from hand-built JSON, pass it through the writer or reader, and compare
 * whole registries with == or look for a fragment of the error message. The folder tests run once
 * on a local folder and once on an in-memory file system, reached through the same three function
 * objects. The last tests change process state: two set environment variables and restore them
 * before asserting, and one installs the process default, which can be done once per process.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fix_registry_fixture.h"
#include "kestrum/fix/default_registry.h"
#include "kestrum/fix/properties.h"
#include "kestrum/fix/registry_folder.h"
#include "kestrum/fix/registry_json.h"
#include "kestrum/fs/foreign.h"
#include "kestrum/json/writer.h"
#include "kestrum/iobase/location.h"
#include "kestrum/local/local_folder.h"
#include "kestrum/iobase/memory_fs.h"
#include "kestrum/local/names.h"
#include "kestrum/wire/documents.h"
#include "scratch_folder.h"

namespace {

using namespace kestrum;
using fix_testing::sample_registry;
using fix_testing::scalar;
using iobase::IOBaseVariant;

// The round trip is checked in both directions: the text reads back as an equal registry, and that
// registry writes the same bytes again. Stable bytes matter to the folder commits further down,
// which skip a document whose content has not moved.
TEST(FixRegistryJson, WrittenDocumentReadsBackEqual) {
  fix::FixRegistry registry = sample_registry();
  auto text = fix::write_registry_json(registry);
  ASSERT_TRUE(text.has_value()) << text.error().message();
  EXPECT_TRUE(text->starts_with(R"({"codesets":[{"codes":)"));
  // Parsing the text and writing it with the general JSON writer has to give the same bytes, so
  // the registry writer may not add whitespace or use its own escapes.
  std::string compact;
  ASSERT_TRUE(json::write_document_json(compact, *json::parse_json_document(*text, fix::registry_document_limits())));
  EXPECT_EQ(compact, *text) << "compact";
  // The prefix check above puts codesets first; these offsets then fix the rest, so the top level
  // reads codesets, components, fields, groups.
  std::size_t at_components = text->find("\"components\":");
  std::size_t at_fields = text->find("\"fields\":");
  std::size_t at_groups = text->find("\"groups\":");
  EXPECT_TRUE(at_components < at_fields && at_fields < at_groups) << "keys in byte order";
  auto back = fix::read_registry_json(*text);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_TRUE(*back == registry);
  EXPECT_EQ(*fix::write_registry_json(*back), *text);

  // The codesets key may be left out. Three empty arrays equal make(), so the definitions a new
  // registry starts with need not be in the document.
  auto empty = fix::read_registry_json(R"({"fields": [], "components": [], "groups": []})");
  ASSERT_TRUE(empty.has_value()) << empty.error().message();
  EXPECT_TRUE(*empty == fix::FixRegistry::make());
}

TEST(FixRegistryJson, MalformedDocumentsAreRefusedWithTheirPlace) {
  // A valid group with one member, tag 448, and counter 453. Listed twice in a case below, the
  // first copy is accepted and the second is refused as a duplicate at groups[1].
  const std::string group = wire::field_to_json(fix_testing::group("G", {scalar("PartyID", "utf8", {{"FIX:tag", "448"}})}, {{"FIX:counter", "453"}}));
  struct Case {
    std::string text;
    std::string message;
  };
  // An empty object fails at fields, so that key is required although codesets is not. A wrong
  // top-level value is reported by its parsed type, which is why 7 appears as u64. The expected
  // texts are fragments looked up with find, so the full message may say more around them.
  const Case cases[] = {
      {"{}", "invalid record value at fields: expected an array of native Field documents"},
      {"[]", "expected a JSON registry object, got serie"},
      {"7", "expected a JSON registry object, got u64"},
      {"\"fields\"", "expected a JSON registry object, got string"},
      {R"({"fields":[],"components":[],"groups":[],"extra":1})", "expected codesets, fields, components, or groups"},
      {R"({"codesets":{},"fields":[],"components":[],"groups":[]})", "expected an array of code set documents"},
      {R"({"fields":{},"components":[],"groups":[]})", "invalid record value at fields: expected an array of native Field documents"},
      {R"({"fields":[],"components":{},"groups":[]})", "expected an array of native Field documents"},
      {R"({"codesets":[{"codes":[{"value":"1","name":"X"}],"name":"msgcatcodeset"}],"fields":[],"components":[],"groups":[]})",
       "fixed MsgCat operation identifiers"},
      {R"({"fields":[],"components":[],"groups":[)" + group + "," + group + "]}", "groups[1]"},
      {"{\"fields\": [", "json"},
  };
  for (const Case& c : cases) {
    auto read = fix::read_registry_json(c.text);
    ASSERT_FALSE(read.has_value()) << c.text;
    EXPECT_NE(read.error().message().find(c.message), std::string::npos) << read.error().message();
  }
}

// The places a registry folder is committed to in these tests.
struct Place {
  const char* label;
  std::function<IOBaseVariant()> root;
  std::function<void(const std::string&, const std::string&)> put;  // a foreign file
  std::function<bool(const std::string&)> exists;
};

// The test parameter selects the storage, and SetUp fills three functions: one opens the root, one
// writes a file behind the registry's back, one asks whether a path exists. Test bodies use these
// and commit(), and so stay the same for both storages. GoogleTest builds a new fixture for each
// test, so no files carry over.
class FixRegistryFolder : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (std::string(GetParam()) == "local") {
      // Each call opens a new handle on the same folder. What one commit leaves for the next is
      // therefore in the stored files and not in the handle.
      root_ = [this] {
        auto url = local::location_of_path(scratch_.dir.string() + "/");
        return IOBaseVariant(iobase::HandleKind::LocalFolder, std::make_unique<local::LocalFolder>(*url));
      };
      put_ = [this](const std::string& path, const std::string& bytes) { scratch_.write(path, bytes); };
      exists_ = [this](const std::string& path) { return std::filesystem::exists(scratch_.dir / path); };
    } else {
      // The three lambdas hold the file system by shared pointer, so it lives past SetUp and all
      // of them see the same files.
      auto memory = std::make_shared<iobase::MemoryFileSystem>();
      ASSERT_TRUE(memory->create_dir("reg", true).has_value());
      root_ = [memory] { return fs::fs_folder(*iobase::bind_location(memory, "reg", std::nullopt)); };
      // The parent folder is created first, by cutting the path at its last slash:
      // components/old.json becomes reg/components/old.json and the folder is reg/components. A
      // failed ASSERT in here leaves the lambda alone; the calling test carries on.
      put_ = [memory](const std::string& path, const std::string& bytes) {
        std::string full = "reg/" + path;
        ASSERT_TRUE(memory->create_dir(full.substr(0, full.rfind('/')), true).has_value());
        auto out = memory->open_output_stream(full);
        ASSERT_TRUE(out.has_value());
        ASSERT_TRUE((*out)->write(bytes).has_value());
        ASSERT_TRUE((*out)->close().has_value());
      };
      // Both an error and an answer of kind Unknown count as not existing.
      exists_ = [memory](const std::string& path) {
        auto info = memory->get_file_info("reg/" + path);
        return info.has_value() && info->kind != iobase::StorageKind::Unknown;
      };
    }
  }

  // Uses EXPECT because a fatal assertion cannot return from a function that has a result. After a
  // failed commit the caller gets an empty report and goes on, so its own comparisons may fail as
  // well.
  fix::CommitReport commit(const fix::FixRegistry& registry) {
    IOBaseVariant root = root_();
    auto report = fix::commit_registry(registry, root);
    EXPECT_TRUE(report.has_value()) << report.error().message();
    return report.has_value() ? *report : fix::CommitReport{};
  }

  testing_support::ScratchFolder scratch_;
  std::function<IOBaseVariant()> root_;
  std::function<void(const std::string&, const std::string&)> put_;
  std::function<bool(const std::string&)> exists_;
};

// Four commits go to the same folder, and each report is compared with what changed since the one
// before: everything is new, nothing moved, one field added, one group removed.
TEST_P(FixRegistryFolder, CommitsWriteOnlyWhatMovedAndSweepOnlyStaleDocuments) {
  fix::FixRegistry registry = sample_registry();
  fix::CommitReport first = commit(registry);
  EXPECT_EQ(first.skipped, 0u);
  // Fields share documents, while groups, components and code sets get one file per name. Tags 448
  // to 453 lie together in 000000004.json, and tag 44, added further down, goes to 000000000.json.
  EXPECT_TRUE(std::ranges::find(first.written, "fields/000000000.json") != first.written.end());
  EXPECT_TRUE(std::ranges::find(first.written, "fields/000000004.json") != first.written.end()) << "tags 448..453";
  EXPECT_TRUE(std::ranges::find(first.written, "groups/Parties.json") != first.written.end());
  EXPECT_TRUE(std::ranges::find(first.written, "codesets/sidecodeset.json") != first.written.end());

  // Foreign files in every folder, one beside the root's documents.
  for (const char* path : {"components/notes.txt", "groups/README", "fields/keep.md", "codesets/.hidden.json"})
    put_(path, "not ours");
  // This one has the form of a registry document but matches no component, so the next commit
  // sweeps it. The four files above survive because of their names: three do not end in .json, and
  // the fourth starts with a dot.
  put_("components/old.json", "{}");

  fix::CommitReport second = commit(registry);
  EXPECT_TRUE(second.written.empty());
  // Each document of the first commit is found unchanged, so it is counted as skipped and not
  // written again.
  EXPECT_EQ(second.skipped, first.written.size());
  EXPECT_EQ(second.removed, (std::vector<std::string>{"components/old.json"}));

  fix::FixRegistry changed = registry;
  fix_testing::must_insert(changed, scalar("Price", "float64", {{"FIX:tag", "44"}, {"description", "limit"}}));
  fix::CommitReport third = commit(changed);
  // Price is a column of the fixed row, so the row's document moves with it.
  EXPECT_EQ(third.written, (std::vector<std::string>{"components/fixmsg.json", "fields/000000000.json"}));

  // Every group gone: the stale documents go, the foreign file and so its folder stay.
  fix::FixRegistry without_groups = changed;
  // remove() gives a result around an optional. The arrow reaches into the result, so has_value()
  // here says that a group was really found and taken out.
  ASSERT_TRUE(without_groups.remove(std::string("Parties"))->has_value());
  fix::CommitReport fourth = commit(without_groups);
  EXPECT_EQ(fourth.removed, (std::vector<std::string>{"groups/Parties.json"}));
  for (const char* path : {"components/notes.txt", "groups/README", "fields/keep.md", "codesets/.hidden.json"})
    EXPECT_TRUE(exists_(path)) << path << " survives every sweep";

  // Reading the folder that went through all four commits gives the last registry, so the partial
  // writes add up to a full copy and the foreign files do not disturb the reader.
  IOBaseVariant root = root_();
  auto back = fix::read_registry_folder(root);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_TRUE(*back == without_groups);
}

// Removing two components deletes exactly their two documents, listed in name order. The row's own
// document remains, so the components folder still has a file in it.
TEST_P(FixRegistryFolder, AnEmptiedFolderWithNothingForeignIsRemoved) {
  fix::FixRegistry registry = sample_registry();
  commit(registry);
  for (const char* name : {"Instrument", "NewOrderSingle"}) ASSERT_TRUE(registry.remove(std::string(name))->has_value());
  fix::CommitReport report = commit(registry);
  // The fixed row stays: it is written whether or not any component is.
  EXPECT_EQ(report.removed,
            (std::vector<std::string>{"components/Instrument.json", "components/NewOrderSingle.json"}));
  EXPECT_TRUE(exists_("components/fixmsg.json"));
}

// components/fixmsg.json is derived output: a commit writes it from the registry, and a read
// passes over it. Its content can therefore be replaced without changing what is loaded.
TEST_P(FixRegistryFolder, TheFixedRowIsWrittenAndNeverReadBack) {
  fix::FixRegistry registry = sample_registry();
  fix::CommitReport first = commit(registry);
  EXPECT_TRUE(std::ranges::find(first.written, "components/fixmsg.json") != first.written.end());
  auto row = fix::fixed_row_component(registry);
  ASSERT_TRUE(row.has_value()) << row.error().message();
  EXPECT_EQ(row->name().view(), "fixmsg");
  EXPECT_EQ(metadata::metadata_get(row->metadata_map(), "FIX:tag")->view(), "65050");
  EXPECT_EQ(metadata::metadata_get(row->metadata_map(), "display")->view(), "FixMsg");
  // A stored row of someone else's making does not replace the registry's own.
  put_("components/fixmsg.json", "{\"not\": \"a field\"}");
  IOBaseVariant root = root_();
  auto back = fix::read_registry_folder(root);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_TRUE(*back == registry);
  // The commit compares the stored bytes with its own, finds the replaced row, and rewrites that
  // one document.
  EXPECT_EQ(commit(registry).written, (std::vector<std::string>{"components/fixmsg.json"}));
}

TEST_P(FixRegistryFolder, OnlyJsonChildrenAreReadBack) {
  fix::FixRegistry registry = sample_registry();
  commit(registry);
  put_("components/notes.txt", "not json at all");
  // The name ends in .json, but the file sits one folder deeper. The reader takes direct children
  // of fields and does not descend into sub.
  put_("fields/sub/nested.json", "not json either");
  IOBaseVariant root = root_();
  auto back = fix::read_registry_folder(root);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_TRUE(*back == registry);

  // A direct child ending in .json has to parse, and the error names it by its path below the
  // root. The root handle is the one used for the first read, so a read must list the folder
  // afresh to notice this file.
  put_("components/broken.json", "{");
  auto broken = fix::read_registry_folder(root);
  ASSERT_FALSE(broken.has_value());
  EXPECT_NE(broken.error().message().find("components/broken.json"), std::string::npos) << broken.error().message();
}

// SetUp turns the parameter into a std::string before comparing, since comparing two const char
// pointers would compare addresses. A value other than local takes the in-memory branch.
INSTANTIATE_TEST_SUITE_P(Places, FixRegistryFolder, ::testing::Values("local", "memory"));

// Definition names become file names, as in groups/Parties.json. A slash, a backslash or a dot
// segment could lead out of the folder meant for the document, so such names are refused, as are
// the empty name and one with a line break.
TEST(FixRegistryFolderNames, FileNamesAreOnePlainSegment) {
  for (const char* name : {"Parties", "a.b", "x-y_z"}) EXPECT_TRUE(fix::is_plain_segment(name)) << name;
  for (const char* name : {"", ".", "..", "a/b", "a\\b", "a\nb"}) EXPECT_FALSE(fix::is_plain_segment(name)) << name;
}

}  // namespace

namespace {

using fix_testing::component;
using fix_testing::with_meta;

// A member standing for another definition: the Null placeholder and its marker.
Field reference(const char* name, const char* marker, const char* target) {
  // For example, reference("first", "FIX:component", "LEG") gives a member called first whose
  // metadata maps FIX:component to LEG.
  return with_meta(field::new_field(name, DataType(), true), {{marker, target}});
}

// Joins the components into a registry document by hand. Going through insert_field would check
// the references on the way in, and the broken graphs below could not be built.
std::string document(const std::vector<Field>& components) {
  std::string out = R"({"fields":[],"groups":[],"components":[)";
  for (std::size_t i = 0; i < components.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.append(wire::field_to_json(components[i]));
  }
  return out + "]}";
}

// References are matched without regard to case, so LEG and leg both find Leg. Each member keeps
// its own name and takes the full type of the definition it names.
TEST(FixReferenceExpansion, StoredReferencesBecomeWholeDefinitions) {
  Field leg = component("Leg", {scalar("Price", "float64", {{"FIX:tag", "44"}})}, {});
  Field outer = component("Outer", {reference("first", "FIX:component", "LEG"), reference("second", "FIX:component", "leg")}, {});
  auto read = fix::read_registry_json(document({leg, outer}));
  ASSERT_TRUE(read.has_value()) << read.error().message();
  const Field* expanded = read->find_definition(fix::DefinitionKind::Component, "Outer");
  ASSERT_NE(expanded, nullptr);
  ASSERT_EQ(expanded->dtype().struct_fields().size(), 2u);
  const Field& first = expanded->dtype().struct_fields()[0];
  EXPECT_EQ(first.name().view(), "first");
  EXPECT_EQ(first.dtype(), read->find_definition(fix::DefinitionKind::Component, "Leg")->dtype());
  // The marker stays on the expanded member with the spelling it was stored with, not the spelling
  // of the definition.
  EXPECT_EQ(fix::fix_entry(first, "component")->view(), "LEG");
}

TEST(FixReferenceExpansion, CyclesDepthAndDoublingChainsAreRefused) {
  // Thirty components, each naming the next twice: 2^30 copies once expanded.
  std::vector<Field> chain;
  std::vector<std::string> names;
  // All names are in place before the loop below takes c_str() pointers into them; growing the
  // vector between those calls could move the strings.
  for (int i = 0; i < 30; ++i) names.push_back("C" + std::to_string(i));
  for (int i = 0; i < 30; ++i) {
    std::vector<Field> members;
    // C0 to C28 each name the next component twice, and C29 holds the one scalar. Expanding C0
    // passes 29 doublings, so Price would appear 2^29 = 536870912 times. The chain is only 30
    // levels deep, below the limit of 64, so the limit on schema nodes has to stop it.
    if (i + 1 < 30) {
      members.push_back(reference("a", "FIX:component", names[i + 1].c_str()));
      members.push_back(reference("b", "FIX:component", names[i + 1].c_str()));
    } else {
      members.push_back(scalar("Price", "float64", {{"FIX:tag", "44"}}));
    }
    chain.push_back(component(names[i].c_str(), std::move(members), {}));
  }
  // A needs B and B needs A, so no order of expansion ends. The reader reports a cycle and too
  // deep a nesting with the same message.
  std::vector<Field> cycle = {component("A", {reference("b", "FIX:component", "B")}, {}),
                              component("B", {reference("a", "FIX:component", "A")}, {})};
  // This member carries a concrete type and two markers at once. The test asks for a refusal
  // without fixing its text.
  std::vector<Field> typed = {component("T", {with_meta(scalar("x", "utf8", {}), {{"FIX:component", "A"}, {"FIX:field", "Price"}})}, {})};
  std::vector<Field> missing = {component("M", {reference("x", "FIX:group", "Nowhere")}, {})};
  struct Case {
    std::vector<Field> components;
    std::string message;
  };
  const Case cases[] = {{chain, "schema nodes"},
                        {cycle, "expected an acyclic FIX reference graph nested at most 64 levels"},
                        {missing, R"(expected a groups at "Nowhere")"}};
  for (const Case& c : cases) {
    auto read = fix::read_registry_json(document(c.components));
    ASSERT_FALSE(read.has_value()) << c.message;
    EXPECT_NE(read.error().message().find(c.message), std::string::npos) << read.error().message();
  }
  EXPECT_FALSE(fix::read_registry_json(document(typed)).has_value());
}

// A committed folder is loaded through the variable, given as a plain path or as a file URL.
// Values that name something else must give an error and not some other registry.
TEST(FixDefaultRegistry, TheVariableNamesALocalFolderOnly) {
  testing_support::ScratchFolder scratch;
  fix::FixRegistry stored = sample_registry();
  auto url = local::location_of_path(scratch.dir.string() + "/");
  IOBaseVariant root(iobase::HandleKind::LocalFolder, std::make_unique<local::LocalFolder>(*url));
  ASSERT_TRUE(fix::commit_registry(stored, root).has_value());
  // Builds an environment that holds this one variable, so the cases leave the environment of the
  // process alone.
  auto with = [](std::string value) {
    env::EnvironmentSource::Map map;
    map.emplace(std::string(fix::kRegistryVariable), Text::copy_unchecked(value));
    return env::EnvironmentSource::from_map(std::move(map));
  };
  for (const std::string& value : {scratch.dir.string(), "file://" + scratch.dir.string() + "/"}) {
    auto loaded = fix::load_registry_from_environment(with(value));
    ASSERT_TRUE(loaded.has_value()) << value << ": " << loaded.error().message();
    EXPECT_TRUE(*loaded == stored) << value;
  }
  struct Case {
    std::string value;
    std::string message;
  };
  // The s3 URL is understood but has no backend here, so its error names the scheme. An empty
  // value counts as set and is refused. The last path does exist, as the commit above wrote it,
  // but it is a file and not a folder.
  const Case refused[] = {{"s3://bucket/fix", R"(expected a storage backend at "scheme s3")"},
                          {"", "expected a fix registry folder"},
                          {"urn:kestrum:fix", "expected a fix registry folder"},
                          {"arn:aws:s3:::bucket", "expected a fix registry folder"},
                          {scratch.path("missing"), "expected a fix registry folder"},
                          {scratch.path("fields/000000000.json"), "expected a fix registry folder"}};
  for (const Case& c : refused) {
    auto loaded = fix::load_registry_from_environment(with(c.value));
    ASSERT_FALSE(loaded.has_value()) << c.value;
    EXPECT_NE(loaded.error().message().find(c.message), std::string::npos) << loaded.error().message();
  }
}

// A variable whose bytes are not UTF-8 is still set: it is refused with the
// bytes shown, never taken for unset (which would serve another registry).
TEST(FixDefaultRegistry, AVariableThatIsNotUtf8IsRefusedAsSet) {
  struct Case {
    std::string value;
    std::string shown;
  };
  // Valid text is shown as it is and bad bytes as hex. In the second case c3 a9 is a whole letter,
  // but the next c3 is followed by a slash where a continuation byte is due, so that byte alone is
  // escaped. In the third, the quote, backslash, tab and control byte get text escapes, and the
  // stray 80 a hex one.
  const Case cases[] = {{"a\xff", R"("a\xff")"},
                        {"\xc3\xa9\xc3/x", R"("é\xc3/x")"},
                        {"q\"\\\t\x01\x80", R"("q\"\\\t\u{1}\x80")"}};
  for (const Case& c : cases) {
    Status checked = fix::check_registry_variable_text(c.value);
    ASSERT_FALSE(checked) << c.shown;
    // The place given is byte 0 in each case, wherever in the value the bad byte stands.
    EXPECT_EQ(checked.error().message(), "invalid text data at byte 0: expected UTF-8 in KESTRUM_FIX_REGISTRY, got " + c.shown);
  }
  EXPECT_TRUE(fix::check_registry_variable_text("/tmp/caf\xc3\xa9"));

  // The rest of the test goes through the real process environment. The old value is copied into a
  // string because setenv may invalidate the pointer from getenv.
  const char* before = std::getenv("KESTRUM_FIX_REGISTRY");
  std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
  ASSERT_EQ(::setenv("KESTRUM_FIX_REGISTRY", "a\xff", 1), 0);
  auto loaded = fix::load_registry_from_environment(env::EnvironmentSource::process());
  // Restored before the assertions, since a failed ASSERT leaves the test at once and later tests
  // would inherit the bad value.
  if (saved) ::setenv("KESTRUM_FIX_REGISTRY", saved->c_str(), 1); else ::unsetenv("KESTRUM_FIX_REGISTRY");
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().message(), R"(invalid text data at byte 0: expected UTF-8 in KESTRUM_FIX_REGISTRY, got "a\xff")");
}

// Only a missing home folder means there is no configuration folder; a home
// that names no folder is answered, never served the new registry.
TEST(FixDefaultRegistry, AHomeThatNamesNoFolderIsRefused) {
  auto saved = [](const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  };
  auto put_back = [](const char* name, const std::optional<std::string>& value) {
    if (value) ::setenv(name, value->c_str(), 1); else ::unsetenv(name);
  };
  // The registry variable is saved and cleared first; while it is set, it would decide the outcome
  // before the home folder is looked at.
  const std::optional<std::string> home = saved("HOME"), variable = saved("KESTRUM_FIX_REGISTRY");
  ::unsetenv("KESTRUM_FIX_REGISTRY");
  ASSERT_EQ(::setenv("HOME", "/tmp/a\x01b", 1), 0);
  auto loaded = fix::load_registry_from_environment(env::EnvironmentSource::process());
  put_back("HOME", home);
  put_back("KESTRUM_FIX_REGISTRY", variable);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_NE(loaded.error().message().find("file path must not contain control characters"), std::string::npos)
      << loaded.error().message();
}

// The default belongs to the process and is set once. Another test in this binary that installs or
// resolves it could run first and make the install here fail.
TEST(FixDefaultRegistry, InstalledOnceAndSharedAfter) {
  fix::FixRegistry mine = sample_registry();
  ASSERT_TRUE(fix::install_default_registry(mine).has_value());
  auto resolved = fix::resolve_default_registry();
  ASSERT_TRUE(resolved.has_value());
  EXPECT_TRUE(**resolved == mine);
  // A second install is refused even though a default is already in use, and the error says so.
  // The count above one further down shows that the process keeps its own reference beside the one
  // held here.
  auto again = fix::install_default_registry(fix::FixRegistry::make());
  ASSERT_FALSE(again.has_value());
  EXPECT_NE(again.error().message().find("the process default, already resolved"), std::string::npos);
  EXPECT_GT(resolved->use_count(), 1) << "the default is shared";
}

}  // namespace
