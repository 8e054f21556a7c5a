/*
 * Turns selectors, plans and expressions into compact JSON and back. On the way out, each
 * serializer appends to one caller-owned string and calls the serializers of its parts; a failed
 * Status ends the whole walk with the text half written. On the way in, one recursive reader works
 * over a shared WireReader: struct documents go through a common member loop, enum documents
 * through a variant opener whose caller must close the object. Both directions recurse through
 * nested plans and sequences. The entry points read the value, finish the text and check the
 * budget last, before a value is handed out.
 */
#include "kestrum/expression/plan_json.h"

#include <array>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kestrum/error/try.h"
#include "kestrum/expression/term_json.h"
#include "kestrum/json/wire.h"
#include "kestrum/json/writer.h"
#include "kestrum/uri/document.h"
#include "kestrum/wire/documents.h"
#include "kestrum/wire/keywords.h"

namespace kestrum::expression {

namespace {

// Plans nest through their sources: four JSON levels per plan beside the
// term documents inside.
constexpr std::size_t kPlanDocumentNesting = 4096;

// Puts the comma before a key rather than after a value, so optional members can be left out
// without knowing which one comes last. The caller starts each object with first set to true and
// passes the same flag for all its keys: the first call writes "a": and the next one ,"b":.
void plan_json_key(std::string& out, bool& first, std::string_view key) {
  if (!first) out += ',';
  first = false;
  json::write_json_string(out, key);
  out += ':';
}

// Entries keep the order entries() yields. An empty map would give {}, but the callers here leave
// the member out in that case.
void write_metadata_object(std::string& out, const metadata::Metadata& m) {
  out += '{';
  bool first = true;
  for (const auto& [key, value] : m.entries()) {
    plan_json_key(out, first, key.view());
    json::write_json_string(out, value.view());
  }
  out += '}';
}

// An empty list gives [], which the reader takes for an exclude list but refuses for a catalog
// path.
void write_string_array(std::string& out, const std::vector<Text>& names) {
  out += '[';
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ',';
    json::write_json_string(out, names[i].view());
  }
  out += ']';
}

// Answers a Status because the term and data type writers can fail. The term is written
// unconditionally, since the reader refuses a projection without one; the other members appear
// when set.
Status serialize_projection(std::string& out, const Projection& p) {
  out += '{';
  bool first = true;
  plan_json_key(out, first, "term");
  KS_TRY(serialize_term(out, p.term));
  if (p.alias()) {
    plan_json_key(out, first, "alias");
    json::write_json_string(out, p.alias()->view());
  }
  if (p.dtype()) {
    plan_json_key(out, first, "dtype");
    KS_TRY(wire::write_datatype_document(out, *p.dtype()));
  }
  // Three states: no member means nullability was not stated, while an explicit false is written
  // out and must not be dropped as if it were a default.
  if (p.nullable()) {
    plan_json_key(out, first, "nullable");
    out += *p.nullable() ? "true" : "false";
  }
  if (!p.metadata().empty()) {
    plan_json_key(out, first, "metadata");
    write_metadata_object(out, p.metadata());
  }
  out += '}';
  return {};
}

// Cannot fail, so it returns nothing. The location is an enum document of its own, either
// {"url":...} or {"parts":["a","b"]}, nested under the location member.
void serialize_target(std::string& out, const Target& t) {
  out += "{\"location\":{";
  if (t.is_url()) {
    out += "\"url\":";
    uri::write_uri_document(out, t.url().uri());
  } else {
    out += "\"parts\":";
    write_string_array(out, t.parts());
  }
  out += '}';
  // Properties are an array of pairs, not an object, which keeps their order: a=1, b=2 becomes
  // [["a","1"],["b","2"]]. Values are written unmasked, because the document has to read back to
  // the same target.
  if (!t.properties.empty()) {
    out += ",\"properties\":[";
    for (std::size_t i = 0; i < t.properties.size(); ++i) {
      if (i) out += ',';
      out += '[';
      json::write_json_string(out, t.properties[i].first.view());
      out += ',';
      json::write_json_string(out, t.properties[i].second.view());
      out += ']';
    }
    out += ']';
  }
  out += '}';
}

// ---- Reading ---------------------------------------------------------------------

class PlanDocumentReader {
 public:
  explicit PlanDocumentReader(json::WireReader& r) : r_(r) {}

