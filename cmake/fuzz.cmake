# Fuzz targets (libFuzzer), built and run by `make fuzz` only, not by the default build.
#
# The main build uses g++, but libFuzzer needs clang. A fuzz target is therefore built
# apart from the CMake targets: custom commands compile just the sources it lists with
# clang++ (-fsanitize=fuzzer-no-link,address,undefined, UB fatal) and link them with
# -fsanitize=fuzzer into build/fuzz/<name>. Headers are tracked through depfiles. The objects
# are optimised lightly (-O1) and carry line tables only, which is all a sanitizer's stack
# trace needs; they go through the compiler cache like the main build's.
#
# Each target is a build target fuzz_<name>, and fuzz_all builds them all; none is part of
# `all`. scripts/fuzz (`make fuzz`, `make fuzz FUZZ=<name>`) builds them and runs each for
# PAVRIT_FUZZ_SECONDS on the corpus kept in fuzz/corpus/<name>/, failing on a crash, a leak,
# undefined behaviour or a time-out. The kept corpus is only read: inputs found while fuzzing
# go to build/fuzz/corpus/<name>/, and an input that failed to build/fuzz/artifacts/. The test
# suites replay the kept corpus through the same entry points (cmake/fuzz_replay.cmake).
#
# To add a target: write fuzz/<name>_fuzz.cpp (defining LLVMFuzzerTestOneInput), put a
# few seeds in fuzz/corpus/<name>/, and add one line to fuzz/CMakeLists.txt:
#   pavrit_fuzz_target(<name> SOURCES fuzz/<name>_fuzz.cpp client/src/<what it reads>.cpp ...)
# The replay picks the new target up by itself.
#
# Without a clang++ that can build a fuzzer, the targets are left out.

find_program(PAVRIT_CLANGXX NAMES clang++ clang++-16 clang++-15 clang++-14)
set(PAVRIT_FUZZ_DIR ${CMAKE_BINARY_DIR}/fuzz)

set(PAVRIT_FUZZ_COMPILE_FLAGS -std=c++20 -O1 -gline-tables-only -fno-omit-frame-pointer
    -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
    -I${CMAKE_SOURCE_DIR}/client/src -I${CMAKE_SOURCE_DIR}/client/src/common -I${CMAKE_SOURCE_DIR}/driver
    -I${CMAKE_SOURCE_DIR}/sim -I${CMAKE_BINARY_DIR}/generated)
set(PAVRIT_FUZZ_LINK_FLAGS -fsanitize=fuzzer,address,undefined)
# Libraries every target links after its objects (the plug-in environment owns the telemetry
# descriptions, which are read with pugixml).
set(PAVRIT_FUZZ_LIBS -lpugixml)

function(pavrit_fuzz_check out)
  if(NOT PAVRIT_CLANGXX)
    set(${out} FALSE PARENT_SCOPE)
    return()
  endif()
  set(dir ${PAVRIT_FUZZ_DIR}/check)
  file(MAKE_DIRECTORY ${dir})
  file(WRITE ${dir}/check.cpp
    "#include <cstddef>\n#include <cstdint>\n"
    "extern \"C\" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) { return 0; }\n")
  execute_process(COMMAND ${PAVRIT_CLANGXX} ${PAVRIT_FUZZ_COMPILE_FLAGS} ${PAVRIT_FUZZ_LINK_FLAGS}
                          ${dir}/check.cpp -o ${dir}/check
                  RESULT_VARIABLE result OUTPUT_QUIET ERROR_QUIET)
  if(result EQUAL 0)
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

function(pavrit_fuzz_target name)
  cmake_parse_arguments(F "" "" "SOURCES" ${ARGN})
  # A source named twice (its own list and a shared one) is linked once.
  list(REMOVE_DUPLICATES F_SOURCES)
  # Every target is compiled with the same flags, so a source shared by several targets is
  # compiled once, into one object directory.
  set(objdir ${PAVRIT_FUZZ_DIR}/objects)
  get_property(compiled GLOBAL PROPERTY PAVRIT_FUZZ_OBJECTS)
  set(objects)
  foreach(src ${F_SOURCES})
    get_filename_component(abs ${src} ABSOLUTE BASE_DIR ${CMAKE_SOURCE_DIR})
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${abs})
    string(REPLACE "/" "_" objname ${rel})
    set(obj ${objdir}/${objname}.o)
    if(NOT obj IN_LIST compiled)
      add_custom_command(OUTPUT ${obj}
        COMMAND ${PAVRIT_CCACHE_LAUNCHER} ${PAVRIT_CLANGXX} ${PAVRIT_FUZZ_COMPILE_FLAGS} -MD -MF ${obj}.d -c ${abs} -o ${obj}
        DEPENDS ${abs} $<$<STREQUAL:${rel},client/src/common/framework/system_metadata_text.cpp>:${PAVRIT_BUILD_INFO_HEADER}>
        DEPFILE ${obj}.d
        COMMENT "Compiling ${rel} for the fuzz targets"
        VERBATIM)
      list(APPEND compiled ${obj})
      set_property(GLOBAL APPEND PROPERTY PAVRIT_FUZZ_OBJECTS ${obj})
    endif()
    list(APPEND objects ${obj})
  endforeach()
  set(exe ${PAVRIT_FUZZ_DIR}/${name})
  add_custom_command(OUTPUT ${exe}
    COMMAND ${PAVRIT_CLANGXX} ${PAVRIT_FUZZ_LINK_FLAGS} ${objects} ${PAVRIT_FUZZ_LIBS} -o ${exe}
    DEPENDS ${objects}
    COMMENT "Linking fuzz target ${name}"
    VERBATIM)
  add_custom_target(fuzz_${name} DEPENDS ${exe})
  # The report header text names the build of the generated header.
  add_dependencies(fuzz_${name} pavrit_build_info)
  set_property(GLOBAL APPEND PROPERTY PAVRIT_FUZZ_TARGETS ${name})
  file(MAKE_DIRECTORY ${objdir} ${PAVRIT_FUZZ_DIR}/corpus/${name} ${PAVRIT_FUZZ_DIR}/artifacts)
endfunction()

pavrit_fuzz_check(PAVRIT_FUZZ_AVAILABLE)
if(PAVRIT_FUZZ_AVAILABLE)
  add_subdirectory(${CMAKE_SOURCE_DIR}/fuzz ${CMAKE_BINARY_DIR}/fuzz-targets)
  get_property(_fuzz_targets GLOBAL PROPERTY PAVRIT_FUZZ_TARGETS)
  list(TRANSFORM _fuzz_targets PREPEND fuzz_ OUTPUT_VARIABLE _fuzz_target_names)
  add_custom_target(fuzz_all DEPENDS ${_fuzz_target_names})
  # The names scripts/fuzz runs, one a line.
  list(JOIN _fuzz_targets "\n" _fuzz_list)
  file(CONFIGURE OUTPUT ${PAVRIT_FUZZ_DIR}/targets.txt CONTENT "${_fuzz_list}\n")
else()
  message(STATUS "Fuzz targets skipped: no clang++ that builds libFuzzer targets")
endif()
