/*
 * Converts expression terms to JSON text and back. Writing is a recursion through
 * serialize_term(), which appends to one string and comes back to itself through the list and
 * segment helpers. Reading is a recursive descent in DocumentReader: term() counts depth and
 * nodes, term_inner() reads the single key that names the variant, and content() parses what
 * belongs to that variant and calls term() again for operands. The name tables tie the two
 * directions together, since a name's position in its table is the number the reader switches on
 * or casts to an enum. Several forms are accepted on input for the same term, but the writer
 * produces just one of them.
 */
#include "kestrum/expression/term_json.h"

#include <array>

#include "kestrum/error/try.h"
#include "kestrum/expression/functions.h"
#include "kestrum/json/writer.h"
#include "kestrum/string/unicode.h"
#include "kestrum/value/canonical/walk.h"
#include "kestrum/wire/documents.h"
#include "kestrum/wire/value_document.h"

namespace kestrum::expression {

namespace {

// Each term level opens at most four JSON containers (a case: its object,
// the content object, the branch list and one pair); a literal brings the
// nesting of its own data type and value documents.
constexpr std::size_t kDocumentNesting = kMaxTermDepth * 4 + 2 * json::kWireNestingLimit;

// The position of a name is the variant number used by content() and expecting_kind(), so
// "literal" is 0 and "map" is 21. Inserting or moving a name without renumbering both switches
// would parse one variant's content as another's.
constexpr std::array<std::string_view, 22> kVariantNames = {
    "literal", "path",    "parameter", "and",     "or",         "not",   "compare", "in",
    "between", "is_null", "is_not_null", "like",  "glob",       "arithmetic", "negate", "function",
    "cast",    "case",    "struct",    "list",    "serie",      "map"};
// Positions are the case numbers in segment(); 3, "range", is also singled out there as the one
// struct-like segment.
constexpr std::array<std::string_view, 5> kSegmentNames = {"field", "index", "key", "range", "where"};
// unit_name() returns a position in this table and content() casts it straight to Comparison, so
// the order here must be that of the enumerators.
constexpr std::array<std::string_view, 8> kComparisonNames = {
    "eq", "not_eq", "lt", "lt_eq", "gt", "gt_eq", "is_distinct_from", "is_not_distinct_from"};
// Cast by position to ArithmeticOperator, under the same ordering rule as the comparison names.
constexpr std::array<std::string_view, 5> kArithmeticNames = {"add", "sub", "mul", "div", "rem"};
// Position 1, "safe", becomes the true flag passed to cast_term(); the writer picks between the
// same two words from is_try().
constexpr std::array<std::string_view, 2> kCastModes = {"strict", "safe"};
// Positions 0 to 18 are cast to BuiltinFunction and must follow its enumerators. Position 19,
// "user", is no builtin: function_ref() tests for that number and reads a function name after it,
// so a new builtin placed before it means changing the 19 there too.
constexpr std::array<std::string_view, 20> kFunctionNames = {
    "lower", "upper", "length",   "substring", "trim",     "starts_with", "ends_with", "contains", "concat", "year",
    "month", "day",   "hour",     "truncate",  "coalesce", "if_null",     "size",      "get",      "slice",  "user"};

// The key goes out without JSON escaping, so pass just names that contain no quotes, backslashes
// or control characters. Text that comes from a term goes through json::write_json_string instead.
void write_key(std::string& out, std::string_view key) {
  out += '"';
  out += key;
  out += "\":";
}

// Shared by literal terms and key segments, and read back by literal_object(). The data type is
// stored beside the value because the reader needs it to bring the value into canonical form.
Status write_literal_object(std::string& out, const Scalar& value, const DataType& dtype) {
  out += "{\"dtype\":";
  KS_TRY(wire::write_datatype_document(out, dtype));
  out += ",\"value\":";
  wire::write_typed_value(out, value);
  out += '}';
  return ok();
}

// Recurses into serialize_term() for each element; an empty span gives []. On failure the elements
// already written stay in out, so a caller must not use the text after an error.
Status write_list(std::string& out, std::span<const Term> terms) {
  out += '[';
  for (std::size_t i = 0; i < terms.size(); ++i) {
    if (i) out += ',';
    KS_TRY(serialize_term(out, terms[i]));
  }
  out += ']';
  return ok();
}

// Writes one path step as an object with a single member, for example {"index":3} or
// {"range":{"start":1,"end":null}}.
Status write_segment(std::string& out, const FieldSegment& s) {
  out += '{';
  switch (s.kind()) {
    case SegmentKind::Field:
      write_key(out, "field");
      json::write_json_string(out, s.name.view());
      break;
    case SegmentKind::Index:
      write_key(out, "index");
      json::write_i128(out, s.index());
      break;
    case SegmentKind::Key:
      write_key(out, "key");
      KS_TRY(write_literal_object(out, s.key(), s.key_dtype()));
      break;
    case SegmentKind::Range:
      write_key(out, "range");
      out += "{\"start\":";
      // A missing bound is written as null and not left out, so the range object has both members
      // whichever end is open. range_bound() turns the null back into an absent bound.
      if (s.start()) json::write_i128(out, *s.start()); else out += "null";
      out += ",\"end\":";
      if (s.end()) json::write_i128(out, *s.end()); else out += "null";
      out += '}';
      break;
    case SegmentKind::Where:
      write_key(out, "where");
      // The predicate is a whole term, which makes this function and serialize_term() mutually
      // recursive.
      KS_TRY(serialize_term(out, *s.predicate()));
      break;
  }
  out += '}';
  return ok();
}

// ---- Reading ------------------------------------------------------------------

template <std::size_t N>
int find_name(const std::array<std::string_view, N>& names, std::string_view name) {
  // Linear scan for an exact, case-sensitive match. The -1 for an unknown name must be tested
  // before the result is used as a case number or cast to an enum.
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == name) return static_cast<int>(i);
  }
  return -1;
}

