# Assembles the Max package: OUT/plusfx/ and OUT/plusfx-VERSION.zip. Run by
# the max-package target (cmake -D... -P assemble.cmake) with
#   OUT      the folder that receives the package and the zip
#   DOCS     the documents plusfx-docs made (help patches, reference pages,
#            overview, icon, devices and their faces, the mc. object mappings)
#   SOURCE   the project's source folder (README, LICENSE)
#   DOCGEN   the plusfx-docs program, which writes package-info.json
#   CLASSES  the class names, separated by "|"
#   VERSION, AUTHOR, WEBSITE, REVERSE_DOMAIN, MAX_VERSION_MIN   for package-info.json
#   MAC, WIN the Max builds' folders of +NAME~.mxo bundles and +NAME~.mxe64
#            files; empty when the Max builds are not configured
#   DAW_LINUX, DAW_WINDOWS, DAW_MAC   the folders of the VST3 and CLAP plugins
#            of each platform (DAW_LINUX holding vst3/ and clap/, the others
#            plusfx-WORD.vst3 and plusfx-WORD.clap side by side), optional:
#            the zip carries what it is given in plusfx-daw/ beside plusfx/
cmake_minimum_required(VERSION 3.25)
foreach(v OUT DOCS SOURCE DOCGEN CLASSES VERSION AUTHOR WEBSITE REVERSE_DOMAIN MAX_VERSION_MIN)
  if(NOT DEFINED ${v} OR "${${v}}" STREQUAL "")
    message(FATAL_ERROR "assemble.cmake needs -D${v}=...")
  endif()
endforeach()
string(REPLACE "|" ";" classes "${CLASSES}")
set(package ${OUT}/plusfx)
set(daw ${OUT}/plusfx-daw)
set(zip ${OUT}/plusfx-${VERSION}.zip)

file(REMOVE_RECURSE ${package} ${daw})
file(REMOVE ${zip})
file(MAKE_DIRECTORY ${package}/externals ${package}/help ${package}/docs/refpages/plusfx ${package}/extras
     ${package}/devices ${package}/init ${package}/docs/devices)

# Each class's help patch, reference page, Max for Live device (in devices/,
# which Max searches like the rest of the package, so the unfrozen device
# finds the externals), its face as drawn, and its mc. object's page; the
# init file that makes the mc. objects.
foreach(class IN LISTS classes)
  file(COPY ${DOCS}/${class}.maxhelp DESTINATION ${package}/help)
  file(COPY ${DOCS}/${class}.maxref.xml ${DOCS}/mc.${class}.maxref.xml
       DESTINATION ${package}/docs/refpages/plusfx)
  # The reference page's example: the help's basic tab as drawn.
  file(COPY ${DOCS}/drawn/${class}-basic.png DESTINATION ${package}/docs/refpages/plusfx)
  file(COPY ${DOCS}/devices/${class}.amxd DESTINATION ${package}/devices)
  file(COPY ${DOCS}/drawn/${class}-device.png DESTINATION ${package}/docs/devices)
endforeach()
file(COPY ${DOCS}/plusfx-objectmappings.txt ${DOCS}/plusfx-mc-helpconfig.txt DESTINATION ${package}/init)
file(COPY ${DOCS}/plusfx.maxpat DESTINATION ${package}/extras)
file(COPY ${DOCS}/icon.png DESTINATION ${package})

# The externals: every class from each platform's folder, or none at all.
set(taken "")
foreach(platform IN ITEMS MAC WIN)
  set(folder "${${platform}}")
  if(folder STREQUAL "")
    continue()
  endif()
  if(platform STREQUAL "MAC")
    set(suffix .mxo)
  else()
    set(suffix .mxe64)
  endif()
  if(NOT IS_DIRECTORY ${folder})
    message(WARNING "Max package: ${folder} does not exist, so the package has no ${suffix} externals")
    continue()
  endif()
  foreach(class IN LISTS classes)
    if(NOT EXISTS ${folder}/${class}${suffix})
      message(FATAL_ERROR "Max package: ${folder} has no ${class}${suffix}")
    endif()
    file(COPY ${folder}/${class}${suffix} DESTINATION ${package}/externals)
  endforeach()
  list(APPEND taken ${suffix})
endforeach()
if(taken STREQUAL "")
  message(STATUS "Max package: made without externals (configure with -DPLUSFX_MAX_SDK=DIR to build them)")
endif()

configure_file(${SOURCE}/package/readme.md ${package}/readme.md @ONLY)

# The licence travels with the package, and its copyright line is the one
# package-info.json carries.
configure_file(${SOURCE}/LICENSE ${package}/LICENSE COPYONLY)
file(STRINGS ${SOURCE}/LICENSE copyright REGEX "^Copyright " LIMIT_COUNT 1)
if(copyright STREQUAL "")
  message(FATAL_ERROR "Max package: ${SOURCE}/LICENSE has no Copyright line")
endif()

execute_process(
  COMMAND ${DOCGEN} package-info ${package} version=${VERSION} author=${AUTHOR} website=${WEBSITE}
          reverse_domain=${REVERSE_DOMAIN} copyright=${copyright} max_version_min=${MAX_VERSION_MIN}
          homepatcher=plusfx.maxpat
          "description=Five audio signal-processing externals for MSP: a pitch-shifting feedback delay, a compressor/expander, a harmonic waveshaper, a bit-depth reducer and sample folder, and a mid/side matrix."
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "Max package: package-info.json could not be written")
endif()

# The DAW plugins, for each platform given: every class in both formats, in
# plusfx-daw/PLATFORM/ as each format's hosts take them (a VST3 bundle is a
# folder), with the readme that says where each goes and the licence.
set(folders plusfx)
foreach(platform IN ITEMS LINUX WINDOWS MAC)
  set(from "${DAW_${platform}}")
  if(from STREQUAL "")
    continue()
  endif()
  string(TOLOWER ${platform} into)
  if(into STREQUAL "mac")
    set(into macos)
  endif()
  foreach(class IN LISTS classes)
    string(REGEX REPLACE "^\\+(.*)~$" "\\1" word ${class})
    foreach(plugin IN ITEMS plusfx-${word}.vst3 plusfx-${word}.clap)
      set(file ${from}/${plugin})
      if(platform STREQUAL "LINUX")
        string(REGEX REPLACE ".*\\." "" format ${plugin})
        set(file ${from}/${format}/${plugin})
      endif()
      if(NOT EXISTS ${file})
        message(FATAL_ERROR "Release zip: ${from} has no ${plugin}")
      endif()
      file(COPY ${file} DESTINATION ${daw}/${into})
    endforeach()
  endforeach()
  set(folders plusfx plusfx-daw)
endforeach()
if(IS_DIRECTORY ${daw})
  configure_file(${SOURCE}/package/daw-readme.md ${daw}/README.md @ONLY)
  configure_file(${SOURCE}/LICENSE ${daw}/LICENSE COPYONLY)
endif()

# -y keeps the symbolic links inside the macOS bundles as links.
find_program(ZIP zip)
if(NOT ZIP)
  message(FATAL_ERROR "Max package: the zip program is missing (tools/setup installs it)")
endif()
execute_process(COMMAND ${ZIP} -r -q -X -y ${zip} ${folders} WORKING_DIRECTORY ${OUT}
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "Max package: zip failed")
endif()
message(STATUS "Max package: ${package} and ${zip}")
