# The core C-state feature of the demo machine from collection to report, and again from
# the stored result alone:
#   1. pavrit -f core-cstates -t 2 -o out/cst on the demo machine writes out/cst.csv with
#      the container, its legend and the residency table: C1, C6 and C0 in the ratio 1 : 2 : 1
#      (25.00 %, 50.00 % and 25.00 %), their times adding up to the span from the first reading
#      to the last (read from the raw sample dump of step 2). The counters are read with the
#      collection's begin and end readings as well as at every poll, so the whole run is
#      measured: no Unknown row, and no line of time not measured.
#   2. pavrit -i out/cst.etl -o out/again, in an installation whose configuration lacks the
#      feature's lines, gives the same table: the rules travel in the result.
#   3. pavrit -h lists the feature and its group.
# Timings vary from run to run, so the report is checked by its properties, not compared.
#
#   cmake -DPAVRIT=<program> -DWORK=<dir> -DBIN_DIR=<build/bin> -DMACHINE=<model> -P core_cstates.cmake

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
set(environment --unset=PAVRIT_BASE_DIR --unset=PW_DO_DEBUG_OUTPUT PAVRIT_STATE_DIR=${WORK}/state
  PAVRIT_MACHINE=${MACHINE})

function(run_pavrit output_variable)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env ${environment} ${ARGN}
    WORKING_DIRECTORY ${WORK} TIMEOUT 120
    OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${ARGN} ended with ${status}:\n${out}\n${err}")
  endif()
  set(${output_variable} "${out}" PARENT_SCOPE)
endfunction()

# The lines from the table's title to the first empty line.
function(table_of file variable)
  file(READ ${file} text)
  set(title "Core C-State Residency Summary: Residency (Percentage and Time)\n")
  string(FIND "${text}" "${title}" start)
  if(start EQUAL -1)
    message(FATAL_ERROR "${file} has no table \"${title}\":\n${text}")
  endif()
  string(SUBSTRING "${text}" ${start} -1 rest)
  string(FIND "${rest}" "\n\n" end)
  if(NOT end EQUAL -1)
    string(SUBSTRING "${rest}" 0 ${end} rest)
  endif()
  set(${variable} "${rest}" PARENT_SCOPE)
endfunction()

# A value with two decimals as a whole number of hundredths.
function(hundredths text variable)
  string(STRIP "${text}" text)
  if(NOT text MATCHES "^([0-9]+)\\.([0-9][0-9])$")
    message(FATAL_ERROR "not a value with two decimals: \"${text}\"")
  endif()
  math(EXPR value "${CMAKE_MATCH_1} * 100 + ${CMAKE_MATCH_2}")
  set(${variable} ${value} PARENT_SCOPE)
endfunction()

function(expect_near name actual expected tolerance)
  math(EXPR difference "${actual} - ${expected}")
  if(difference LESS 0)
    math(EXPR difference "0 - ${difference}")
  endif()
  if(difference GREATER ${tolerance})
    message(FATAL_ERROR "${name}: ${actual}, expected ${expected} (within ${tolerance})")
  endif()
endfunction()