template <std::size_t N>
std::span<const std::string_view> as_span(const std::array<std::string_view, N>& a) {
  // Drops the array length from the type, so tables of different sizes can go to unit_name() and
  // to the message builders. The span points into the table, which has to outlive it; the tables
  // here are constants at namespace scope.
  return std::span<const std::string_view>(a.data(), N);
}

// Recursive-descent parser over a borrowed WireReader. Its methods expect the reader to stand at
// the start of the value they parse and leave it just after that value. The depth and node counts
// belong to the object and run across the whole tree, including predicates inside path segments.
class DocumentReader {
 public:
  explicit DocumentReader(json::WireReader& r) : r_(r) {}

  Result<Term> term() {
    // The depth is raised before anything is read, so nesting beyond the limit stops here and not
    // in ever deeper recursion. A term at exactly kMaxTermDepth is still accepted.
    if (++depth_ > kMaxTermDepth) return depth_limit_error(depth_);
    auto t = term_inner();
    --depth_;
    // A term is counted once it has been read in full, so operands count before the term that
    // holds them. For {"not":{"is_null":{"parameter":"a"}}} depth_ climbs to 3 and returns to 0,
    // while nodes_ ends at 3.
    if (t && ++nodes_ > kMaxTermNodes) return node_limit_error();
    return t;
  }

 private:
  // Reads an object with exactly one member, whose key selects the variant. Call it through
  // term(), since it does no limit counting itself.
  Result<Term> term_inner() {
    KS_ASSIGN_OR_RETURN(json::WireKind kind, r_.peek_kind());
    if (kind == json::WireKind::String) {
      // A bare string is refused in either case, as each variant needs content. Looking the name
      // up first lets the error tell an unknown variant from a known one that lacks its content.
      KS_ASSIGN_OR_RETURN(Text name, r_.read_string());
      int v = find_name(kVariantNames, name.view());
      if (v < 0) return r_.error(json::unknown_variant_message(name.view(), as_span(kVariantNames)));
      return r_.error(json::invalid_type_message("unit variant", expecting_kind(v)));
    }
    if (kind != json::WireKind::Object) return r_.peek_error("expected value");
    KS_TRY(r_.begin_object("a term"));
    KS_ASSIGN_OR_RETURN(std::optional<Text> key, r_.next_key());
    // An empty object: the closing brace is the byte refused.
    if (!key) return r_.peek_error("expected value");
    int v = find_name(kVariantNames, key->view());
    if (v < 0) return r_.error(json::unknown_variant_message(key->view(), as_span(kVariantNames)));
    KS_ASSIGN_OR_RETURN(Term t, content(v));
    // A term document has one member: whatever follows the content but the
    // closing brace (a comma and a second member included) is refused where
    // the content ended.
    const std::string_view rest = r_.input().substr(r_.offset());
    const std::size_t next = rest.find_first_not_of(" \t\n\r");
    // If nothing but whitespace remains, next is npos and the test is passed over, which leaves
    // the unfinished object to end_object(). For {"not":X,"or":[]} the first byte found is the
    // comma, so the error is raised before the second key is read.
    if (next != std::string_view::npos && rest[next] != '}') return r_.error("expected value");
    KS_TRY(r_.end_object());
    return t;
  }

  // Supplies the wording for the error on a variant named without content. The numbers are
  // positions in kVariantNames: 6 is "compare", 11 is "like", 17 is "case". A variant whose
  // content changes shape has to move between these groups.
  static std::string_view expecting_kind(int variant) {
    switch (variant) {
      case 6: case 7: case 8: case 12: case 13: case 15: case 16:
        return "tuple variant";
      case 11: case 17:
        return "struct variant";
      default:
        return "newtype variant";
    }
  }

