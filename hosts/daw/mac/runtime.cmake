# Copies the C++ runtime archives (libc++, libc++abi, compiler-rt) that zig
# built for a macOS target out of its cache into OUT, for ld64.lld to link
# statically into the plugins: a plugin carries its own C++ runtime. Their
# debug information goes (STRIP, llvm-strip): it names the build machine's
# folders, which a shipped plugin should not carry.
#   cmake -DCACHE=DIR -DOUT=DIR -DSTRIP=llvm-strip -P runtime.cmake
foreach(archive IN ITEMS libc++.a libc++abi.a libcompiler_rt.a)
  file(GLOB_RECURSE found ${CACHE}/${archive})
  list(LENGTH found count)
  if(NOT count EQUAL 1)
    message(FATAL_ERROR "zig's cache ${CACHE} holds ${count} copies of ${archive}, not one")
  endif()
  file(COPY ${found} DESTINATION ${OUT})
  execute_process(COMMAND ${STRIP} --strip-debug ${OUT}/${archive} RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "${STRIP} could not take the debug information out of ${archive}")
  endif()
endforeach()
