# The VST3 and CLAP plugins for Windows (x86-64), cross-built with mingw-w64
# from the same sources as the Linux ones, the C and C++ runtimes linked in,
# exporting the format's entry points:
#   daw-plugins/windows/plusfx-WORD.clap
#   daw-plugins/windows/plusfx-WORD.vst3/Contents/x86_64-win/plusfx-WORD.vst3
# and the test hosts for Windows (daw-plugins/windows-host/plusfx-claphost.exe
# and plusfx-vst3host.exe), which wine runs with them (tests/daw/). Skipped without mingw-w64.
find_program(PLUSFX_DAW_MINGW_CXX x86_64-w64-mingw32-g++-posix)
if(NOT PLUSFX_DAW_MINGW_CXX)
  message(STATUS "Windows VST3 and CLAP plugins: skipped, mingw-w64 was not found "
                 "(install g++-mingw-w64-x86-64-posix, or tools/setup max installs it)")
  return()
endif()

include(${CMAKE_SOURCE_DIR}/hosts/windows/version.cmake)
set(win_dir ${PLUSFX_DAW_DIR}/windows)
set(win_work ${CMAKE_CURRENT_BINARY_DIR}/windows)
set(rows_header ${CMAKE_BINARY_DIR}/generated/class_rows.h)
set(win_flags -std=c++20 -O2 -DNDEBUG -I${CMAKE_SOURCE_DIR}/binding -I${PLUSFX_EMBEDDED_HOST_DIR}
    -I${CMAKE_CURRENT_SOURCE_DIR} -I${CMAKE_BINARY_DIR}/generated -isystem ${PLUSFX_DPF_SOURCE}
    ${PLUSFX_CXX_FLAGS} ${daw_domain})
set(win_link -shared -s -static -static-libgcc -static-libstdc++ -Wl,--exclude-all-symbols)
file(GLOB binding_headers ${CMAKE_SOURCE_DIR}/binding/*.h)
set(shared_headers ${binding_headers} ${rows_header} ${CMAKE_CURRENT_SOURCE_DIR}/instance.h
    ${PLUSFX_EMBEDDED_HOST_DIR}/bridge.h ${CMAKE_SOURCE_DIR}/hosts/rates.h)

# The objects every plugin shares, compiled once.
set(shared_objects "")
foreach(source IN ITEMS ${CMAKE_CURRENT_SOURCE_DIR}/instance.cpp ${PLUSFX_EMBEDDED_HOST_SOURCES}
                        ${PLUSFX_EMBEDDED_SIDE_SOURCES})
  get_filename_component(stem ${source} NAME_WE)
  add_custom_command(OUTPUT ${win_work}/${stem}.obj
    COMMAND ${CMAKE_COMMAND} -E make_directory ${win_work}
    COMMAND ${PLUSFX_DAW_MINGW_CXX} ${win_flags} -c ${source} -o ${win_work}/${stem}.obj
    DEPENDS ${source} ${shared_headers}
    COMMENT "Compiling ${stem} for Windows" VERBATIM)
  list(APPEND shared_objects ${win_work}/${stem}.obj)
endforeach()
foreach(format IN ITEMS clap vst3)
  set(side ${CMAKE_SOURCE_DIR}/hosts/${format}/${format}.cpp)
  add_custom_command(OUTPUT ${win_work}/${format}.obj
    COMMAND ${CMAKE_COMMAND} -E make_directory ${win_work}
    COMMAND ${PLUSFX_DAW_MINGW_CXX} ${win_flags} -c ${side} -o ${win_work}/${format}.obj
    DEPENDS ${side} ${shared_headers}
    COMMENT "Compiling the ${format} side for Windows" VERBATIM)
endforeach()

set(win_outputs "")
foreach(class IN LISTS PLUSFX_CLASSES)
  plusfx_class_parts(${class} word source)
  set(object ${win_work}/${word}.obj)
  add_custom_command(OUTPUT ${object}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${win_work}
    COMMAND ${PLUSFX_DAW_MINGW_CXX} ${win_flags} -c ${source} -o ${object}
    DEPENDS ${source} ${binding_headers}
    COMMENT "Compiling ${class} for Windows" VERBATIM)
  set(clap ${win_dir}/plusfx-${word}.clap)
  set(vst3 ${win_dir}/plusfx-${word}.vst3/Contents/x86_64-win/plusfx-${word}.vst3)
  foreach(format IN ITEMS clap vst3)
    string(TOUPPER ${format} label)
    plusfx_windows_version(${win_work}/${word}-${format}-version.obj plusfx-${word}
                           plusfx-${word}.${format} "plusfx ${class} as a ${label} plugin")
  endforeach()
  add_custom_command(OUTPUT ${clap}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${win_dir}
    COMMAND ${PLUSFX_DAW_MINGW_CXX} -o ${clap} ${object} ${win_work}/clap.obj
            ${win_work}/${word}-clap-version.obj ${shared_objects} ${win_link}
    DEPENDS ${object} ${win_work}/clap.obj ${win_work}/${word}-clap-version.obj ${shared_objects}
    COMMENT "Linking plusfx-${word}.clap for Windows" VERBATIM)
  add_custom_command(OUTPUT ${vst3}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${win_dir}/plusfx-${word}.vst3/Contents/x86_64-win
    COMMAND ${PLUSFX_DAW_MINGW_CXX} -o ${vst3} ${object} ${win_work}/vst3.obj
            ${win_work}/${word}-vst3-version.obj ${shared_objects} ${win_link}
    DEPENDS ${object} ${win_work}/vst3.obj ${win_work}/${word}-vst3-version.obj ${shared_objects}
    COMMENT "Linking plusfx-${word}.vst3 for Windows" VERBATIM)
  list(APPEND win_outputs ${clap} ${vst3})
endforeach()

set(hosts "")
foreach(format IN ITEMS clap vst3)
  set(host ${PLUSFX_DAW_DIR}/windows-host/plusfx-${format}host.exe)
  set(source ${CMAKE_SOURCE_DIR}/tests/daw/${format}host.cpp)
  add_custom_command(OUTPUT ${host}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PLUSFX_DAW_DIR}/windows-host
    COMMAND ${PLUSFX_DAW_MINGW_CXX} -std=c++20 -O2 ${PLUSFX_CXX_FLAGS} -isystem ${PLUSFX_DPF_SOURCE}
            -static -o ${host} ${source}
    DEPENDS ${source} ${CMAKE_SOURCE_DIR}/tests/daw/host_common.h
            ${CMAKE_SOURCE_DIR}/tests/daw/${format}_events.h
    COMMENT "Building the ${format} test host for Windows" VERBATIM)
  list(APPEND hosts ${host})
endforeach()

add_custom_target(daw_windows ALL DEPENDS ${win_outputs} ${hosts})
add_dependencies(daw_windows class_rows)
set(PLUSFX_DAW_WINDOWS_DIR ${win_dir} PARENT_SCOPE)
set(PLUSFX_DAW_WINDOWS_HOSTS ${PLUSFX_DAW_DIR}/windows-host PARENT_SCOPE)