  // Opens an enum document (one member whose key names the variant) and
  // answers the key. Every variant carries content, so a bare string naming
  // one is a unit variant where a newtype variant was due.
  Result<Text> open_variant(std::string_view expected, std::span<const std::string_view> names) {
    // Peeks first, because the two shapes need different calls and a wrong kind should be reported
    // before anything is consumed.
    KS_ASSIGN_OR_RETURN(json::WireKind kind, r_.peek_kind());
    if (kind == json::WireKind::String) {
      KS_ASSIGN_OR_RETURN(Text name, r_.read_string());
      // Tells two mistakes apart: for a source, the bare string "plan" is a known variant without
      // its content, while "foo" is no variant at all.
      for (std::string_view n : names) {
        if (n == name.view()) return r_.error(json::invalid_type_message("unit variant", "newtype variant"));
      }
      return r_.error(json::unknown_variant_message(name.view(), names));
    }
    if (kind != json::WireKind::Object) return r_.peek_error("expected value");
    KS_TRY(r_.begin_object(expected));
    // The key is not checked against the names here; each caller compares it and reports an
    // unknown variant itself.
    KS_ASSIGN_OR_RETURN(std::optional<Text> key, r_.next_key());
    if (!key) return r_.error("expected value");
    // The reader is left inside the object, in front of the variant's value. For {"plan":{...}}
    // the answer is plan and {...} is still to be read. The caller must then read that value,
    // refuse any further key and close the object.
    return std::move(*key);
  }

  // A struct document: an object of named members (unknown ones skipped),
  // or an array of the members' values in declaration order. `on` reads the
  // value of one member and answers whether it knew the name.
  template <class F>
  Status members(std::string_view expected, std::span<const std::string_view> names, F&& on) {
    KS_ASSIGN_OR_RETURN(json::WireKind kind, r_.peek_kind());
    if (kind == json::WireKind::Array) {
      // The array form goes by position, so a member can be reached only by giving all those
      // before it. For an ordering, nulls_first is the third element and needs descending written
      // out as the second. A shorter array is accepted here and leaves the remaining members at
      // their defaults; callers check the required ones.
      KS_TRY(r_.begin_array(expected));
      for (std::size_t i = 0;; ++i) {
        KS_ASSIGN_OR_RETURN(bool more, r_.next_element());
        if (!more) {
          // Set once the elements (and any members read inside them) are
          // done, so the caller sees this array's own length.
          array_length_ = i;
          break;
        }
        // Elements past the last member are refused as left over.
        if (i >= names.size()) return r_.end_array();
        // The name comes from the list itself, so the answer carries no news. It does rely on the
        // callback reading a value for every listed name; otherwise the element would stay unread.
        KS_ASSIGN_OR_RETURN(bool known, on(names[i]));
        (void)known;
      }
      return r_.end_array();
    }
    KS_TRY(r_.begin_object(expected));
    // One bit per listed name, to catch duplicates. In a plan, limit has index 8, so its first
    // appearance sets bit 256 and a second one is an error. Unknown members have no bit and may
    // repeat.
    uint32_t seen = 0;
    while (true) {
      KS_ASSIGN_OR_RETURN(std::optional<Text> key, r_.next_key());
      if (!key) break;
      // The bound of 32 keeps the shift within the width of seen. A struct with more members than
      // that would need a wider mask.
      for (std::size_t i = 0; i < names.size() && i < 32; ++i) {
        if (names[i] != key->view()) continue;
        if (seen & (1u << i)) return r_.error(json::duplicate_field_message(names[i]));
        seen |= 1u << i;
      }
      // A callback that answers false must not have touched the value, because the value is
      // skipped as a whole right after.
      KS_ASSIGN_OR_RETURN(bool known, on(key->view()));
      if (!known) KS_TRY(r_.skip_value());
    }
    // Cleared after the loop, not before it: a member value read inside may have been an
    // array-form struct that left its own length here, and missing() would then report the wrong
    // kind of error.
    array_length_.reset();
    return r_.end_object();
  }