  // Parses the content for variant number v, with the reader just past the key. v must be a valid
  // position in kVariantNames: the default branch handles 21, "map", and would take any other
  // number as a map too.
  Result<Term> content(int v) {
    switch (v) {
      case 0: {
        // The pair holds the canonical value first and its data type second, the order
        // literal_term() takes them in.
        KS_ASSIGN_OR_RETURN(auto lit, literal_object());
        return literal_term(std::move(lit.first), std::move(lit.second));
      }
      case 1: {
        KS_ASSIGN_OR_RETURN(std::vector<FieldSegment> segments, segment_list());
        // The text of a term has no spelling for the root; a term read here
        // must write a text that reads back.
        if (segments.empty()) return r_.error("expected a path of at least one segment, got none");
        return path_term(std::move(segments));
      }
      case 2: {
        KS_ASSIGN_OR_RETURN(Text name, r_.read_string());
        if (name.empty()) return r_.error("expected a non-empty parameter name, got an empty one");
        return parameter_term(std::move(name));
      }
      case 3: {
        KS_ASSIGN_OR_RETURN(std::vector<Term> list, term_list());
        return and_node(std::move(list));
      }
      case 4: {
        KS_ASSIGN_OR_RETURN(std::vector<Term> list, term_list());
        return or_node(std::move(list));
      }
      case 5: {
        KS_ASSIGN_OR_RETURN(Term t, term());
        return unary_node(TermKind::Not, std::move(t));
      }
      case 6: {
        KS_TRY(r_.begin_array("tuple variant Term::Compare"));
        // The operator sits between the operands, as in [left,"eq",right], so the parts are read
        // in document order and only rearranged for compare_term(), which takes the operator
        // first.
        KS_ASSIGN_OR_RETURN(Term left, element(0, "tuple variant Term::Compare with 3 elements"));
        KS_TRY(need(1, "tuple variant Term::Compare with 3 elements"));
        KS_ASSIGN_OR_RETURN(int c, unit_name(as_span(kComparisonNames)));
        KS_ASSIGN_OR_RETURN(Term right, element(2, "tuple variant Term::Compare with 3 elements"));
        // No next_element() call follows the last expected element, so a surplus one is met by
        // end_array(). The other fixed-size tuples end the same way.
        KS_TRY(r_.end_array());
        return compare_term(static_cast<Comparison>(c), std::move(left), std::move(right));
      }
      case 7: {
        KS_TRY(r_.begin_array("tuple variant Term::In"));
        KS_ASSIGN_OR_RETURN(Term tested, element(0, "tuple variant Term::In with 2 elements"));
        KS_TRY(need(1, "tuple variant Term::In with 2 elements"));
        KS_ASSIGN_OR_RETURN(std::vector<Term> list, term_list());
        // Checked before the outer array is closed, so the error is reported right behind the
        // empty list.
        if (list.empty()) return r_.error("expected at least one value in the `in` list");
        KS_TRY(r_.end_array());
        return in_term(std::move(tested), std::move(list));
      }
      case 8: {
        KS_TRY(r_.begin_array("tuple variant Term::Between"));
        KS_ASSIGN_OR_RETURN(Term a, element(0, "tuple variant Term::Between with 3 elements"));
        KS_ASSIGN_OR_RETURN(Term b, element(1, "tuple variant Term::Between with 3 elements"));
        KS_ASSIGN_OR_RETURN(Term c, element(2, "tuple variant Term::Between with 3 elements"));
        KS_TRY(r_.end_array());
        return between_term(std::move(a), std::move(b), std::move(c));
      }
      case 9:
      case 10:
      case 14: {
        KS_ASSIGN_OR_RETURN(Term t, term());
        // The three variants share one body because their content is a single term; the number is
        // turned into a kind here, with 14, "negate", as the remaining case.
        TermKind k = v == 9 ? TermKind::IsNull : v == 10 ? TermKind::IsNotNull : TermKind::Negate;
        return unary_node(k, std::move(t));
      }
      case 11:
        return like();
      case 12: {
        KS_TRY(r_.begin_array("tuple variant Term::Glob"));
        KS_ASSIGN_OR_RETURN(Term a, element(0, "tuple variant Term::Glob with 2 elements"));
        KS_ASSIGN_OR_RETURN(Term b, element(1, "tuple variant Term::Glob with 2 elements"));
        KS_TRY(r_.end_array());
        return glob_term(std::move(a), std::move(b));
      }
      case 13: {
        KS_TRY(r_.begin_array("tuple variant Term::Arithmetic"));
        KS_ASSIGN_OR_RETURN(Term left, element(0, "tuple variant Term::Arithmetic with 3 elements"));
        KS_TRY(need(1, "tuple variant Term::Arithmetic with 3 elements"));
        KS_ASSIGN_OR_RETURN(int op, unit_name(as_span(kArithmeticNames)));
        KS_ASSIGN_OR_RETURN(Term right, element(2, "tuple variant Term::Arithmetic with 3 elements"));
        KS_TRY(r_.end_array());
        return arithmetic_term(static_cast<ArithmeticOperator>(op), std::move(left), std::move(right));
      }
      case 15: {
        KS_TRY(r_.begin_array("tuple variant Term::Function"));
        KS_TRY(need(0, "tuple variant Term::Function with 2 elements"));
        // The function comes first in the array and is not a term, so need() checks that it is
        // present and function_ref() parses it in place of element().
        KS_ASSIGN_OR_RETURN(FunctionRef f, function_ref());
        KS_TRY(need(1, "tuple variant Term::Function with 2 elements"));
        KS_ASSIGN_OR_RETURN(std::vector<Term> args, term_list());
        KS_TRY(r_.end_array());
        return call_term(std::move(f), std::move(args));
      }
      case 16: {
        KS_TRY(r_.begin_array("tuple variant Term::Cast"));
        KS_ASSIGN_OR_RETURN(Term operand, element(0, "tuple variant Term::Cast with 3 elements"));
        KS_TRY(need(1, "tuple variant Term::Cast with 3 elements"));
        KS_ASSIGN_OR_RETURN(DataType dtype, wire::read_datatype_document(r_, false));
        KS_TRY(need(2, "tuple variant Term::Cast with 3 elements"));
        KS_ASSIGN_OR_RETURN(int mode, unit_name(as_span(kCastModes)));
        KS_TRY(r_.end_array());
        return cast_term(std::move(operand), std::move(dtype), mode == 1);
      }
      case 17:
        return case_form();
      case 18: {
        KS_TRY(r_.begin_array("a sequence"));
        // Fields are [name, term] pairs in an array and not members of a JSON object, so their
        // order is part of the document and is kept in the vector.
        std::vector<std::pair<Text, Term>> fields;
        while (true) {
          KS_ASSIGN_OR_RETURN(bool more, r_.next_element());
          if (!more) break;
          KS_TRY(r_.begin_array("a tuple of size 2"));
          KS_TRY(need(0, "a tuple of size 2"));
          KS_ASSIGN_OR_RETURN(Text name, r_.read_string());
          if (name.empty()) return r_.error("expected a non-empty struct field name, got an empty one");
          KS_ASSIGN_OR_RETURN(Term value, element(1, "a tuple of size 2"));
          KS_TRY(r_.end_array());
          fields.emplace_back(std::move(name), std::move(value));
        }
        KS_TRY(r_.end_array());
        return struct_term(std::move(fields));
      }
      case 19:
      case 20: {
        // Both spellings build the same term. The writer knows only "serie", so a document that
        // says "list" comes back out as "serie".
        KS_ASSIGN_OR_RETURN(std::vector<Term> list, term_list());
        return serie_term(std::move(list));
      }
      default: {
        KS_TRY(r_.begin_array("a sequence"));
        // Keys are terms, which a JSON object could not hold as member names, hence the array of
        // [key, value] pairs.
        std::vector<std::pair<Term, Term>> entries;
        while (true) {
          KS_ASSIGN_OR_RETURN(bool more, r_.next_element());
          if (!more) break;
          KS_TRY(r_.begin_array("a tuple of size 2"));
          KS_ASSIGN_OR_RETURN(Term k, element(0, "a tuple of size 2"));
          KS_ASSIGN_OR_RETURN(Term value, element(1, "a tuple of size 2"));
          KS_TRY(r_.end_array());
          entries.emplace_back(std::move(k), std::move(value));
        }
        KS_TRY(r_.end_array());
        return map_term(std::move(entries));
      }
    }
  }

