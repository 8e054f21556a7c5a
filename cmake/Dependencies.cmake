# Python, Arrow C++ and Parquet C++ from the pinned pyarrow wheel, and the
# Debian libraries.
find_package(Python 3.12 REQUIRED COMPONENTS Interpreter Development.Module)

execute_process(
  COMMAND "${Python_EXECUTABLE}" -c
    "import pyarrow as pa; pa.create_library_symlinks(); print(pa.get_include()); print(pa.get_library_dirs()[0]); print(pa.__version__)"
  OUTPUT_VARIABLE _pa_out
  RESULT_VARIABLE _pa_rc
  OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT _pa_rc EQUAL 0)
  message(FATAL_ERROR "pyarrow is not importable from ${Python_EXECUTABLE}")
endif()
string(REPLACE "\n" ";" _pa_out "${_pa_out}")
list(GET _pa_out 0 PYARROW_INCLUDE_DIR)
list(GET _pa_out 1 PYARROW_LIBRARY_DIR)
list(GET _pa_out 2 PYARROW_VERSION)
message(STATUS "pyarrow ${PYARROW_VERSION} at ${PYARROW_LIBRARY_DIR}")

foreach(_lib arrow arrow_compute parquet)
  file(GLOB _so "${PYARROW_LIBRARY_DIR}/lib${_lib}.so.[0-9]*")
  list(FILTER _so EXCLUDE REGEX "\\.so\\.[0-9]+\\.[0-9]+")
  list(GET _so 0 _so)
  add_library(pyarrow::${_lib} SHARED IMPORTED GLOBAL)
  set_target_properties(pyarrow::${_lib} PROPERTIES
    IMPORTED_LOCATION "${_so}"
    INTERFACE_INCLUDE_DIRECTORIES "${PYARROW_INCLUDE_DIR}")
endforeach()
set_property(TARGET pyarrow::parquet APPEND PROPERTY INTERFACE_LINK_LIBRARIES pyarrow::arrow)
# The compute kernels beyond casts live in libarrow_compute and are registered
# by arrow::compute::Initialize (the expression batch tier calls it once).
set_property(TARGET pyarrow::arrow_compute APPEND PROPERTY INTERFACE_LINK_LIBRARIES pyarrow::arrow)

# std::string crosses Arrow's API: compile with the wheel's libstdc++ ABI.
execute_process(COMMAND nm -D --defined-only "${PYARROW_LIBRARY_DIR}/libarrow.so"
                COMMAND grep -c __cxx11
                OUTPUT_VARIABLE _cxx11 OUTPUT_STRIP_TRAILING_WHITESPACE)
if(_cxx11 GREATER 0)
  set(KESTRUM_CXX11_ABI 1)
else()
  set(KESTRUM_CXX11_ABI 0)
endif()
message(STATUS "libarrow _GLIBCXX_USE_CXX11_ABI=${KESTRUM_CXX11_ABI}")
add_compile_definitions(_GLIBCXX_USE_CXX11_ABI=${KESTRUM_CXX11_ABI})

find_package(fmt REQUIRED)
if(KESTRUM_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
