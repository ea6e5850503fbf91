# One configuration file of rules, checked by the configuration dump tool and by a run, both
# beside the shipped configuration: the file's first line names what both must say
# ("# Refused: <text>", the dump then ends with 1 and the run does not report the refused
# rules, while core-cstates is still reported) or "# Accepted" (the dump ends with 0 and the
# run refuses nothing and reports the REPORT texts); its second line lists the features the
# run names beside core-cstates ("# Features: a;b").
#
#   cmake -DPAVRIT=<program> -DDUMP=<pvconfig-dump> -DWORK=<dir> -DBIN_DIR=<build/bin>
#         -DMACHINE=<model> -DCONFIG=<file> ["-DREPORT=text;..."] -P rule_refusals.cmake

file(STRINGS ${CONFIG} heading LIMIT_COUNT 2)
list(GET heading 0 verdict)
list(GET heading 1 named)
string(REGEX REPLACE "^# Features: *" "" named "${named}")
set(refused "")
if(verdict MATCHES "^# Refused: (.*)$")
  set(refused "${CMAKE_MATCH_1}")
endif()

# The run, checked by the rule features' script.
set(FEATURES core-cstates ${named})
set(STATUS 0)
if(refused STREQUAL "")
  list(APPEND REPORT "Core C-State Residency Summary")
  set(CONSOLE "")
  set(ABSENT "")
else()
  set(REPORT "Core C-State Residency Summary")
  set(CONSOLE "${refused}")
  set(ABSENT "Junk ")
endif()
include(${CMAKE_CURRENT_LIST_DIR}/rule_features.cmake)
string(FIND "${console}" "Cannot collect feature" at)
if(refused STREQUAL "" AND NOT at EQUAL -1)
  message(FATAL_ERROR "the run refused a feature:\n${console}")
endif()

# The dump of the same files.
execute_process(COMMAND ${DUMP} ${BIN_DIR}/configs/PavritConfig.txt ${CONFIG}
  OUTPUT_VARIABLE dump_out ERROR_VARIABLE dump_err RESULT_VARIABLE dump_status TIMEOUT 60)
if(refused STREQUAL "")
  if(NOT dump_status EQUAL 0)
    message(FATAL_ERROR "pvconfig-dump refused what a run accepts (${dump_status}):\n${dump_err}")
  endif()
  return()
endif()
if(NOT dump_status EQUAL 1)
  message(FATAL_ERROR "pvconfig-dump ended with ${dump_status} for what a run refuses:\n${dump_err}")
endif()
string(FIND "${dump_err}" "${refused}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "pvconfig-dump does not say \"${refused}\":\n${dump_err}")
endif()
# A feature refused by its name is not offered by the help either.
if(refused MATCHES "^the feature \"")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env --unset=PAVRIT_BASE_DIR --unset=PW_DO_DEBUG_OUTPUT
      PAVRIT_STATE_DIR=${WORK}/state PAVRIT_MACHINE=${MACHINE} ${PAVRIT} -c ${BIN_DIR}/configs -c ${CONFIG} -h
    WORKING_DIRECTORY ${WORK} TIMEOUT 60 OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(FIND "${out}${err}" "Junk rules" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "the help offers the refused feature:\n${out}${err}")
  endif()
  string(FIND "${out}${err}" "${refused}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the help does not say \"${refused}\":\n${out}${err}")
  endif()
endif()
