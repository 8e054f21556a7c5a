#pragma once
// Expression documents: the JSON form of selectors, plans and expressions.
// Struct documents are objects whose members come in declaration order and
// leave out what is absent or default; enums are objects of one member named
// by the variant (a write verb is its bare name). Terms inside are term
// documents, data types data type documents, URLs URI documents. Writers
// emit the compact form; readers skip unknown members and hold every term to
// the term limits once the whole text is read.
#include <string>
#include <string_view>

#include "kestrum/error/error.h"
#include "kestrum/expression/plan.h"

namespace kestrum::expression {

Status serialize_selector(std::string& out, const Selector& s);
Status serialize_plan(std::string& out, const Plan& p);
Status serialize_expression(std::string& out, const Expression& e);

Result<std::string> selector_to_json(const Selector& s);
Result<std::string> plan_to_json(const Plan& p);
Result<std::string> expression_to_json(const Expression& e);

Result<Selector> selector_from_json(std::string_view text);
Result<Plan> plan_from_json(std::string_view text);
Result<Expression> expression_from_json(std::string_view text);

}  // namespace kestrum::expression
