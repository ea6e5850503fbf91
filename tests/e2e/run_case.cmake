# Runs one whole-program case: pavrit with its arguments and environment, in a work
# directory of its own, and compares standard output, standard error, the exit status and
# the files it names with the expected files. With PAVRIT_REFRESH_EXPECTED set in the
# environment the expected files are rewritten instead (tools/refresh-expected).
#
#   cmake -DCASE=name -DPAVRIT=<program> -DWORK=<dir> -DEXPECTED=<dir> -DSOURCE_DIR=<tree>
#         -DBIN_DIR=<build/bin> -DBUILD_INFO=<generated header> [-DMACHINE=<model>]
#         [-DARGS=a;b] [-DENV=NAME=value;...] [-DFILES=f;...] [-DLIBRARIES=name;...]
#         [-DTEST_LIBRARY=<plug-in library>] [-DINPUTS=<file>;...] [-DINPUT_FIFOS=<name>;...]
#         [-DMACHINE_EDIT=<member>;...;<JSON value>] [-DSTATE=<fixture dir>] [-DMACHINE_FIFO=TRUE]
#         [-DLATIN1_INSTALLATION=TRUE] [-DLARGE_INPUT=<file>;<bytes>] [-DPIPE=<command>;<argument>...]
#         -P run_case.cmake

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})

# A variant of the machine model: one member set to a JSON value.
if(MACHINE AND MACHINE_EDIT)
  file(READ ${MACHINE} model)
  list(POP_BACK MACHINE_EDIT value)
  string(JSON model SET "${model}" ${MACHINE_EDIT} "${value}")
  file(WRITE ${WORK}/machine.json "${model}")
  set(MACHINE ${WORK}/machine.json)
endif()

# A named pipe that nobody writes: a reader that waits for a writer never ends.
if(MACHINE_FIFO)
  set(MACHINE ${WORK}/machine.fifo)
  execute_process(COMMAND mkfifo ${MACHINE} RESULT_VARIABLE fifo_status)
  if(NOT fifo_status EQUAL 0)
    message(FATAL_ERROR "${CASE}: cannot make ${MACHINE}")
  endif()
endif()
if(STATE)
  file(COPY ${SOURCE_DIR}/tests/e2e/fixtures/${STATE}/ DESTINATION ${WORK}/state)
endif()
# The installation in a directory named with a Latin-1 byte (0xE9), linked file by file.
if(LATIN1_INSTALLATION)
  string(ASCII 233 latin1_e)
  set(installation ${WORK}/install${latin1_e})
  execute_process(COMMAND cp -al ${BIN_DIR} ${installation} RESULT_VARIABLE copy_status)
  if(NOT copy_status EQUAL 0)
    execute_process(COMMAND cp -a ${BIN_DIR} ${installation})
  endif()
  get_filename_component(program ${PAVRIT} NAME)
  set(PAVRIT ${installation}/${program})
endif()

set(environment
  --unset=PAVRIT_BASE_DIR --unset=PW_DO_DEBUG_OUTPUT --unset=PW_DO_PRINT_HIDDEN_SWITCHES
  PAVRIT_STATE_DIR=${WORK}/state "PAVRIT_MACHINE=${MACHINE}")
# The test plug-in library under names of its own in a base directory of the case's own;
# a name ending in "-junk.so" gets a file that is no library.
if(LIBRARIES)
  file(MAKE_DIRECTORY ${WORK}/base/plugins)
  foreach(library ${LIBRARIES})
    if(library MATCHES "-junk\\.so$")
      file(WRITE ${WORK}/base/plugins/${library} "not a library\n")
    elseif(library MATCHES "^bin:")
      string(REGEX REPLACE "^bin:" "" library "${library}")
      file(COPY_FILE ${BIN_DIR}/plugins/${library} ${WORK}/base/plugins/${library})
    else()
      file(COPY_FILE ${TEST_LIBRARY} ${WORK}/base/plugins/${library})
    endif()
  endforeach()
  list(APPEND environment PAVRIT_BASE_DIR=${WORK}/base/)
endif()
foreach(input ${INPUTS})
  file(COPY ${SOURCE_DIR}/tests/e2e/fixtures/${input} DESTINATION ${WORK})
endforeach()
# Named pipes that nobody writes, as inputs.
foreach(fifo ${INPUT_FIFOS})
  execute_process(COMMAND mkfifo ${WORK}/${fifo} RESULT_VARIABLE fifo_status)
  if(NOT fifo_status EQUAL 0)
    message(FATAL_ERROR "${CASE}: cannot make ${WORK}/${fifo}")
  endif()