  // Expects one of the four single-operand kinds; a kind not named in the switch is built as a
  // negation.
  static Term unary_node(TermKind k, Term operand) {
    switch (k) {
      case TermKind::Not:
        // Kept as read: a Not over a Not is a term of its own.
        return not_node(std::move(operand));
      case TermKind::IsNull:
        return is_null_term(std::move(operand));
      case TermKind::IsNotNull:
        return is_not_null_term(std::move(operand));
      default:
        return negate_node(std::move(operand));
    }
  }

  // The next tuple element must be there.
  Status need(std::size_t index, std::string_view length_text) {
    KS_ASSIGN_OR_RETURN(bool more, r_.next_element());
    // index is also the number of elements already read, so it serves as the actual length in the
    // message: an array [x] that fails at need(1, ...) is reported as having length 1.
    if (!more) return r_.error(json::invalid_length_message(index, length_text));
    return ok();
  }

  // For tuple positions that hold a term. Positions with an operator, a data type or a flag call
  // need() and then their own reader.
  Result<Term> element(std::size_t index, std::string_view length_text) {
    KS_TRY(need(index, length_text));
    return term();
  }

  // Reads a JSON array of any length, and an empty one gives an empty vector; a caller that needs
  // at least one term, as "in" does, checks that itself. Elements go through term(), so they count
  // towards the limits.
  Result<std::vector<Term>> term_list() {
    KS_TRY(r_.begin_array("a sequence"));
    std::vector<Term> list;
    while (true) {
      KS_ASSIGN_OR_RETURN(bool more, r_.next_element());
      if (!more) break;
      KS_ASSIGN_OR_RETURN(Term t, term());
      list.push_back(std::move(t));
    }
    KS_TRY(r_.end_array());
    return list;
  }

