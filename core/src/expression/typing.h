#pragma once
// Typing: the output field a term produces against a struct root (its data
// type, whether it can be null and its name), or the first error met. One
// recursive walk that reads the term and the root and changes nothing; calls
// of built-ins and user functions are typed here too. Errors are
// InvalidRecord at "$".
//
// Callers hold a term to the expression limits before typing it; typing
// counts neither depth nor nodes. Pure; callable from any thread.
#include <cstddef>
#include <optional>
#include <string_view>

#include "kestrum/datatype/datatype.h"
#include "kestrum/error/error.h"
#include "kestrum/expression/term.h"
#include "kestrum/field/field.h"

namespace kestrum::expression {

// The data type behind dictionary and run-end wrappers.
const DataType& plain_type(const DataType& type) noexcept;
// Null, or a kind of the text family (strings, codes, version, url, ...),
// looked at through its wrappers.
bool is_text_type(const DataType& type) noexcept;
bool is_serie_type(const DataType& type) noexcept;

// The output field of a term against `root`.
Result<Field> type_term(const Term& t, const Field& root);

// The position of the root's one column named `name` (ASCII case ignored);
// several matches and none are refused with the names listed.
Result<std::size_t> resolve_column_index(std::string_view name, const Field& root);
Result<Field> resolve_column(std::string_view name, const Field& root);

// The type two compared operands meet at, or nothing.
std::optional<DataType> comparable_type(const DataType& left, const DataType& right);
// The type of `left op right`, or nothing.
std::optional<DataType> arithmetic_result_type(const DataType& left, ArithmeticOperator op, const DataType& right);

// The field one path step reaches from `current` (always nullable: a step
// may find nothing); a `where` step types its predicate against the serie's
// struct element.
Result<Field> type_path_step(const Field& current, const FieldSegment& segment);

// The step `get(container, key)` takes: an index step for a whole-number key
// (its position only when the key is a literal), else a key step.
Result<FieldSegment> get_call_step(const Term& key, const Field& key_field);

// A field named by the term's canonical text.
Field output_field(const Term& t, DataType dtype, bool nullable);

}  // namespace kestrum::expression