  Result<Selector> selector() {
    static constexpr std::string_view kNames[] = {"projections", "exclude"};
    std::vector<Projection> projections;
    std::vector<Text> exclude;
    // The callback assigns into the locals above, so the members may come in any order and the
    // selector is built once both lists are known.
    KS_TRY(members("struct Selector", kNames, [&](std::string_view k) -> Result<bool> {
      if (k == "projections") {
        KS_TRY(r_.begin_array("a sequence"));
        while (true) {
          KS_ASSIGN_OR_RETURN(bool more, r_.next_element());
          if (!more) break;
          KS_ASSIGN_OR_RETURN(Projection p, projection());
          projections.push_back(std::move(p));
        }
        KS_TRY(r_.end_array());
        return true;
      }
      if (k == "exclude") {
        KS_ASSIGN_OR_RETURN(exclude, strings());
        return true;
      }
      return false;
    }));
    // Without projections the selector publishes everything but the excluded names.
    // {"exclude":["a"]} keeps all columns except a, and {} excludes nothing.
    if (projections.empty()) return Selector::all_except(std::move(exclude));
    // Both lists: the projections decide what is published.
    return Selector(std::move(projections));
  }

  Result<Plan> plan() {
    // The order of this list is part of the format, as the array form maps elements by it. Each
    // name also needs its branch below: a listed name without one would leave an array element
    // unread, and a branch for an unlisted name would escape the duplicate check.
    static constexpr std::string_view kNames[] = {"create", "schema", "root_metadata", "write", "selector",
                                                  "from",   "filter", "order_by",      "limit", "offset"};
    Plan p;
    KS_TRY(members("struct Plan", kNames, [&](std::string_view k) -> Result<bool> {
      if (k == "create") {
        // Null means the same as leaving the member out. The array form depends on this to pass
        // over a member on the way to a later one.
        KS_ASSIGN_OR_RETURN(bool null, r_.read_null());
        if (!null) {
          KS_ASSIGN_OR_RETURN(p.create, target());
        }
      } else if (k == "schema") {
        KS_ASSIGN_OR_RETURN(bool null, r_.read_null());
        if (!null) {
          KS_ASSIGN_OR_RETURN(p.schema, selector());
        }
      } else if (k == "root_metadata") {
        KS_ASSIGN_OR_RETURN(p.root_metadata, wire::read_metadata_object(r_));
      } else if (k == "write") {
        KS_ASSIGN_OR_RETURN(bool null, r_.read_null());
        if (!null) {
          KS_ASSIGN_OR_RETURN(p.write, write());
        }
      } else if (k == "selector") {
        KS_ASSIGN_OR_RETURN(p.selector, selector());
      } else if (k == "from") {
        KS_ASSIGN_OR_RETURN(bool null, r_.read_null());
        if (!null) {
          KS_ASSIGN_OR_RETURN(p.from, source());
        }
      } else if (k == "filter") {
        KS_ASSIGN_OR_RETURN(p.filter, read_term_document(r_));
      } else if (k == "order_by") {
        // Keys are appended in document order. A repeated order_by member is refused in members(),
        // so two lists cannot run together here.
        KS_TRY(r_.begin_array("a sequence"));
        while (true) {
          KS_ASSIGN_OR_RETURN(bool more, r_.next_element());
          if (!more) break;
          KS_ASSIGN_OR_RETURN(Ordering o, ordering());
          p.order_by.push_back(std::move(o));
        }
        KS_TRY(r_.end_array());
      } else if (k == "limit" || k == "offset") {
        // Both counts share this branch, and n stays empty on null. Zero is a value of its own:
        // "limit":0 gives a limit of zero, not a missing limit.
        KS_ASSIGN_OR_RETURN(bool null, r_.read_null());
        std::optional<uint64_t> n;
        if (!null) {
          KS_ASSIGN_OR_RETURN(n, r_.read_u64());
        }
        (k == "limit" ? p.limit : p.offset) = n;
      } else {
        return false;
      }
      return true;
    }));
    return p;
  }