  // A bare name, or {"name": null}.
  Result<int> unit_name(std::span<const std::string_view> names) {
    // The kind is peeked, not consumed, to choose between the two accepted forms: "eq" and
    // {"eq":null} both give 0 with the comparison names.
    KS_ASSIGN_OR_RETURN(json::WireKind kind, r_.peek_kind());
    Text name;
    bool object = kind == json::WireKind::Object;
    if (object) {
      KS_TRY(r_.begin_object("unit variant"));
      KS_ASSIGN_OR_RETURN(std::optional<Text> key, r_.next_key());
      if (!key) return r_.error("expected value");
      name = std::move(*key);
    } else {
      KS_ASSIGN_OR_RETURN(Text s, r_.read_string("unit variant"));
      name = std::move(s);
    }
    int found = -1;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name.view()) found = static_cast<int>(i);
    }
    // In the object form the name is judged before its content is read, so {"foo":1} is reported
    // as an unknown name and not as a wrong content type.
    if (found < 0) return r_.error(json::unknown_variant_message(name.view(), names));
    if (object) {
      KS_ASSIGN_OR_RETURN(bool is_null, r_.read_null());
      if (!is_null) return r_.invalid_type("unit variant");
      // Asks for a second key so that an object with more than one member is refused.
      KS_ASSIGN_OR_RETURN(std::optional<Text> extra, r_.next_key());
      if (extra) return r_.error("expected value");
      KS_TRY(r_.end_object());
    }
    return found;
  }

  // Accepts "lower", {"lower":null} or {"user":"..."}. The writer uses the bare string for
  // builtins and the object for user functions.
  Result<FunctionRef> function_ref() {
    KS_ASSIGN_OR_RETURN(json::WireKind kind, r_.peek_kind());
    if (kind == json::WireKind::String) {
      KS_ASSIGN_OR_RETURN(Text name, r_.read_string());
      int f = find_name(kFunctionNames, name.view());
      if (f < 0) return r_.error(json::unknown_variant_message(name.view(), as_span(kFunctionNames)));
      // "user" is a known name but has to carry the function's name, so the bare string cannot
      // stand for it. This test also keeps 19 from reaching the cast to BuiltinFunction.
      if (f == 19) return r_.error(json::invalid_type_message("unit variant", "newtype variant"));
      return FunctionRef::of(static_cast<BuiltinFunction>(f));
    }
    KS_TRY(r_.begin_object("enum FunctionName"));
    KS_ASSIGN_OR_RETURN(std::optional<Text> key, r_.next_key());
    if (!key) return r_.error("expected value");
    int f = find_name(kFunctionNames, key->view());
    if (f < 0) return r_.error(json::unknown_variant_message(key->view(), as_span(kFunctionNames)));
    FunctionRef ref;
    if (f == 19) {
      KS_ASSIGN_OR_RETURN(Text qualified, r_.read_string());
      // The text is parsed into a user function name here. A failure is raised again through the
      // reader, so it is reported like the other errors of the document.
      auto name = user_function_name_from_text(qualified.view());
      if (!name) return r_.error(name.error().message());
      ref = FunctionRef::user(std::move(*name));
    } else {
      KS_ASSIGN_OR_RETURN(bool is_null, r_.read_null());
      if (!is_null) return r_.invalid_type("unit variant");
      ref = FunctionRef::of(static_cast<BuiltinFunction>(f));
    }
    KS_ASSIGN_OR_RETURN(std::optional<Text> extra, r_.next_key());
    if (extra) return r_.error("expected value");
    KS_TRY(r_.end_object());
    return ref;
  }

  // Reads a data type and a value, then canonicalizes the value for that type, so what is returned
  // is the canonical value and not the one spelled in the document. Used for literal terms and for
  // key segments.
  Result<std::pair<Scalar, DataType>> literal_object() {
    std::optional<DataType> dtype;
    std::optional<Scalar> value;
    KS_ASSIGN_OR_RETURN(json::WireKind kind, r_.peek_kind());
    if (kind == json::WireKind::Array) {
      // The sequence form: [dtype, value].
      constexpr std::string_view kLength = "struct StructuralLiteral with 2 elements";
      KS_TRY(r_.begin_array("struct StructuralLiteral"));
      KS_TRY(need(0, kLength));
      KS_ASSIGN_OR_RETURN(DataType d, wire::read_datatype_document(r_, false));
      KS_TRY(need(1, kLength));
      KS_ASSIGN_OR_RETURN(Scalar v, wire::read_structural_wire(r_, false));
      KS_TRY(r_.end_array());
      // Canonicalizing reads d, so d is moved into the result only afterwards.
      auto canonical = value::canonicalize_for_datatype(d, std::move(v));
      if (!canonical) return r_.error(canonical.error().message());
      return std::make_pair(std::move(*canonical), std::move(d));
    }
    KS_TRY(r_.begin_object("struct StructuralLiteral"));
    while (true) {
      // Members may come in either order. With "value" first there is no data type yet to
      // canonicalize against, so both are held in optionals until the object is closed.
      KS_ASSIGN_OR_RETURN(std::optional<Text> key, r_.next_key());
      if (!key) break;
      if (key->view() == "dtype") {
        if (dtype) return r_.error(json::duplicate_field_message("dtype"));
        KS_ASSIGN_OR_RETURN(DataType d, wire::read_datatype_document(r_, false));
        dtype = std::move(d);
      } else if (key->view() == "value") {
        if (value) return r_.error(json::duplicate_field_message("value"));
        KS_ASSIGN_OR_RETURN(Scalar v, wire::read_structural_wire(r_, false));
        value = std::move(v);
      } else {
        // An unknown member is skipped here, unlike in the single-key objects around terms and
        // segments, where a second member is an error.
        KS_TRY(r_.skip_value());
      }
    }
    KS_TRY(r_.end_object());
    if (!dtype) return r_.error(json::missing_field_message("dtype"));
    if (!value) return r_.error(json::missing_field_message("value"));
    auto canonical = value::canonicalize_for_datatype(*dtype, std::move(*value));
    if (!canonical) return r_.error(canonical.error().message());
    return std::make_pair(std::move(*canonical), std::move(*dtype));
  }

  // Returns an empty vector for []; the rule that a path has at least one segment is kept by the
  // caller in content().
  Result<std::vector<FieldSegment>> segment_list() {
    KS_TRY(r_.begin_array("a sequence"));
    std::vector<FieldSegment> segments;
    while (true) {
      KS_ASSIGN_OR_RETURN(bool more, r_.next_element());
      if (!more) break;
      KS_ASSIGN_OR_RETURN(FieldSegment s, segment());
      segments.push_back(std::move(s));
    }
    KS_TRY(r_.end_array());
    return segments;
  }

  // Works like term_inner() for one path step: a bare string is refused with a message that
  // depends on the name, and an object must have exactly one member.
  Result<FieldSegment> segment() {
    KS_ASSIGN_OR_RETURN(json::WireKind kind, r_.peek_kind());
    if (kind == json::WireKind::String) {
      KS_ASSIGN_OR_RETURN(Text name, r_.read_string());
      int k = find_name(kSegmentNames, name.view());
      if (k < 0) return r_.error(json::unknown_variant_message(name.view(), as_span(kSegmentNames)));
      return r_.error(json::invalid_type_message("unit variant", k == 3 ? "struct variant" : "newtype variant"));
    }
    if (kind != json::WireKind::Object) return r_.peek_error("expected value");
    KS_TRY(r_.begin_object("enum FieldSegment"));
    KS_ASSIGN_OR_RETURN(std::optional<Text> key, r_.next_key());
    if (!key) return r_.error("expected value");
    int k = find_name(kSegmentNames, key->view());
    if (k < 0) return r_.error(json::unknown_variant_message(key->view(), as_span(kSegmentNames)));
    FieldSegment s;
    switch (k) {
      case 0: {
        KS_ASSIGN_OR_RETURN(Text name, r_.read_string());
        if (name.empty()) return r_.error("expected a non-empty field name, got an empty one");
        s = FieldSegment::field(std::move(name));
        break;
      }
      case 1: {
        KS_ASSIGN_OR_RETURN(int64_t index, r_.read_i64());
        s = FieldSegment::at(index);
        break;
      }
      case 2: {
        KS_ASSIGN_OR_RETURN(auto lit, literal_object());
        s = FieldSegment::key_of(std::move(lit.first), std::move(lit.second));
        break;
      }
      case 3: {
        // Assigns to the s declared above the switch and not to a new variable, so the checks
        // after the switch apply to ranges as well.
        KS_ASSIGN_OR_RETURN(s, range());
        break;
      }
      default: {
        // The predicate goes through term(), so it is counted one level below the path term that
        // contains it and adds to the same node total.
        KS_ASSIGN_OR_RETURN(Term predicate, term());
        s = FieldSegment::where(std::move(predicate));
      }
    }
    KS_ASSIGN_OR_RETURN(std::optional<Text> extra, r_.next_key());
    if (extra) return r_.error("expected value");
    KS_TRY(r_.end_object());
    return s;
  }

  // null means an open end. read_null() leaves a value that is not null in place, which is why the
  // integer can be read right after it.
  Result<std::optional<int64_t>> range_bound() {
    KS_ASSIGN_OR_RETURN(bool is_null, r_.read_null());
    if (is_null) return std::optional<int64_t>();
    KS_ASSIGN_OR_RETURN(int64_t v, r_.read_i64());
    return std::optional<int64_t>(v);
  }

  // Takes [start,end] or an object. The array needs both elements, with null for an open end; in
  // the object a missing member means the same as null, so {"end":5} has no start and ends at 5.
  Result<FieldSegment> range() {
    constexpr std::string_view kLength = "struct variant FieldSegment::Range with 2 elements";
    KS_ASSIGN_OR_RETURN(json::WireKind kind, r_.peek_kind());
    std::optional<int64_t> start, end;
    if (kind == json::WireKind::Array) {
      KS_TRY(r_.begin_array("struct variant FieldSegment::Range"));
      KS_TRY(need(0, kLength));
      KS_ASSIGN_OR_RETURN(start, range_bound());
      KS_TRY(need(1, kLength));
      KS_ASSIGN_OR_RETURN(end, range_bound());
      KS_TRY(r_.end_array());
      return FieldSegment::range(start, end);
    }
    KS_TRY(r_.begin_object("struct variant FieldSegment::Range"));
    // The optionals cannot show whether a member has been read, because a null leaves them empty.
    // Without these flags {"start":null,"start":2} would pass as a start of 2.
    bool seen_start = false, seen_end = false;
    while (true) {
      KS_ASSIGN_OR_RETURN(std::optional<Text> key, r_.next_key());
      if (!key) break;
      if (key->view() == "start") {
        if (seen_start) return r_.error(json::duplicate_field_message("start"));
        seen_start = true;
        KS_ASSIGN_OR_RETURN(start, range_bound());
      } else if (key->view() == "end") {
        if (seen_end) return r_.error(json::duplicate_field_message("end"));
        seen_end = true;
        KS_ASSIGN_OR_RETURN(end, range_bound());
      } else {
        KS_TRY(r_.skip_value());
      }
    }
    KS_TRY(r_.end_object());
    return FieldSegment::range(start, end);
  }

  // Gives no escape for null, otherwise exactly one character.
  Result<std::optional<char32_t>> like_escape() {
    KS_ASSIGN_OR_RETURN(bool is_null, r_.read_null());
    if (is_null) return std::optional<char32_t>();
    KS_ASSIGN_OR_RETURN(json::WireKind kind, r_.peek_kind());
    if (kind != json::WireKind::String) return r_.invalid_type("a character");
    KS_ASSIGN_OR_RETURN(Text s, r_.read_string("a character"));
    std::size_t pos = 0;
    std::string_view v = s.view();
    // next_char() moves pos past the character it decodes, so a single character ends with pos
    // equal to the byte length. For "é" that is 2 of 2 bytes and it is accepted; "ab" stops at 1
    // of 2 and is refused. An empty string is kept away from the decoder.
    char32_t c = v.empty() ? 0 : unicode::next_char(v, pos);
    if (v.empty() || pos != v.size()) {
      std::string found = "string \"";
      found += v;
      found += '"';
      return r_.error(json::invalid_value_message(found, "a character"));
    }
    return std::optional<char32_t>(c);
  }

  // Takes an array of four elements or an object. In the object "escape" may be missing, which
  // equals null, while the other three members are required.
  Result<Term> like() {
    constexpr std::string_view kLength = "struct variant Term::Like with 4 elements";
    KS_ASSIGN_OR_RETURN(json::WireKind kind, r_.peek_kind());
    std::optional<Term> value, pattern;
    std::optional<bool> insensitive;
    std::optional<char32_t> escape;
    if (kind == json::WireKind::Array) {
      KS_TRY(r_.begin_array("struct variant Term::Like"));
      KS_ASSIGN_OR_RETURN(Term v, element(0, kLength));
      KS_ASSIGN_OR_RETURN(Term p, element(1, kLength));
      KS_TRY(need(2, kLength));
      KS_ASSIGN_OR_RETURN(bool ci, r_.read_bool());
      KS_TRY(need(3, kLength));
      KS_ASSIGN_OR_RETURN(escape, like_escape());
      KS_TRY(r_.end_array());
      // The array holds the case flag before the escape, but like_term() takes the escape first,
      // so the arguments are swapped here on purpose.
      return like_term(std::move(v), std::move(p), escape, ci);
    }
    KS_TRY(r_.begin_object("struct variant Term::Like"));
    // Needed for the escape alone, since an empty optional may mean a null already read. The other
    // three members have no null form, so their optionals reveal a duplicate.
    bool seen_escape = false;
    while (true) {
      KS_ASSIGN_OR_RETURN(std::optional<Text> key, r_.next_key());
      if (!key) break;
      std::string_view k = key->view();
      if (k == "value" || k == "pattern") {
        // The reference picks the target once, so the duplicate check and the assignment work on
        // the same member.
        std::optional<Term>& slot = k == "value" ? value : pattern;
        if (slot) return r_.error(json::duplicate_field_message(k));
        KS_ASSIGN_OR_RETURN(Term t, term());
        slot = std::move(t);
      } else if (k == "case_insensitive") {
        if (insensitive) return r_.error(json::duplicate_field_message(k));
        KS_ASSIGN_OR_RETURN(bool b, r_.read_bool());
        insensitive = b;
      } else if (k == "escape") {
        if (seen_escape) return r_.error(json::duplicate_field_message(k));
        seen_escape = true;
        KS_ASSIGN_OR_RETURN(escape, like_escape());
      } else {
        KS_TRY(r_.skip_value());
      }
    }
    KS_TRY(r_.end_object());
    if (!value) return r_.error(json::missing_field_message("value"));
    if (!pattern) return r_.error(json::missing_field_message("pattern"));
    if (!insensitive) return r_.error(json::missing_field_message("case_insensitive"));
    return like_term(std::move(*value), std::move(*pattern), escape, *insensitive);
  }

  // Reads the [term, term] pairs of a case in document order. The writer takes them back from
  // neighbouring operands.
  Result<std::vector<std::pair<Term, Term>>> branches() {
    KS_TRY(r_.begin_array("a sequence"));
    std::vector<std::pair<Term, Term>> out;
    while (true) {
      KS_ASSIGN_OR_RETURN(bool more, r_.next_element());
      if (!more) break;
      KS_TRY(r_.begin_array("a tuple of size 2"));
      KS_ASSIGN_OR_RETURN(Term w, element(0, "a tuple of size 2"));
      KS_ASSIGN_OR_RETURN(Term t, element(1, "a tuple of size 2"));
      KS_TRY(r_.end_array());
      out.emplace_back(std::move(w), std::move(t));
    }
    KS_TRY(r_.end_array());
    return out;
  }

  // null means the case has no fallback term; anything else is read as a full term and counts
  // towards the limits.
  Result<std::optional<Term>> otherwise() {
    KS_ASSIGN_OR_RETURN(bool is_null, r_.read_null());
    if (is_null) return std::optional<Term>();
    KS_ASSIGN_OR_RETURN(Term t, term());
    return std::optional<Term>(std::move(t));
  }

  // Takes [branches, otherwise] or an object. The array needs both elements, while the object
  // requires only "branches" and treats a missing "otherwise" like null.
  Result<Term> case_form() {
    constexpr std::string_view kLength = "struct variant Term::Case with 2 elements";
    KS_ASSIGN_OR_RETURN(json::WireKind kind, r_.peek_kind());
    std::optional<std::vector<std::pair<Term, Term>>> list;
    std::optional<Term> other;
    if (kind == json::WireKind::Array) {
      KS_TRY(r_.begin_array("struct variant Term::Case"));
      KS_TRY(need(0, kLength));
      KS_ASSIGN_OR_RETURN(list, branches());
      KS_TRY(need(1, kLength));
      KS_ASSIGN_OR_RETURN(other, otherwise());
      KS_TRY(r_.end_array());
      return case_term(std::move(*list), std::move(other));
    }
    KS_TRY(r_.begin_object("struct variant Term::Case"));
    // A null "otherwise" leaves other empty, so a second one can only be recognised through this
    // flag.
    bool seen_otherwise = false;
    while (true) {
      KS_ASSIGN_OR_RETURN(std::optional<Text> key, r_.next_key());
      if (!key) break;
      if (key->view() == "branches") {
        if (list) return r_.error(json::duplicate_field_message("branches"));
        KS_ASSIGN_OR_RETURN(list, branches());
      } else if (key->view() == "otherwise") {
        if (seen_otherwise) return r_.error(json::duplicate_field_message("otherwise"));
        seen_otherwise = true;
        KS_ASSIGN_OR_RETURN(other, otherwise());
      } else {
        KS_TRY(r_.skip_value());
      }
    }
    KS_TRY(r_.end_object());
    if (!list) return r_.error(json::missing_field_message("branches"));
    return case_term(std::move(*list), std::move(other));
  }

  // Borrowed, not owned: the WireReader has to outlive this object, and its position moves on as
  // terms are read.
  json::WireReader& r_;
  // The number of term() calls now open, not a total; it falls again as operands are finished.
  uint32_t depth_ = 0;
  // Grows over the whole document and never falls, so many shallow terms reach the limit just as a
  // deep tree does.
  uint64_t nodes_ = 0;
};

}  // namespace

