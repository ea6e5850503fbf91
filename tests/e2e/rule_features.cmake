# A collection of features written as rules in configuration files of the case's own, with
# the shipped configuration beside them, checked by what its console and report show (the
# sample counts and times vary from run to run):
#
#   cmake -DPAVRIT=<program> -DWORK=<dir> -DBIN_DIR=<build/bin> -DMACHINE=<model>
#         -DCONFIG=<fixture file> "-DFEATURES=a;b" [-DSTATUS=<status>]
#         [-DLONG_TEXT=<length>]  %LONG_TEXT% in the fixture becomes a text of that length
#         ["-DCONSOLE=text;..."]  texts the console output must hold
#         ["-DREPORT=text;..."]   texts the summary report must hold
#         ["-DABSENT=text;..."]   texts the summary report must not hold
#         [-DREREAD=1]            pavrit -i of the stored result reports the REPORT texts too
#         -P rule_features.cmake

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
if(NOT DEFINED STATUS)
  set(STATUS 0)
endif()
if(LONG_TEXT)
  file(READ ${CONFIG} text)
  string(REPEAT "d" ${LONG_TEXT} long_text)
  string(REPLACE "%LONG_TEXT%" "${long_text}" text "${text}")
  get_filename_component(name ${CONFIG} NAME)
  set(CONFIG ${WORK}/${name})
  file(WRITE ${CONFIG} "${text}")
endif()
set(arguments -c ${BIN_DIR}/configs -c ${CONFIG})
foreach(feature ${FEATURES})
  list(APPEND arguments -f ${feature})
endforeach()
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env --unset=PAVRIT_BASE_DIR --unset=PW_DO_DEBUG_OUTPUT
    PAVRIT_STATE_DIR=${WORK}/state PAVRIT_MACHINE=${MACHINE} ${PAVRIT} ${arguments} -t 1 -o out/run
  WORKING_DIRECTORY ${WORK} TIMEOUT 120
  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status)
set(console "${out}${err}")
if(NOT status EQUAL STATUS)
  message(FATAL_ERROR "pavrit ended with ${status}, expected ${STATUS}:\n${console}")
endif()
# Every text of the list is in the output, or the case fails naming where it is missing.
function(expect_texts where output)
  foreach(text ${ARGN})
    string(FIND "${output}" "${text}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "${where} lacks \"${text}\":\n${output}")
    endif()
  endforeach()
endfunction()
expect_texts("the console" "${console}" ${CONSOLE})
set(report "")
if(EXISTS ${WORK}/out/run.csv)
  file(READ ${WORK}/out/run.csv report)
endif()
expect_texts("out/run.csv" "${report}" ${REPORT})
foreach(text ${ABSENT})
  string(FIND "${report}" "${text}" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "out/run.csv holds \"${text}\":\n${report}")
  endif()
endforeach()
if(REREAD)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env --unset=PAVRIT_BASE_DIR --unset=PW_DO_DEBUG_OUTPUT
      PAVRIT_STATE_DIR=${WORK}/state ${PAVRIT} -i out/run.etl -o out/again
    WORKING_DIRECTORY ${WORK} TIMEOUT 120
    OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status)
  set(again "")
  if(EXISTS ${WORK}/out/again.csv)
    file(READ ${WORK}/out/again.csv again)
  endif()
  expect_texts("out/again.csv (pavrit -i ended with ${status}: ${out}${err})" "${again}" ${REPORT})
endif()
