#pragma once
// Small fixtures of the column tests: fields from type grammar text, columns
// over Arrow arrays written as JSON, rows as compact texts, errors as texts.
#include <gtest/gtest.h>

#include <arrow/array.h>
#include <arrow/json/from_string.h>

#include <string>
#include <string_view>

#include "kestrum/datatype/arrow_projection.h"
#include "kestrum/datatype/grammar.h"
#include "kestrum/scalar/render.h"
#include "kestrum/serie/serie.h"
#include "kestrum/value/canonical/coerce.h"

namespace kestrum::serie::fixtures {

inline Field field_of(std::string_view name, std::string_view type_text, bool nullable = true) {
  Result<DataType> t = datatype::parse_datatype(type_text);
  if (!t) ADD_FAILURE() << type_text << ": " << t.error().message();
  return field::new_field(name, t ? *t : DataType(), nullable);
}

inline std::shared_ptr<arrow::Array> json_array(const Field& field, std::string_view json) {
  auto type = datatype::datatype_to_arrow(field.dtype());
  if (!type) ADD_FAILURE() << type.error().message();
  auto array = arrow::json::ArrayFromJSONString(*type, json);
  if (!array.ok()) ADD_FAILURE() << array.status().ToString();
  return array.ValueOr(nullptr);
}

inline Serie column(std::string_view name, std::string_view type_text, std::string_view json, bool nullable = true) {
  Field f = field_of(name, type_text, nullable);
  Result<Serie> s = serie_from_arrow(f, json_array(f, json));
  if (!s) ADD_FAILURE() << s.error().message();
  return s ? *s : Serie();
}

// A short text of a value for expectations: null, numbers and temporals in
// their text forms, texts in double quotes, sequences in brackets.
inline std::string short_text(const Scalar& v) {
  if (v.is_null()) return "null";
  if (scalar::is_serie_kind(v.kind())) {
    std::string out = "[";
    for (const Scalar& item : v.serie_items()) {
      if (out.size() > 1) out += ", ";
      out += short_text(item);
    }
    return out + "]";
  }
  if (scalar::is_string_kind(v.kind())) return "\"" + std::string(v.text_payload().view()) + "\"";
  if (std::optional<std::string> t = value::scalar_text_form(v)) return *t;
  return scalar::scalar_compact_text(v);
}

// Every row's short text, ", " between rows; a row that fails to read is
// written as its error in angle brackets.
inline std::string rows_text(const Serie& s) {
  std::string out;
  for (uint64_t i = 0; i < serie_len(s); ++i) {
    if (i) out += ", ";
    Result<Scalar> v = serie_get(s, i);
    out += v ? short_text(*v) : "<" + v.error().message() + ">";
  }
  return out;
}

inline std::string error_of(const Status& s) { return s ? std::string("ok") : s.error().message(); }
template <class T>
std::string error_of(const Result<T>& s) {
  return s ? std::string("ok") : s.error().message();
}

}  // namespace kestrum::serie::fixtures