// Writes a term as an object with one member, named after its kind. Operands lie in one flat list,
// kids, and each case below relies on the layout of its kind. The function appends as it goes, so
// after an error out holds an unfinished document.
Status serialize_term(std::string& out, const Term& t) {
  const TermNode& n = t.node();
  auto kids = n.kids();
  out += '{';
  // The name written must also stand in kVariantNames, or the reader would refuse the document.
  // Serie has its name fixed here and does not use term_kind_name().
  write_key(out, n.kind == TermKind::Serie ? "serie" : term_kind_name(n.kind));
  switch (n.kind) {
    case TermKind::Literal:
      KS_TRY(write_literal_object(out, n.value(), n.dtype()));
      break;
    case TermKind::Path:
      out += '[';
      for (std::size_t i = 0; i < n.segments().size(); ++i) {
        if (i) out += ',';
        KS_TRY(write_segment(out, n.segments()[i]));
      }
      out += ']';
      break;
    case TermKind::Parameter:
      json::write_json_string(out, n.name().view());
      break;
    case TermKind::And:
    case TermKind::Or:
    case TermKind::Serie:
      // The operand list is the whole content, so it is written as one plain array.
      KS_TRY(write_list(out, kids));
      break;
    case TermKind::Not:
    case TermKind::IsNull:
    case TermKind::IsNotNull:
    case TermKind::Negate:
      KS_TRY(serialize_term(out, kids[0]));
      break;
    case TermKind::Compare:
    case TermKind::Arithmetic:
      out += '[';
      KS_TRY(serialize_term(out, kids[0]));
      out += ",\"";
      out += n.kind == TermKind::Compare ? comparison_name(n.comparison()) : arithmetic_name(n.arithmetic());
      out += "\",";
      KS_TRY(serialize_term(out, kids[1]));
      out += ']';
      break;
    case TermKind::In:
      out += '[';
      KS_TRY(serialize_term(out, kids[0]));
      out += ',';
      // The first operand is the tested term and the rest are the candidates: operands x, 1, 2
      // give [x,[1,2]], with x, 1 and 2 standing for their term objects.
      KS_TRY(write_list(out, kids.subspan(1)));
      out += ']';
      break;
    case TermKind::Between:
    case TermKind::Glob:
      // The operands are already in tuple order, so the list writer yields the fixed-size array
      // that the reader expects.
      KS_TRY(write_list(out, kids));
      break;
    case TermKind::Like:
      out += "{\"value\":";
      KS_TRY(serialize_term(out, kids[0]));
      out += ",\"pattern\":";
      KS_TRY(serialize_term(out, kids[1]));
      out += ",\"case_insensitive\":";
      out += n.case_insensitive() ? "true" : "false";
      out += ",\"escape\":";
      if (n.escape()) {
        // The escape is stored as a code point and has to be encoded as UTF-8 before it can be
        // written as a JSON string; like_escape() does the reverse.
        std::string ch;
        unicode::append_utf8(ch, *n.escape());
        json::write_json_string(out, ch);
      } else {
        out += "null";
      }
      out += '}';
      break;
    case TermKind::Function:
      out += '[';
      // The object form marks a user function, so its name cannot be mistaken for a builtin, which
      // is written as a bare string.
      if (n.function().is_user) {
        out += "{\"user\":";
        json::write_json_string(out, n.function().user_name.view());
        out += '}';
      } else {
        json::write_json_string(out, builtin_function_name(n.function().builtin));
      }
      out += ',';
      KS_TRY(write_list(out, kids));
      out += ']';
      break;
    case TermKind::Cast:
      out += '[';
      KS_TRY(serialize_term(out, kids[0]));
      out += ',';
      KS_TRY(wire::write_datatype_document(out, n.dtype()));
      // Each of the two strings also closes the array opened at the start of this case.
      out += n.is_try() ? ",\"safe\"]" : ",\"strict\"]";
      break;
    case TermKind::Case:
      out += "{\"branches\":[";
      for (std::size_t i = 0; i < n.branch_count(); ++i) {
        if (i) out += ',';
        out += '[';
        // Branch i occupies operands 2i and 2i+1, and a fallback comes last. Two branches and a
        // fallback make five operands: 0 and 1, 2 and 3, then 4, which is the one back() returns.
        KS_TRY(serialize_term(out, kids[2 * i]));
        out += ',';
        KS_TRY(serialize_term(out, kids[2 * i + 1]));
        out += ']';
      }
      out += "],\"otherwise\":";
      if (n.has_otherwise) {
        KS_TRY(serialize_term(out, kids.back()));
      } else {
        out += "null";
      }
      out += '}';
      break;
    case TermKind::Struct:
      out += '[';
      for (std::size_t i = 0; i < kids.size(); ++i) {
        if (i) out += ',';
        out += '[';
        // Names and operands are parallel lists: the name at i belongs to operand i.
        json::write_json_string(out, n.names()[i].view());
        out += ',';
        KS_TRY(serialize_term(out, kids[i]));
        out += ']';
      }
      out += ']';
      break;
    case TermKind::Map:
      out += '[';
      // Keys and values alternate, so i moves in steps of two and stands on a key. It is 0 only
      // for the first pair, which is why testing i is enough to place the commas.
      for (std::size_t i = 0; i + 1 < kids.size(); i += 2) {
        if (i) out += ',';
        out += '[';
        KS_TRY(serialize_term(out, kids[i]));
        out += ',';
        KS_TRY(serialize_term(out, kids[i + 1]));
        out += ']';
      }
      out += ']';
      break;
  }
  out += '}';
  return ok();
}

