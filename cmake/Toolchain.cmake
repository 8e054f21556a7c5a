# ccache, the machine-wide compile slots, and mold when they are present.
find_program(KESTRUM_CCACHE ccache)
set(_launcher "${PROJECT_SOURCE_DIR}/tools/compile-slot")
if(KESTRUM_CCACHE)
  list(APPEND _launcher "${KESTRUM_CCACHE}")
endif()
set(CMAKE_CXX_COMPILER_LAUNCHER ${_launcher})

find_program(KESTRUM_MOLD mold)
if(KESTRUM_MOLD)
  add_link_options(-fuse-ld=mold)
endif()
