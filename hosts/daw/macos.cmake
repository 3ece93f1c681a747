# The VST3 and CLAP plugins for macOS 11 and later, universal (arm64 and
# x86_64), with the toolchain of the Max externals (hosts/max/: zig to
# compile, ld64.lld to link, lipo, the build's plusfx-macsign to sign each
# slice as `codesign -s - -f --deep` signs a bundle), the C++ runtime that
# zig builds linked in, exporting the format's entry points alone:
#   daw-plugins/mac/plusfx-WORD.vst3/Contents/MacOS/plusfx-WORD
#   daw-plugins/mac/plusfx-WORD.clap/Contents/MacOS/plusfx-WORD
# each bundle with its Info.plist, PkgInfo and code signature. Made only
# where the Max build made its toolchain (configured with the host's SDK).
include(${CMAKE_SOURCE_DIR}/hosts/max/mac/bundle.cmake)
if(NOT TARGET plusfx-macsign OR NOT PLUSFX_ZIG OR NOT PLUSFX_LD64 OR NOT PLUSFX_LIPO
   OR NOT PLUSFX_LLVM_STRIP)
  message(STATUS "macOS VST3 and CLAP plugins: skipped (they take the Max build's toolchain)")
  return()
endif()

set(mac_dir ${PLUSFX_DAW_DIR}/mac)
set(mac_work ${CMAKE_CURRENT_BINARY_DIR}/mac)
get_filename_component(zig_lib ${PLUSFX_ZIG} DIRECTORY)
set(zig_lib ${zig_lib}/lib)
set(zig_env ${CMAKE_COMMAND} -E env ZIG_GLOBAL_CACHE_DIR=${mac_work}/zig-cache
            ZIG_LOCAL_CACHE_DIR=${mac_work}/zig-cache)
set(rows_header ${CMAKE_BINARY_DIR}/generated/class_rows.h)
set(mac_flags -std=c++20 -O2 -g0 -DNDEBUG -I${CMAKE_SOURCE_DIR}/binding -I${PLUSFX_EMBEDDED_HOST_DIR}
    -I${CMAKE_CURRENT_SOURCE_DIR} -I${CMAKE_BINARY_DIR}/generated -isystem ${PLUSFX_DPF_SOURCE}
    ${PLUSFX_CXX_FLAGS} -fno-builtin-pow -fvisibility=hidden -fvisibility-inlines-hidden
    ${daw_domain})
