# One configuration file of rules, checked by the configuration dump tool and by a run, both
# beside the shipped configuration: the file's first line names what both must say
# ("# Refused: <text>", the dump then ends with 1 and the run does not collect the feature,
# while core-cstates is still reported) or "# Accepted" (the dump ends with 0 and the run
# reports every feature of the file); its second line lists the features the run names
# ("# Features: a;b").
#
#   cmake -DPAVRIT=<program> -DDUMP=<pvconfig-dump> -DWORK=<dir> -DBIN_DIR=<build/bin>
#         -DMACHINE=<model> -DCONFIG=<file> [-DREPORT=<table name the run reports>]
#         -P rule_refusals.cmake

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
file(STRINGS ${CONFIG} heading LIMIT_COUNT 2)
list(GET heading 0 verdict)
list(GET heading 1 features)
string(REGEX REPLACE "^# Features: *" "" features "${features}")
set(refused "")
if(verdict MATCHES "^# Refused: (.*)$")
  set(refused "${CMAKE_MATCH_1}")
endif()

execute_process(COMMAND ${DUMP} ${BIN_DIR}/configs/PavritConfig.txt ${CONFIG}
  OUTPUT_VARIABLE dump_out ERROR_VARIABLE dump_err RESULT_VARIABLE dump_status TIMEOUT 60)
set(arguments -c ${BIN_DIR}/configs -c ${CONFIG} -f core-cstates)
foreach(feature ${features})
  list(APPEND arguments -f ${feature})
endforeach()
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env --unset=PAVRIT_BASE_DIR --unset=PW_DO_DEBUG_OUTPUT
    PAVRIT_STATE_DIR=${WORK}/state PAVRIT_MACHINE=${MACHINE} ${PAVRIT} ${arguments} -t 1 -o out/run
  WORKING_DIRECTORY ${WORK} TIMEOUT 120
  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status)
set(console "${out}${err}")
set(report "")
if(EXISTS ${WORK}/out/run.csv)
  file(READ ${WORK}/out/run.csv report)
endif()
string(FIND "${report}" "Core C-State Residency Summary" shipped)
if(shipped EQUAL -1)
  message(FATAL_ERROR "the run did not report core-cstates (status ${status}):\n${console}")
endif()

if(refused STREQUAL "")
  if(NOT dump_status EQUAL 0)
    message(FATAL_ERROR "pvconfig-dump refused what a run accepts (${dump_status}):\n${dump_err}")
  endif()
  string(FIND "${console}" "Cannot collect feature" at)
  if(NOT at EQUAL -1 OR NOT status EQUAL 0)
    message(FATAL_ERROR "the run refused a feature (status ${status}):\n${console}")
  endif()
  foreach(table ${REPORT})
    string(FIND "${report}" "${table}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "out/run.csv lacks \"${table}\":\n${report}")
    endif()
  endforeach()
  return()
endif()
if(NOT dump_status EQUAL 1)
  message(FATAL_ERROR "pvconfig-dump ended with ${dump_status} for what a run refuses:\n${dump_err}")
endif()
string(FIND "${dump_err}" "${refused}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "pvconfig-dump does not say \"${refused}\":\n${dump_err}")
endif()
string(FIND "${console}" "${refused}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "the run does not say \"${refused}\":\n${console}")
endif()
string(FIND "${report}" "Junk " at)
if(NOT at EQUAL -1)
  message(FATAL_ERROR "out/run.csv holds a table of the refused rules:\n${report}")
endif()