# 1. The collection.
run_pavrit(ignored ${PAVRIT} -f core-cstates -t 2 -o out/cst)
file(READ ${WORK}/out/cst.csv report)
set(legend "Core C-State Residency\n======================\n\nLegend:\n\tC0 = core active (inferred)\n\tC1 = core in C1\n\tC6 = core in C6\n")
string(FIND "${report}" "${legend}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "out/cst.csv lacks the container and its legend:\n${report}")
endif()
table_of(${WORK}/out/cst.csv table)
string(REPLACE "\n" ";" rows "${table}")
list(LENGTH rows count)
if(NOT count EQUAL 6)
  message(FATAL_ERROR "the table has not three states alone:\n${table}")
endif()
list(GET rows 1 header)
if(NOT header MATCHES "^C-State, core0 Residency \\(%\\), core0 Residency \\(msec\\)$")
  message(FATAL_ERROR "unexpected columns: ${header}")
endif()
set(index 3)
foreach(state C1 C6 C0)
  list(GET rows ${index} row)
  math(EXPR index "${index} + 1")
  string(REPLACE "," ";" cells "${row}")
  list(GET cells 0 name)
  list(GET cells 1 percent)
  list(GET cells 2 time)
  string(STRIP "${name}" name)
  string(STRIP "${percent}" percent)
  if(NOT name STREQUAL state)
    message(FATAL_ERROR "row ${state} expected, found: ${row}")
  endif()
  hundredths("${time}" msec_${state})
  set(percent_${state} "${percent}")
endforeach()
foreach(state C1 C6 C0)
  hundredths("${percent_${state}}" share_${state})
endforeach()
math(EXPR shares "${share_C1} + ${share_C6} + ${share_C0}")
expect_near("the shares' sum" ${shares} 10000 2)
expect_near("C1 share" ${share_C1} 2500 2)
expect_near("C6 share" ${share_C6} 5000 2)
expect_near("C0 share" ${share_C0} 2500 2)
if(report MATCHES "\nTime not measured")
  message(FATAL_ERROR "a run without a sleep tells time not measured:\n${report}")
endif()
math(EXPR twice_C1 "2 * ${msec_C1}")
expect_near("C6 time" ${msec_C6} ${twice_C1} 2)
expect_near("C0 time" ${msec_C0} ${msec_C1} 2)

# 2. Post-processing of the stored result in an installation without the feature's lines,
#    with the raw samples dumped for their timestamps.
execute_process(COMMAND cp -al ${BIN_DIR} ${WORK}/base RESULT_VARIABLE copied)
if(NOT copied EQUAL 0)
  execute_process(COMMAND cp -a ${BIN_DIR} ${WORK}/base)
endif()
file(REMOVE ${WORK}/base/configs/PavritConfig.txt)
file(STRINGS ${BIN_DIR}/configs/PavritConfig.txt lines)
set(shortened "")
foreach(line IN LISTS lines)
  if(NOT line MATCHES "_CSTATE_")
    string(APPEND shortened "${line}\n")
  endif()
endforeach()
file(WRITE ${WORK}/base/configs/PavritConfig.txt "${shortened}")
set(shipped_environment ${environment})
list(APPEND environment PAVRIT_BASE_DIR=${WORK}/base/)
run_pavrit(ignored ${PAVRIT} -i out/cst.etl -o out/again --dump-orig-samples)
table_of(${WORK}/out/again.csv again)
if(NOT again STREQUAL table)
  message(FATAL_ERROR "post-processing the result gives another table:\n${again}\ninstead of\n${table}")
endif()
file(STRINGS ${WORK}/out/cst.etl.org samples REGEX "core-cstates::RES")
list(GET samples 0 first)
list(GET samples -1 last)
string(REGEX MATCH "^[0-9]+\t([0-9]+)\t" ignored "${first}")
set(first_tsc ${CMAKE_MATCH_1})
string(REGEX MATCH "^[0-9]+\t([0-9]+)\t" ignored "${last}")
set(last_tsc ${CMAKE_MATCH_1})
# The demo machine's time-stamp clock counts at 10 MHz: a hundredth of a millisecond is 100 ticks.
math(EXPR span "(${last_tsc} - ${first_tsc} + 50) / 100")
math(EXPR sum "${msec_C1} + ${msec_C6} + ${msec_C0}")
expect_near("the residencies' sum against the span of the readings" ${sum} ${span} 3)

# 3. The help names the feature and its group.
set(environment ${shipped_environment})
run_pavrit(help ${PAVRIT} -h)
if(NOT help MATCHES "\n\t\tcstates +\tcore-cstates\n" OR NOT help MATCHES "\n\t\tcore-cstates +\tCore C-state residency of CPU 0\n")
  message(FATAL_ERROR "the help does not list the feature and its group:\n${help}")
endif()
