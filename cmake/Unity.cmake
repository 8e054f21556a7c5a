# Unity batches: a target's sources compiled a batch at a time in one
# translation unit each, which parses the shared headers once per batch
# instead of once per source. tools/unity_groups.py packs the sources so that
# no two of a batch declare the same file-level name (anonymous-namespace
# helpers of the same name in two files land in different batches); the
# packing is read again whenever one of the sources changes. With
# INCLUDE_DIRS the packing also keeps a source's file-local helper apart from
# the sources whose project headers declare the same name.
# -DKESTRUM_UNITY=OFF compiles every source alone.
option(KESTRUM_UNITY "Compile sources in unity batches" ON)

function(kestrum_unity_batches target size)
  cmake_parse_arguments(PARSE_ARGV 2 _arg "" "" "INCLUDE_DIRS")
  if(NOT KESTRUM_UNITY)
    return()
  endif()
  set(_includes)
  foreach(_d IN LISTS _arg_INCLUDE_DIRS)
    list(APPEND _includes -I "${_d}")
  endforeach()
  get_target_property(_sources ${target} SOURCES)
  set(_files)
  foreach(_s IN LISTS _sources)
    if(_s MATCHES "\\.cc$")
      cmake_path(ABSOLUTE_PATH _s BASE_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}" NORMALIZE)
      list(APPEND _files "${_s}")
    endif()
  endforeach()
  execute_process(
    COMMAND "${Python_EXECUTABLE}" "${PROJECT_SOURCE_DIR}/tools/unity_groups.py" --size ${size} ${_includes} ${_files}
    OUTPUT_VARIABLE _out
    RESULT_VARIABLE _rc
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "tools/unity_groups.py failed for ${target}")
  endif()
  string(REPLACE "\n" ";" _lines "${_out}")
  set(_count 0)
  foreach(_line IN LISTS _lines)
    string(REGEX MATCH "^([0-9]+) (.*)$" _m "${_line}")
    set_source_files_properties("${CMAKE_MATCH_2}" PROPERTIES UNITY_GROUP "${target}_${CMAKE_MATCH_1}")
    if(CMAKE_MATCH_1 GREATER_EQUAL _count)
      math(EXPR _count "${CMAKE_MATCH_1} + 1")
    endif()
  endforeach()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_files})
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  # GCC takes a source a batch includes for a header: a type a source defines
  # for itself (a pimpl state, a walk's item) holding a type of its anonymous
  # namespace reads as a header type that other sources could see. Each such
  # type is defined in one source only, and a build with KESTRUM_UNITY=OFF
  # still warns of one that a header defines.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
  list(LENGTH _files _n)
  message(STATUS "${target}: ${_n} sources in ${_count} unity batches")
endfunction()