  Result<Expression> expression() {
    static constexpr std::array<std::string_view, 4> kKinds{"selector", "filter", "plan", "sequence"};
    // After this call the object is open, and each branch has to consume exactly one value before
    // the shared closing steps at the end.
    KS_ASSIGN_OR_RETURN(Text key, open_variant("enum Expression", kKinds));
    Expression e;
    std::string_view k = key.view();
    if (k == "selector") {
      KS_ASSIGN_OR_RETURN(Selector s, selector());
      e = Expression(std::move(s));
    } else if (k == "filter") {
      KS_ASSIGN_OR_RETURN(Term t, read_term_document(r_));
      e = Expression::filter(std::move(t));
    } else if (k == "plan") {
      KS_ASSIGN_OR_RETURN(Plan p, plan());
      e = Expression(std::move(p));
    } else if (k == "sequence") {
      std::vector<Expression> steps;
      KS_TRY(r_.begin_array("a sequence"));
      while (true) {
        KS_ASSIGN_OR_RETURN(bool more, r_.next_element());
        if (!more) break;
        // Steps are full expressions, so a sequence may hold further sequences. The reader's
        // nesting limit bounds the recursion. An empty array gives a sequence of no steps.
        KS_ASSIGN_OR_RETURN(Expression step, expression());
        steps.push_back(std::move(step));
      }
      KS_TRY(r_.end_array());
      e = Expression::sequence(std::move(steps));
    } else {
      return r_.error(json::unknown_variant_message(k, kKinds));
    }
    // Completes what open_variant began: a second key would name a second variant, so it is
    // refused before the object is closed.
    KS_ASSIGN_OR_RETURN(std::optional<Text> extra, r_.next_key());
    if (extra) return r_.error("expected value");
    KS_TRY(r_.end_object());
    return e;
  }

 private:
  Result<std::vector<Text>> strings() {
    std::vector<Text> out;
    KS_TRY(r_.begin_array("a sequence"));
    while (true) {
      KS_ASSIGN_OR_RETURN(bool more, r_.next_element());
      if (!more) break;
      KS_ASSIGN_OR_RETURN(Text s, r_.read_string());
      out.push_back(std::move(s));
    }
    KS_TRY(r_.end_array());
    return out;
  }

  Result<Projection> projection() {
    static constexpr std::string_view kNames[] = {"term", "alias", "dtype", "nullable", "metadata"};
    Projection p;
    // Tracked apart from the projection, because a default-constructed term cannot be told from
    // one that was read.
    bool has_term = false;
    KS_TRY(members("struct Projection", kNames, [&](std::string_view k) -> Result<bool> {
      if (k == "term") {
        if (has_term) return r_.error(json::duplicate_field_message("term"));
        has_term = true;
        KS_ASSIGN_OR_RETURN(p.term, read_term_document(r_));
      } else if (k == "alias") {
        KS_ASSIGN_OR_RETURN(bool null, r_.read_null());
        if (!null) {
          KS_ASSIGN_OR_RETURN(Text alias, r_.read_string());
          p.set_alias(std::move(alias));
        }
      } else if (k == "dtype") {
        KS_ASSIGN_OR_RETURN(bool null, r_.read_null());
        if (!null) {
          KS_ASSIGN_OR_RETURN(DataType dtype, wire::read_datatype_document(r_, false));
          p.set_dtype(std::move(dtype));
        }
      } else if (k == "nullable") {
        KS_ASSIGN_OR_RETURN(bool null, r_.read_null());
        if (!null) {
          KS_ASSIGN_OR_RETURN(bool nullable, r_.read_bool());
          p.set_nullable(nullable);
        }
      } else if (k == "metadata") {
        KS_ASSIGN_OR_RETURN(metadata::Metadata metadata, wire::read_metadata_object(r_));
        p.set_metadata(std::move(metadata));
      } else {
        return false;
      }
      return true;
    }));
    // Has to follow members() directly, since it relies on the array length that call left behind.
    // An empty array gives "invalid length 0, expected struct Projection with 5 elements", while
    // an object gives the missing field message for term.
    if (!has_term) return missing("term", "struct Projection", std::size(kNames));
    return p;
  }

