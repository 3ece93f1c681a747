# plusfx_windows_version(OBJECT NAME FILE DESCRIPTION): writes the version
# resource of the Windows binary FILE (its name as Explorer shows it: NAME,
# DESCRIPTION, the project's version and the copyright line of LICENSE) and
# compiles it with mingw-w64's windres into OBJECT, to be linked into the
# binary. A binary without one shows an empty Details tab.
find_program(PLUSFX_WINDRES x86_64-w64-mingw32-windres)
function(plusfx_windows_version object name file description)
  if(NOT PLUSFX_WINDRES)
    message(FATAL_ERROR "x86_64-w64-mingw32-windres was not found (binutils-mingw-w64-x86-64)")
  endif()
  set(rc_name ${name})
  set(rc_file ${file})
  set(rc_description ${description})
  set(rc_major ${PROJECT_VERSION_MAJOR})
  set(rc_minor ${PROJECT_VERSION_MINOR})
  set(rc_patch 0)
  if(NOT PROJECT_VERSION_PATCH STREQUAL "")
    set(rc_patch ${PROJECT_VERSION_PATCH})
  endif()
  string(MAKE_C_IDENTIFIER ${file} stem)
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/version/${stem}.rc)
  configure_file(${CMAKE_SOURCE_DIR}/hosts/windows/version.rc.in ${rc} @ONLY)
  add_custom_command(OUTPUT ${object}
    COMMAND ${PLUSFX_WINDRES} -O coff -i ${rc} -o ${object}
    DEPENDS ${rc}
    COMMENT "Writing the version resource of ${file}" VERBATIM)
endfunction()
