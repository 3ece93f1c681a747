# plusfx_mac_executable(EXECUTABLE LABEL CONTENTS SEALED SLICE...): the
# executable of a macOS bundle, as every Mac build leaves it: each linked
# slice signed as the bundle whose Contents folder is CONTENTS (sealed once
# SEALED, its resource seal, is made), the signed slices merged by lipo, and
# the file made executable (mode 0755, which the package's zip keeps). The
# Max externals and the VST3 and CLAP bundles are made so.
function(plusfx_mac_executable executable label contents sealed)
  set(signed "")
  foreach(slice IN LISTS ARGN)
    add_custom_command(OUTPUT ${slice}.signed
      COMMAND plusfx-macsign ${slice} ${contents} ${slice}.signed
      DEPENDS ${slice} plusfx-macsign ${sealed}
      COMMENT "Signing ${label} for macOS (${slice})" VERBATIM)
    list(APPEND signed ${slice}.signed)
  endforeach()
  get_filename_component(folder ${executable} DIRECTORY)
  add_custom_command(OUTPUT ${executable}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${folder}
    COMMAND ${PLUSFX_LIPO} -create ${signed} -output ${executable}
    COMMAND chmod 0755 ${executable}
    DEPENDS ${signed}
    COMMENT "Bundling ${label} for macOS" VERBATIM)
endfunction()