file(GLOB binding_headers ${CMAKE_SOURCE_DIR}/binding/*.h)
set(shared_headers ${binding_headers} ${rows_header} ${CMAKE_CURRENT_SOURCE_DIR}/instance.h
    ${PLUSFX_EMBEDDED_HOST_DIR}/bridge.h ${PLUSFX_EMBEDDED_HOST_DIR}/samples.h
    ${CMAKE_SOURCE_DIR}/hosts/rates.h)
set(code_resources ${CMAKE_SOURCE_DIR}/hosts/max/mac/CodeResources)
# zig's names of the slices' architectures.
set(zig_arch_arm64 aarch64)
set(zig_arch_x86_64 x86_64)

set(mac_outputs "")
foreach(arch arm64 x86_64)
  set(target_arch ${zig_arch_${arch}})
  set(work ${mac_work}/${arch})
  # The C++ runtime for this slice, built by zig once.
  set(runtime ${work}/runtime/libc++.a ${work}/runtime/libc++abi.a ${work}/runtime/libcompiler_rt.a)
  add_custom_command(OUTPUT ${runtime}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${work}/runtime-cache ${work}/runtime
    COMMAND ${CMAKE_COMMAND} -E env ZIG_GLOBAL_CACHE_DIR=${work}/runtime-cache
            ZIG_LOCAL_CACHE_DIR=${work}/runtime-cache
            ${PLUSFX_ZIG} c++ -target ${target_arch}-macos.11.0 -shared
            -o ${work}/runtime/probe.dylib ${CMAKE_CURRENT_SOURCE_DIR}/mac/probe.cpp
    COMMAND ${CMAKE_COMMAND} -DCACHE=${work}/runtime-cache -DOUT=${work}/runtime
            -DSTRIP=${PLUSFX_LLVM_STRIP}
            -P ${CMAKE_CURRENT_SOURCE_DIR}/mac/runtime.cmake
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/mac/probe.cpp ${CMAKE_CURRENT_SOURCE_DIR}/mac/runtime.cmake
    COMMENT "Building the C++ runtime for macOS ${arch}" VERBATIM)
  set(objects_${arch} "")
  foreach(source IN ITEMS ${CMAKE_CURRENT_SOURCE_DIR}/instance.cpp ${PLUSFX_EMBEDDED_HOST_SOURCES}
                          ${PLUSFX_EMBEDDED_SIDE_SOURCES} ${CMAKE_SOURCE_DIR}/hosts/clap/clap.cpp
                          ${CMAKE_SOURCE_DIR}/hosts/vst3/vst3.cpp)
    get_filename_component(stem ${source} NAME_WE)
    add_custom_command(OUTPUT ${work}/${stem}.o
      COMMAND ${CMAKE_COMMAND} -E make_directory ${work}
      COMMAND ${zig_env} ${PLUSFX_ZIG} c++ -target ${target_arch}-macos.11.0 ${mac_flags}
              -c ${source} -o ${work}/${stem}.o
      DEPENDS ${source} ${shared_headers}
      COMMENT "Compiling ${stem} for macOS ${arch}" VERBATIM)
  endforeach()
  set(shared_${arch} ${work}/instance.o ${work}/host_ops.o ${work}/guest.o)
  set(runtime_${arch} ${runtime})
endforeach()

foreach(class IN LISTS PLUSFX_CLASSES)
  plusfx_class_parts(${class} word source)
  set(name plusfx-${word})
  foreach(format IN ITEMS vst3 clap)
    set(bundle ${mac_dir}/${name}.${format})
    if(format STREQUAL "vst3")
      set(exports _GetPluginFactory _bundleEntry _bundleExit)
    else()
      set(exports _clap_entry)
    endif()
    set(exports_file ${mac_work}/${format}.exports)
    string(REPLACE ";" "\n" export_lines "${exports}")
    file(WRITE ${exports_file} "${export_lines}\n")
    set(NAME ${name})
    set(IDENTIFIER ${PLUSFX_REVERSE_DOMAIN}.${word}.${format})
    set(VERSION ${PROJECT_VERSION})
    configure_file(${CMAKE_CURRENT_SOURCE_DIR}/mac/Info.plist.in ${mac_work}/${name}.${format}.plist @ONLY)
    set(sealed ${bundle}/Contents/Info.plist ${bundle}/Contents/_CodeSignature/CodeResources)
    add_custom_command(OUTPUT ${sealed} ${bundle}/Contents/PkgInfo
      COMMAND ${CMAKE_COMMAND} -E make_directory ${bundle}/Contents/_CodeSignature
      COMMAND ${CMAKE_COMMAND} -E copy ${mac_work}/${name}.${format}.plist ${bundle}/Contents/Info.plist
      COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_SOURCE_DIR}/mac/PkgInfo ${bundle}/Contents/PkgInfo
      COMMAND ${CMAKE_COMMAND} -E copy ${code_resources} ${bundle}/Contents/_CodeSignature/CodeResources
      DEPENDS ${mac_work}/${name}.${format}.plist ${CMAKE_CURRENT_SOURCE_DIR}/mac/PkgInfo ${code_resources}
      COMMENT "Assembling ${name}.${format} for macOS" VERBATIM)
    set(slices "")
    foreach(arch arm64 x86_64)
      set(target_arch ${zig_arch_${arch}})
      set(work ${mac_work}/${arch})
      set(object ${work}/${word}.o)
      if(format STREQUAL "vst3")
        add_custom_command(OUTPUT ${object}
          COMMAND ${CMAKE_COMMAND} -E make_directory ${work}
          COMMAND ${zig_env} ${PLUSFX_ZIG} c++ -target ${target_arch}-macos.11.0 ${mac_flags}
                  -c ${source} -o ${object}
          DEPENDS ${source} ${binding_headers}
          COMMENT "Compiling ${class} for macOS ${arch}" VERBATIM)
      endif()
      set(slice ${work}/${name}.${format})
      add_custom_command(OUTPUT ${slice}
        COMMAND ${PLUSFX_LD64} -arch ${arch} -platform_version macos 11.0 11.0 -bundle
                -adhoc_codesign -o ${slice} ${object} ${work}/${format}.o ${shared_${arch}}
                ${runtime_${arch}} -L ${zig_lib}/libc/darwin -lSystem.11
                -exported_symbols_list ${exports_file}
        DEPENDS ${object} ${work}/${format}.o ${shared_${arch}} ${runtime_${arch}} ${exports_file}
        COMMENT "Linking ${name}.${format} for macOS ${arch}" VERBATIM)
      list(APPEND slices ${slice})
    endforeach()
    plusfx_mac_executable(${bundle}/Contents/MacOS/${name} ${name}.${format} ${bundle}/Contents
                          "${sealed}" ${slices})
    list(APPEND mac_outputs ${bundle}/Contents/MacOS/${name} ${bundle}/Contents/PkgInfo)
  endforeach()
endforeach()
add_custom_target(daw_mac ALL DEPENDS ${mac_outputs})
add_dependencies(daw_mac class_rows)
set(PLUSFX_DAW_MAC_DIR ${mac_dir} PARENT_SCOPE)