  Result<Ordering> ordering() {
    static constexpr std::string_view kNames[] = {"term", "descending", "nulls_first"};
    // Flags that the document leaves out keep their defaults, matching the writer, which mentions
    // them only when true.
    Ordering o;
    bool has_term = false;
    KS_TRY(members("struct Ordering", kNames, [&](std::string_view k) -> Result<bool> {
      if (k == "term") {
        has_term = true;
        KS_ASSIGN_OR_RETURN(o.term, read_term_document(r_));
      } else if (k == "descending") {
        KS_ASSIGN_OR_RETURN(o.descending, r_.read_bool());
      } else if (k == "nulls_first") {
        KS_ASSIGN_OR_RETURN(o.nulls_first, r_.read_bool());
      } else {
        return false;
      }
      return true;
    }));
    if (!has_term) return missing("term", "struct Ordering", std::size(kNames));
    return o;
  }

  Result<Target> target() {
    static constexpr std::string_view kNames[] = {"location", "properties"};
    // Stays empty until a location is read, which is how a missing one is noticed. Properties are
    // collected separately because they may come before the location in the document.
    std::optional<Target> t;
    Properties properties;
    KS_TRY(members("struct Target", kNames, [&](std::string_view k) -> Result<bool> {
      if (k == "location") {
        static constexpr std::array<std::string_view, 2> kLocations{"url", "parts"};
        KS_ASSIGN_OR_RETURN(Text kind, open_variant("enum TargetLocation", kLocations));
        if (kind.view() == "url") {
          KS_ASSIGN_OR_RETURN(uri::Uri u, uri::read_uri_document(r_));
          // A URI document may parse and still not convert to a URL. The conversion's message is
          // raised again through the reader, so it is reported like any other document error.
          Result<uri::Url> url = u.into_url();
          if (!url) return r_.error(url.error().message());
          t = Target{std::move(*url), {}};
        } else if (kind.view() == "parts") {
          KS_ASSIGN_OR_RETURN(std::vector<Text> parts, strings());
          // A path names something only with at least one part, so an empty list is refused here
          // and never becomes a target.
          if (parts.empty()) return r_.error("expected a catalog path of at least one name");
          t = Target{std::move(parts), {}};
        } else {
          return r_.error(json::unknown_variant_message(kind.view(), kLocations));
        }
        // Closes the inner location object, not the target object, which members() closes.
        KS_ASSIGN_OR_RETURN(std::optional<Text> extra, r_.next_key());
        if (extra) return r_.error("expected value");
        KS_TRY(r_.end_object());
      } else if (k == "properties") {
        KS_TRY(r_.begin_array("a sequence"));
        while (true) {
          KS_ASSIGN_OR_RETURN(bool more, r_.next_element());
          if (!more) break;
          KS_TRY(r_.begin_array("a tuple of size 2"));
          // Each pair is checked element by element so the message can state the length found: []
          // fails with length 0 and ["a"] with length 1.
          KS_ASSIGN_OR_RETURN(bool has_name, r_.next_element());
          if (!has_name) return r_.error("invalid length 0, expected a tuple of size 2");
          KS_ASSIGN_OR_RETURN(Text name, r_.read_string());
          KS_ASSIGN_OR_RETURN(bool has_value, r_.next_element());
          if (!has_value) return r_.error("invalid length 1, expected a tuple of size 2");
          KS_ASSIGN_OR_RETURN(Text value, r_.read_string());
          KS_TRY(r_.end_array());
          properties.emplace_back(std::move(name), std::move(value));
        }
        KS_TRY(r_.end_array());
      } else {
        return false;
      }
      return true;
    }));
    if (!t) return missing("location", "struct Target", std::size(kNames));
    // Runs on the full list once every pair is read, and before the properties are attached, so a
    // target with refused properties never leaves this method.
    if (Status allowed = check_target_properties(properties); !allowed) return r_.error(allowed.error().message());
    t->properties = std::move(properties);
    return std::move(*t);
  }