endforeach()
# Inputs that a program of the tests writes in the work directory.
if(GENERATE)
  execute_process(COMMAND ${GENERATE} WORKING_DIRECTORY ${WORK} RESULT_VARIABLE generate_status)
  if(NOT generate_status EQUAL 0)
    message(FATAL_ERROR "${CASE}: ${GENERATE} failed: ${generate_status}")
  endif()
endif()
# A large input: lines of 16 bytes.
if(LARGE_INPUT)
  list(GET LARGE_INPUT 0 large_name)
  list(GET LARGE_INPUT 1 large_bytes)
  math(EXPR large_lines "${large_bytes} / 16")
  string(REPEAT "0123456789abcde\n" ${large_lines} large_content)
  file(WRITE ${WORK}/${large_name} "${large_content}")
endif()
list(APPEND environment ${ENV})

if(PIPE)
  # pavrit's status is the first of the pipeline's.
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env ${environment} ${PAVRIT} ${ARGS}
    COMMAND ${PIPE}
    WORKING_DIRECTORY ${WORK} TIMEOUT 120
    OUTPUT_VARIABLE actual_out ERROR_VARIABLE actual_err RESULTS_VARIABLE statuses)
  list(GET statuses 0 actual_status)
else()
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env ${environment} ${PAVRIT} ${ARGS}
    WORKING_DIRECTORY ${WORK} TIMEOUT 120
    OUTPUT_VARIABLE actual_out ERROR_VARIABLE actual_err RESULT_VARIABLE actual_status)
endif()

# What differs from one build or checkout to the next is replaced by a name.
file(STRINGS ${BUILD_INFO} build_ref REGEX "PAVRIT_BUILD_REF_TEXT")
string(REGEX REPLACE ".*\"(.*)\".*" "\\1" build_ref "${build_ref}")
file(STRINGS ${BUILD_INFO} build_date REGEX "PAVRIT_BUILD_DATE_TEXT")
string(REGEX REPLACE ".*\"(.*)\".*" "\\1" build_date "${build_date}")
cmake_host_system_information(RESULT host_name QUERY HOSTNAME)
function(mask variable)
  set(text "${${variable}}")
  string(REPLACE "${WORK}" "<work>" text "${text}")
  string(REPLACE "${BIN_DIR}" "<bin>" text "${text}")
  string(REPLACE "${SOURCE_DIR}" "<source>" text "${text}")
  string(REPLACE "${build_ref}" "<build-ref>" text "${text}")
  string(REPLACE "${build_date}" "<build-date>" text "${text}")
  string(REPLACE "Host name: ${host_name}\n" "Host name: <host>\n" text "${text}")
  string(REPLACE "Host name = ${host_name}\n" "Host name = <host>\n" text "${text}")
  set(${variable} "${text}" PARENT_SCOPE)
endfunction()

set(names out err status)
set(actual_status "${actual_status}\n")
foreach(file ${FILES})
  get_filename_component(base ${file} NAME)
  if(EXISTS ${WORK}/${file})
    file(READ ${WORK}/${file} content)
    if(base MATCHES "\\.json$")
      string(JSON type ERROR_VARIABLE json_error TYPE "${content}")
      if(json_error)
        message(SEND_ERROR "${file} is not valid JSON: ${json_error}")
      endif()
    endif()
  else()
    set(content "(no such file)\n")
  endif()
  set(actual_${base} "${content}")
  list(APPEND names ${base})
endforeach()

set(failed FALSE)
foreach(name ${names})
  mask(actual_${name})
  set(expected_file ${EXPECTED}/${CASE}.${name})
  if(DEFINED ENV{PAVRIT_REFRESH_EXPECTED})
    file(WRITE ${expected_file} "${actual_${name}}")
    continue()
  endif()
  set(expected "(no expected file)")
  if(EXISTS ${expected_file})
    file(READ ${expected_file} expected)
  endif()
  if(NOT expected STREQUAL actual_${name})
    file(WRITE ${WORK}/actual.${name} "${actual_${name}}")
    execute_process(COMMAND diff -u ${expected_file} ${WORK}/actual.${name} OUTPUT_VARIABLE difference)
    message("${CASE}: ${name} differs from ${expected_file}:\n${difference}")
    set(failed TRUE)
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "${CASE}: output differs; after a reviewed change run tools/refresh-expected")
endif()
