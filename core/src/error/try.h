#pragma once
// Propagation of failures, one family used everywhere:
//   KS_TRY(expr)                    return the error of a failed result
//   KS_ASSIGN_OR_RETURN(lhs, expr)  bind the value of a result or return its error
#include <utility>

#define KS_CONCAT_INNER(a, b) a##b
#define KS_CONCAT(a, b) KS_CONCAT_INNER(a, b)

#define KS_TRY(expr)                                          \
  do {                                                        \
    auto&& _ks_try_result = (expr);                           \
    if (!_ks_try_result) [[unlikely]]                         \
      return std::move(_ks_try_result).error();               \
  } while (0)

#define KS_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr) \
  auto tmp = (expr);                             \
  if (!tmp) [[unlikely]]                         \
    return std::move(tmp).error();               \
  lhs = std::move(tmp).value()

#define KS_ASSIGN_OR_RETURN(lhs, expr) \
  KS_ASSIGN_OR_RETURN_IMPL(KS_CONCAT(_ks_result_, __LINE__), lhs, expr)