  // A verb is its name, or an object of one member so named whose value is
  // null.
  Result<Text> write_verb_name() {
    KS_ASSIGN_OR_RETURN(json::WireKind kind, r_.peek_kind());
    if (kind == json::WireKind::String) return r_.read_string();
    if (kind != json::WireKind::Object) return r_.error("expected value");
    KS_TRY(r_.begin_object("enum WriteVerb"));
    KS_ASSIGN_OR_RETURN(std::optional<Text> name, r_.next_key());
    if (!name) return r_.error("expected value");
    // The object form has to carry null: {"insert":null} means the same as "insert", and any other
    // value is a type error.
    KS_ASSIGN_OR_RETURN(bool null, r_.read_null());
    if (!null) return r_.invalid_type("unit variant");
    KS_ASSIGN_OR_RETURN(std::optional<Text> extra, r_.next_key());
    if (extra) return r_.error("expected value");
    KS_TRY(r_.end_object());
    return std::move(*name);
  }

  Result<Write> write() {
    static constexpr std::string_view kNames[] = {"verb", "target", "merge_by"};
    // Optional because every value of the enum is a real verb, which leaves none to stand for "not
    // given".
    std::optional<WriteVerb> verb;
    Write w;
    KS_TRY(members("struct Write", kNames, [&](std::string_view k) -> Result<bool> {
      if (k == "verb") {
        KS_ASSIGN_OR_RETURN(Text name, write_verb_name());
        static constexpr std::array<std::string_view, 4> kVerbs{"insert", "overwrite", "upsert", "delete"};
        // The position in kVerbs is cast straight to the enum, so the list must keep the
        // enumerators' order: "upsert" sits at index 2 and becomes the verb with value 2.
        // Reordering either side alone would silently change what documents mean.
        for (std::size_t i = 0; i < kVerbs.size(); ++i) {
          if (name.view() == kVerbs[i]) verb = static_cast<WriteVerb>(i);
        }
        if (!verb) return r_.error(json::unknown_variant_message(name.view(), kVerbs));
      } else if (k == "target") {
        KS_ASSIGN_OR_RETURN(bool null, r_.read_null());
        if (!null) {
          KS_ASSIGN_OR_RETURN(w.target, target());
        }
      } else if (k == "merge_by") {
        KS_ASSIGN_OR_RETURN(w.merge_by, selector());
      } else {
        return false;
      }
      return true;
    }));
    if (!verb) return missing("verb", "struct Write", std::size(kNames));
    w.verb = *verb;
    return w;
  }

  Result<PlanSource> source() {
    static constexpr std::array<std::string_view, 2> kSources{"target", "plan"};
    // Leaves the source object open; the steps after the two branches refuse a second key and
    // close it.
    KS_ASSIGN_OR_RETURN(Text kind, open_variant("enum PlanSource", kSources));
    PlanSource out;
    if (kind.view() == "target") {
      KS_ASSIGN_OR_RETURN(Target t, target());
      out = std::move(t);
    } else if (kind.view() == "plan") {
      KS_ASSIGN_OR_RETURN(Plan nested, plan());
      // The nested plan is complete before it is wrapped, and is held through a shared pointer to
      // const, so copies of the pointer share one unchanging plan.
      out = std::make_shared<const Plan>(std::move(nested));
    } else {
      return r_.error(json::unknown_variant_message(kind.view(), kSources));
    }
    KS_ASSIGN_OR_RETURN(std::optional<Text> extra, r_.next_key());
    if (extra) return r_.error("expected value");
    KS_TRY(r_.end_object());
    return out;
  }

