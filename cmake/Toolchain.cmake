# ccache, the machine-wide compile slots, and mold when they are present.
find_program(KESTRUM_CCACHE ccache)
set(_launcher "${PROJECT_SOURCE_DIR}/tools/compile-slot")
if(KESTRUM_CCACHE)
  list(APPEND _launcher "${KESTRUM_CCACHE}")
endif()
set(CMAKE_CXX_COMPILER_LAUNCHER ${_launcher})

find_program(KESTRUM_MOLD mold)
if(KESTRUM_MOLD)
  # Each loadable segment starts on its own page: mold 1.10 can otherwise put
  # the start of the read-only-after-relocation range (where thread-local
  # storage leads it) in an unmapped page between two segments, and the
  # loader then refuses the binary ("cannot apply additional memory
  # protection after relocation").
  add_link_options(-fuse-ld=mold -Wl,-z,separate-loadable-segments)
endif()
