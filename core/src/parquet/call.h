#pragma once
// The one way into Parquet C++: it reports failures by exception as well as
// by status, and both become the system's record error here.
#include <arrow/type_fwd.h>
#include <cxxabi.h>

#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

#include "kestrum/error/record_error.h"
#include "kestrum/iobase/fwd.h"

namespace kestrum::parquet_bridge {

// Runs `call` (a call into Parquet C++ answering an Arrow status) and answers
// its failure, thrown or returned, as a Parquet error.
ArrowStatus parquet_call(const std::function<arrow::Status()>& call);

// The location a failure names: the handle's URL text, or "a Parquet handle"
// for a handle without one.
std::string parquet_location(const iobase::IOBase& handle);

// The Parquet error of an exception thrown while reading what `location`
// holds: "{location}: {what}".
ArrowRecordError thrown_parquet_error(std::string_view location, std::string_view what);
// The same as the system's error.
Error thrown_parquet_core_error(std::string_view location, std::string_view what);
// A Parquet error Parquet C++ answered while reading what `location` holds,
// as thrown_parquet_error words it; other errors as they are.
ArrowRecordError located_parquet_error(std::string_view location, ArrowRecordError error);

// Runs `body` (work that calls into Parquet C++ and answers an ArrowResult or
// a Result) and answers anything it throws as the Parquet error of
// `location`: a damaged file is refused, never a crash.
template <class F>
auto parquet_guarded(std::string_view location, F&& body) -> decltype(body()) {
  using R = decltype(body());
  auto refused = [&](std::string_view what) -> R {
    if constexpr (std::is_constructible_v<R, ArrowRecordError>) {
      return R(thrown_parquet_error(location, what));
    } else {
      return R(std::unexpect, thrown_parquet_core_error(location, what));
    }
  };
  try {
    return body();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const std::exception& e) {
    return refused(e.what());
  } catch (...) {
    return refused("unknown exception from Parquet C++");
  }
}

}  // namespace kestrum::parquet_bridge
