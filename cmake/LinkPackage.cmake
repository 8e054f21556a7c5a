# Links every Python source of the package into the development package dir.
file(GLOB_RECURSE _files RELATIVE "${SRC}" "${SRC}/*.py" "${SRC}/*.pyi" "${SRC}/py.typed")
foreach(_f ${_files})
  get_filename_component(_dir "${DST}/${_f}" DIRECTORY)
  file(MAKE_DIRECTORY "${_dir}")
  if(NOT EXISTS "${DST}/${_f}")
    file(CREATE_LINK "${SRC}/${_f}" "${DST}/${_f}" SYMBOLIC)
  endif()
endforeach()