  // A required member the last `members` read did not meet: in the array
  // form the array was too short for it, in the object form it is missing.
  Error missing(std::string_view field, std::string_view expected, std::size_t count) {
    // Depends on the latest members() call having been the one for this struct. With a length
    // present the count is the struct's full member count, not the number of required ones: [] for
    // a write reports 0 against 3.
    if (array_length_) {
      return r_.error("invalid length " + std::to_string(*array_length_) + ", expected " + std::string(expected) +
                      " with " + std::to_string(count) + " elements");
    }
    return r_.error(json::missing_field_message(field));
  }

  json::WireReader& r_;
  // The element count of the last array form `members` read, if it was one.
  std::optional<std::size_t> array_length_;
};

// Shared by the three to_json functions. The text is returned only when the writer succeeds; on
// failure the partial string is dropped and the writer's message is wrapped as a JSON error.
template <class T, class F>
Result<std::string> plan_document_text(const T& value, F write) {
  std::string out;
  Status written = write(out, value);
  if (!written) return json::json_error(written.error().message());
  return out;
}

}  // namespace

// A selector of everything has neither list and becomes {}, which the reader turns back into an
// exclusion of nothing.
Status serialize_selector(std::string& out, const Selector& s) {
  out += '{';
  bool first = true;
  if (!s.projections().empty()) {
    plan_json_key(out, first, "projections");
    out += '[';
    for (std::size_t i = 0; i < s.projections().size(); ++i) {
      if (i) out += ',';
      KS_TRY(serialize_projection(out, s.projections()[i]));
    }
    out += ']';
  }
  if (!s.exclude().empty()) {
    plan_json_key(out, first, "exclude");
    write_string_array(out, s.exclude());
  }
  out += '}';
  return {};
}

// Members follow the order of the reader's name list and are left out when they hold their
// default, so a plan with nothing set gives {}. A reader default and the matching condition here
// must change together, or a left-out member would read back as something else.
Status serialize_plan(std::string& out, const Plan& p) {
  out += '{';
  bool first = true;
  if (p.create) {
    plan_json_key(out, first, "create");
    serialize_target(out, *p.create);
  }
  if (p.schema) {
    plan_json_key(out, first, "schema");
    KS_TRY(serialize_selector(out, *p.schema));
  }
  if (!p.root_metadata.empty()) {
    plan_json_key(out, first, "root_metadata");
    write_metadata_object(out, p.root_metadata);
  }
  if (p.write) {
    plan_json_key(out, first, "write");
    out += "{\"verb\":";
    json::write_json_string(out, write_verb_wire_name(p.write->verb));
    // A write without a target simply lacks the member; the reader leaves the target unset in that
    // case.
    if (p.write->target) {
      out += ",\"target\":";
      serialize_target(out, *p.write->target);
    }
    if (!p.write->merge_by.projections().empty()) {
      out += ",\"merge_by\":";
      KS_TRY(serialize_selector(out, p.write->merge_by));
    }
    out += '}';
  }
  if (!p.selector.is_all()) {
    plan_json_key(out, first, "selector");
    KS_TRY(serialize_selector(out, p.selector));
  }
  // A plan has at most one source, so one from member is enough, and the key inside says which
  // kind it is. With neither kind, no from is written.
  if (const Target* t = p.source_target()) {
    plan_json_key(out, first, "from");
    out += "{\"target\":";
    serialize_target(out, *t);
    out += '}';
  } else if (const Plan* nested = p.source_plan()) {
    plan_json_key(out, first, "from");
    out += "{\"plan\":";
    KS_TRY(serialize_plan(out, *nested));
    out += '}';
  }
  // A filter that accepts every row is the same as no filter and is not written.
  if (!is_always_true(p.filter)) {
    plan_json_key(out, first, "filter");
    KS_TRY(serialize_term(out, p.filter));
  }
  if (!p.order_by.empty()) {
    plan_json_key(out, first, "order_by");
    out += '[';
    for (std::size_t i = 0; i < p.order_by.size(); ++i) {
      if (i) out += ',';
      out += "{\"term\":";
      KS_TRY(serialize_term(out, p.order_by[i].term));
      // Only true flags are written, so an ascending key with nulls last is just {"term":...}.
      if (p.order_by[i].descending) out += ",\"descending\":true";
      if (p.order_by[i].nulls_first) out += ",\"nulls_first\":true";
      out += '}';
    }
    out += ']';
  }
  // Tests for presence, not for a nonzero count, so a limit of 0 is written and survives the round
  // trip.
  if (p.limit) {
    plan_json_key(out, first, "limit");
    out += std::to_string(*p.limit);
  }
  if (p.offset) {
    plan_json_key(out, first, "offset");
    out += std::to_string(*p.offset);
  }
  out += '}';
  return {};
}

