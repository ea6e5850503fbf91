# The fuzz corpus replay, part of the test suites.
#
# The fuzz targets themselves are built only by `make fuzz` (cmake/fuzz.cmake, clang with its
# sanitizers). Here the main compiler builds every target's entry point (fuzz/<name>_fuzz.cpp)
# into one program, fuzz_replay, linked against the product's own libraries; each entry point
# is compiled under a name of its own, pavrit_fuzz_<name>. One test per target,
# fuzz_replay.<name>, gives it every input kept in fuzz/corpus/<name>/: the seeds and each
# input that once found a fault. Under `make asan` the replay runs with the sanitizers.

file(GLOB _fuzz_sources RELATIVE ${CMAKE_SOURCE_DIR}/fuzz CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/fuzz/*_fuzz.cpp)
list(SORT _fuzz_sources)
set(_replay_sources ${CMAKE_SOURCE_DIR}/fuzz/replay_main.cpp)
set(_replay_targets_text "")
set(_replay_names)
foreach(_source ${_fuzz_sources})
  string(REGEX REPLACE "_fuzz\\.cpp$" "" _name ${_source})
  list(APPEND _replay_names ${_name})
  list(APPEND _replay_sources ${CMAKE_SOURCE_DIR}/fuzz/${_source})
  set_property(SOURCE ${CMAKE_SOURCE_DIR}/fuzz/${_source} APPEND PROPERTY COMPILE_DEFINITIONS
    LLVMFuzzerTestOneInput=pavrit_fuzz_${_name})
  string(APPEND _replay_targets_text "PAVRIT_FUZZ_TARGET(${_name})\n")
endforeach()
# Written only when the list changes, so that a new configure does not rebuild the replay.
set(_replay_header ${CMAKE_BINARY_DIR}/fuzz_replay/fuzz_replay_targets.h)
file(CONFIGURE OUTPUT ${_replay_header} CONTENT "${_replay_targets_text}")

add_executable(fuzz_replay ${_replay_sources})
# Not batched: every entry point source is written to be compiled alone into its own fuzz
# target, with the same helper names in each.
set_target_properties(fuzz_replay PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests
  INSTALL_RPATH "${PAVRIT_BIN_DIR}" UNITY_BUILD OFF)
target_compile_definitions(fuzz_replay PRIVATE PAVRIT_FUZZ_REPLAY)
# The entry points are written for clang, which does not ask for every member of a partly
# initialised vocabulary table.
target_compile_options(fuzz_replay PRIVATE -Wno-missing-field-initializers)
target_include_directories(fuzz_replay PRIVATE ${CMAKE_BINARY_DIR}/fuzz_replay ${CMAKE_SOURCE_DIR}/fuzz
  ${CMAKE_SOURCE_DIR}/client/src/lib/include ${CMAKE_SOURCE_DIR}/driver ${CMAKE_SOURCE_DIR}/sim)
target_link_libraries(fuzz_replay PRIVATE PVCoreObjects PVNDAObjects PVInternalObjects PVController
  PavritLibParts pvtracedrv_core PVBuffer PVPciDevices nlohmann_json::nlohmann_json)

foreach(_name ${_replay_names})
  add_test(NAME fuzz_replay.${_name}
    COMMAND fuzz_replay ${_name} ${CMAKE_SOURCE_DIR}/fuzz/corpus/${_name})
  set_tests_properties(fuzz_replay.${_name} PROPERTIES LABELS fuzz_replay
    ENVIRONMENT "${PAVRIT_TEST_ENV}")
endforeach()

# A corpus folder without a target would never be replayed.
file(GLOB _corpus_dirs RELATIVE ${CMAKE_SOURCE_DIR}/fuzz/corpus ${CMAKE_SOURCE_DIR}/fuzz/corpus/*)
foreach(_dir ${_corpus_dirs})
  if(NOT _dir IN_LIST _replay_names)
    message(SEND_ERROR "fuzz/corpus/${_dir} has no fuzz target fuzz/${_dir}_fuzz.cpp")
  endif()
endforeach()