// On failure the partly written string is dropped, and the error is rebuilt as a JSON error that
// carries over the message alone.
Result<std::string> term_to_json(const Term& t) {
  std::string out;
  auto written = serialize_term(out, t);
  if (!written) return json::json_error(written.error().message());
  return out;
}

// Each call makes a new DocumentReader, so the depth and node counts start at zero. The reader is
// left just after the term and finish() is not called, which lets a term be read as part of a
// larger document; the nesting limit is the one the caller gave its reader.
Result<Term> read_term_document(json::WireReader& reader) { return DocumentReader(reader).term(); }

// Reads a text that holds one term and nothing else. The reader gets kDocumentNesting as its
// container limit, which leaves room for a term of full depth plus the documents nested in a
// literal.
Result<Term> term_from_json(std::string_view text) {
  json::WireReader reader(text, json::WirePositions::On, kDocumentNesting);
  KS_ASSIGN_OR_RETURN(Term t, read_term_document(reader));
  // Called once the term is complete, so that the reader can deal with whatever follows it in the
  // text.
  KS_TRY(reader.finish());
  // Runs on the finished term, in addition to the depth and node counts kept while reading; the
  // term is returned only if this check passes too.
  KS_TRY(check_expression_limits(t));
  return t;
}

}  // namespace kestrum::expression