// Each case opens the outer object with its variant key and leaves the closing brace to the shared
// line after the switch. A sequence of a filter and a plan gives
// {"sequence":[{"filter":...},{"plan":...}]}.
Status serialize_expression(std::string& out, const Expression& e) {
  switch (e.kind()) {
    case ExpressionKind::Selector:
      out += "{\"selector\":";
      KS_TRY(serialize_selector(out, e.selector()));
      break;
    case ExpressionKind::Filter:
      out += "{\"filter\":";
      KS_TRY(serialize_term(out, e.filter_term()));
      break;
    case ExpressionKind::Plan:
      out += "{\"plan\":";
      KS_TRY(serialize_plan(out, e.plan()));
      break;
    case ExpressionKind::Sequence:
      out += "{\"sequence\":[";
      for (std::size_t i = 0; i < e.sequence_steps().size(); ++i) {
        if (i) out += ',';
        KS_TRY(serialize_expression(out, e.sequence_steps()[i]));
      }
      out += ']';
      break;
  }
  out += '}';
  return {};
}

Result<std::string> selector_to_json(const Selector& s) { return plan_document_text(s, serialize_selector); }
Result<std::string> plan_to_json(const Plan& p) { return plan_document_text(p, serialize_plan); }
Result<std::string> expression_to_json(const Expression& e) { return plan_document_text(e, serialize_expression); }

// The temporary document reader only borrows the WireReader, so finish() can be called on the same
// reader after the selector is read.
Result<Selector> selector_from_json(std::string_view text) {
  json::WireReader reader(text, json::WirePositions::On, kPlanDocumentNesting);
  KS_ASSIGN_OR_RETURN(Selector s, PlanDocumentReader(reader).selector());
  KS_TRY(reader.finish());
  KS_TRY(s.check_budget());
  return s;
}

Result<Plan> plan_from_json(std::string_view text) {
  json::WireReader reader(text, json::WirePositions::On, kPlanDocumentNesting);
  KS_ASSIGN_OR_RETURN(Plan p, PlanDocumentReader(reader).plan());
  KS_TRY(reader.finish());
  // The budget is checked on the finished plan, so a syntax error anywhere in the text is reported
  // ahead of an oversized term.
  KS_TRY(check_plan_budget(p));
  return p;
}

// Follows the same steps as the plan reader, with the check that covers whole expressions,
// sequences included.
Result<Expression> expression_from_json(std::string_view text) {
  json::WireReader reader(text, json::WirePositions::On, kPlanDocumentNesting);
  KS_ASSIGN_OR_RETURN(Expression e, PlanDocumentReader(reader).expression());
  KS_TRY(reader.finish());
  KS_TRY(check_expression_budget(e));
  return e;
}

}  // namespace kestrum::expression
