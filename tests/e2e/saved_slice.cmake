# A slice of a result saved with --convert-to-pv2 is that slice: -i of the saved file gives
# the slice's reports, table for table (package energy, package C-states, device D- and
# F-states, the wakeup analysis), though the file holds the records around the slice too.
#
#   cmake -DPAVRIT=<program> -DWORK=<dir> -DMACHINE=<model> -P saved_slice.cmake

cmake_minimum_required(VERSION 3.20)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
set(environment -u PAVRIT_BASE_DIR -u PW_DO_DEBUG_OUTPUT PAVRIT_STATE_DIR=${WORK}/state PAVRIT_MACHINE=${MACHINE})

function(run)
  execute_process(COMMAND env ${environment} ${PAVRIT} ${ARGN}
    WORKING_DIRECTORY ${WORK} TIMEOUT 120 OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "pavrit ${ARGN} failed (${status}):\n${out}\n${err}")
  endif()
endfunction()

run(-f pkg-pwr -f hw-cpu-cstate -f os-cpu-cstate -f acpi-dstate -t 3 -o r)
file(STRINGS ${WORK}/r.csv begin REGEX "^Collection begin timestamp: [0-9]+$")
string(REGEX REPLACE ".*: " "" begin "${begin}")
# From 1 s to 2 s of the run, in ticks of its 10 MHz clock.
math(EXPR from "${begin} + 10000000")
math(EXPR to "${begin} + 20000000")
run(-i r --result-slice-range ${from},${to} -o slice)
run(-i r --result-slice-range ${from},${to} --convert-to-pv2 -o saved)
run(-i saved.pv2 -o again)

file(READ ${WORK}/slice.csv slice)
foreach(table "\nPackage Power Summary: Average Rate and Total\n" "\nPC0    , " "\nACPI D-State (OS) Summary: "
              "\nACPI F-state (OS) Summary: ")
  string(FIND "${slice}" "${table}" found)
  if(found EQUAL -1)
    message(FATAL_ERROR "the slice's report lacks \"${table}\":\n${slice}")
  endif()
endforeach()
foreach(report .csv _WakeupAnalysis.csv)
  file(READ ${WORK}/slice${report} expected)
  file(READ ${WORK}/again${report} actual)
  if(NOT actual STREQUAL expected)
    execute_process(COMMAND diff ${WORK}/slice${report} ${WORK}/again${report} OUTPUT_VARIABLE difference)
    message(FATAL_ERROR "-i of the saved slice is not the slice (${report}):\n${difference}")
  endif()
endforeach()
