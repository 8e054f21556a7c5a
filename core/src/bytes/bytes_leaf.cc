/*
 * Resolves a byte leaf from a spelling, a type-text number or a JSON document, and writes it back
 * as text or JSON. Spellings are folded and matched against one table, which the JSON reader also
 * goes through by way of bytes_layout_datatype. A type-text number is narrowed to 32 bits first
 * and then meets the layout rules in bytes_bound_datatype, while the JSON reader applies its own
 * rules to the two number fields. Refusals are built by bytes_error, and the tables are constant,
 * so no call depends on an earlier one.
 */
#include "kestrum/bytes/bytes_leaf.h"

#include <array>

#include "kestrum/error/quoted.h"
#include "kestrum/string/fold.h"
#include "kestrum/leaf/parameter_document.h"

namespace kestrum::bytes {

namespace {

// Indexed by the numeric value of BytesLayout, so the order here must follow the enum; a swapped
// pair would compile and silently misname two layouts.
constexpr std::array<Word, kBytesLayoutCount> kNames = {
    "binary", "large_binary", "binary_view", "large_binary_view", "fixed_binary", "sized_binary",
};

struct Spelling {
  std::string_view folded;
  BytesLayout layout;
};

// Keys are compared exactly with already folded text, so a new entry must be written in the form
// fold_spelling produces or it will never match.
constexpr Spelling kSpellings[] = {
    {"blob", BytesLayout::Binary},
    {"bytes", BytesLayout::Binary},
    {"bytea", BytesLayout::Binary},
    {"binary", BytesLayout::Binary},
    {"varbinary", BytesLayout::Binary},
    {"largebinary", BytesLayout::LargeBinary},
    {"binaryview", BytesLayout::BinaryView},
    {"largebinaryview", BytesLayout::LargeBinaryView},
    {"fixedbinary", BytesLayout::FixedBinary},
    {"fixedsizebinary", BytesLayout::FixedBinary},
    {"sizedbinary", BytesLayout::SizedBinary},
    {"varbinarybounded", BytesLayout::SizedBinary},
};

Error bytes_error(std::string reason) {
  return Error::invalid_data_type("bytes", Text::from_lossy(reason));
}

Error zero_width_error() { return bytes_error("expected a width of at least one byte, got 0"); }

// Shows an optional number in a refusal, as None or, for 16, as Some(16).
void write_option(std::string& out, std::optional<uint32_t> value) {
  if (!value) {
    out.append("None");
    return;
  }
  out.append("Some(");
  write_decimal(out, *value);
  out.push_back(')');
}

}  // namespace

Word bytes_layout_name(BytesLayout layout) noexcept {
  return kNames[static_cast<std::size_t>(layout)];
}

std::optional<BytesLayout> bytes_layout_of_spelling(std::string_view folded) noexcept {
  for (const Spelling& s : kSpellings) {
    if (s.folded == folded) return s.layout;
  }
  return std::nullopt;
}

Result<BytesParameters> bytes_layout_datatype(std::string_view spelling) {
  Text folded = string::fold_spelling(spelling);
  // The bound is the placeholder even for fixed_binary and sized_binary, so a caller that accepts
  // those layouts must still supply the real number.
  if (auto layout = bytes_layout_of_spelling(folded.view())) return BytesParameters{*layout, 1};
  std::string reason = "expected a byte layout, got ";
  write_quoted(reason, spelling);
  return bytes_error(std::move(reason));
}

Result<BytesParameters> bytes_bound_datatype(BytesLayout layout, uint32_t default_bound,
                                             std::optional<uint32_t> bound) {
  if (!bound) {
    if (layout == BytesLayout::FixedBinary || layout == BytesLayout::SizedBinary) {
      std::string reason = "expected ";
      reason.append(bytes_layout_name(layout).view()).append("(number), got none");
      return bytes_error(std::move(reason));
    }
    // This is the one place default_bound is used: an unbounded layout that was given no number.
    return BytesParameters{layout, default_bound};
  }
  // Settles which layout carries the number: binary with 16 leaves the switch as sized_binary with
  // 16, and fixed_binary stays as it is.
  switch (layout) {
    case BytesLayout::Binary:
      layout = BytesLayout::SizedBinary;
      break;
    case BytesLayout::FixedBinary:
    case BytesLayout::SizedBinary:
      break;
    case BytesLayout::LargeBinary:
    case BytesLayout::BinaryView:
    case BytesLayout::LargeBinaryView:
      return bytes_error(
          "expected no maximum on this layout; a bounded column is sized_binary(maximum)");
  }
  // Checked after the switch, so large_binary with 0 is refused for having a maximum, not for a
  // zero width.
  if (*bound == 0) return zero_width_error();
  return BytesParameters{layout, *bound};
}

Result<BytesParameters> bytes_type_parameters(BytesLayout layout, std::optional<uint64_t> number) {
  std::optional<uint32_t> bound;
  if (number) {
    // The range check has to come before the cast: 4294967297 would otherwise narrow to 1 and pass
    // as a valid width.
    if (*number > UINT32_MAX) {
      std::string reason = "expected ";
      reason.append(layout == BytesLayout::FixedBinary ? "a byte width" : "a maximum byte length");
      reason.append(" inside u32, got ");
      write_decimal(reason, *number);
      return bytes_error(std::move(reason));
    }
    bound = static_cast<uint32_t>(*number);
  }
  return bytes_bound_datatype(layout, 1, bound);
}

std::string bytes_parameters_text(const BytesParameters& parameters) {
  std::string out(bytes_layout_name(parameters.layout).view());
  // The other four layouts print the bare name, so whatever bound they hold does not appear in the
  // text.
  if (parameters.layout == BytesLayout::FixedBinary ||
      parameters.layout == BytesLayout::SizedBinary) {
    out.push_back('(');
    write_decimal(out, parameters.bound);
    out.push_back(')');
  }
  return out;
}

std::string write_bytes_parameters_json(const BytesParameters& parameters) {
  std::string out = "{\"layout\":\"";
  out.append(bytes_layout_name(parameters.layout).view());
  out.push_back('"');
  // The key differs by layout because the reader refuses "max" on fixed_binary and "fixed" on
  // every other layout.
  if (parameters.layout == BytesLayout::FixedBinary) {
    out.append(",\"fixed\":");
    write_decimal(out, parameters.bound);
  } else if (parameters.layout == BytesLayout::SizedBinary) {
    out.append(",\"max\":");
    write_decimal(out, parameters.bound);
  }
  out.push_back('}');
  return out;
}

Result<BytesParameters> read_bytes_parameters_json(std::string_view text) {
  auto document = string::read_parameter_document(text, string::ParameterDocumentShape::Bytes);
  if (!document) return bytes_error("expected bytes parameters, got " + document.error());
  auto found = bytes_layout_datatype(document->layout);
  // The layout's refusal is wrapped once more, so its lead shows twice.
  if (!found) return bytes_error(found.error().message());
  const std::string shown = bytes_parameters_text(*found);
  if (found->layout == BytesLayout::FixedBinary) {
    // An exact width needs "fixed" alone; a document that also carries "max" is refused even when
    // the two numbers agree.
    if (!document->fixed || document->max) {
      std::string reason = "expected one width on " + shown + ", got fixed=";
      write_option(reason, document->fixed);
      reason.append(" max=");
      write_option(reason, document->max);
      return bytes_error(std::move(reason));
    }
    if (*document->fixed == 0) return zero_width_error();
    return BytesParameters{BytesLayout::FixedBinary, *document->fixed};
  }
  if (document->fixed) {
    std::string reason = "expected a maximum on " + shown + ", got fixed=";
    write_decimal(reason, *document->fixed);
    return bytes_error(std::move(reason));
  }
  // Only the five layouts other than fixed_binary get here, and a maximum turns any of them into
  // sized_binary: large_binary with max 8 gives sized_binary with bound 8.
  if (document->max) {
    if (*document->max == 0) return zero_width_error();
    return BytesParameters{BytesLayout::SizedBinary, *document->max};
  }
  if (found->layout == BytesLayout::SizedBinary) {
    return bytes_error("expected a maximum on " + shown + ", got none");
  }
  // With neither number present and sized_binary already refused, the layout is one of the four
  // unbounded ones and takes the placeholder bound.
  return BytesParameters{found->layout, 1};
}

}  // namespace kestrum::bytes
