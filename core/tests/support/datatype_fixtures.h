#pragma once
// Helpers shared by the data type and field tests.
#include <gtest/gtest.h>

#include "kestrum/datatype/datatype.h"
#include "kestrum/error/error.h"

namespace kestrum::test_support {

// The type a constructor built; a refusal fails the running test and gives
// the default type, so the test goes on to report what else is wrong.
inline datatype::DataType must(Result<datatype::DataType> r) {
  if (!r) ADD_FAILURE() << r.error().message();
  return r ? *r : datatype::DataType();
}

}  // namespace kestrum::test_support
