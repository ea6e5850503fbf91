# Traced states from a result file to the summary report: make-cstate-fixture writes the
# .pv2 of a script, pavrit -i <it> -o out/tr -r sum reports it, and the report from its
# SECTION (by default "Core C-State": residency, wakeups, aborts and core concurrency) to the
# end must equal the expected tables. With PAVRIT_REFRESH_EXPECTED set (tools/refresh-expected)
# the tables become the expected file.
#
#   cmake -DPAVRIT=<program> -DFIXTURE_TOOL=<make-cstate-fixture> -DSCRIPT=<script.txt>
#         -DEXPECTED=<tables> -DWORK=<dir> [-DSECTION=<title>] -P traced_cstates.cmake

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
execute_process(COMMAND ${FIXTURE_TOOL} ${SCRIPT} ${WORK}/run.pv2
  RESULT_VARIABLE status ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${FIXTURE_TOOL} ${SCRIPT} ended with ${status}:\n${err}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=PAVRIT_BASE_DIR --unset=PW_DO_DEBUG_OUTPUT
    --unset=PAVRIT_MACHINE PAVRIT_STATE_DIR=${WORK}/state ${PAVRIT} -i run.pv2 -o out/tr -r sum
  WORKING_DIRECTORY ${WORK} TIMEOUT 120 OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "pavrit ended with ${status}:\n${out}\n${err}")
endif()
if(NOT SECTION)
  set(SECTION "Core C-State")
endif()
string(LENGTH "${SECTION}" length)
string(REPEAT "=" ${length} rule)
file(READ ${WORK}/out/tr.csv report)
string(FIND "${report}" "${rule}\n${SECTION}\n" start)
if(start EQUAL -1)
  message(FATAL_ERROR "the report has no ${SECTION} section:\n${report}")
endif()
string(SUBSTRING "${report}" ${start} -1 tables)
if(DEFINED ENV{PAVRIT_REFRESH_EXPECTED})
  file(WRITE ${EXPECTED} "${tables}")
endif()
file(READ ${EXPECTED} expected)
if(NOT tables STREQUAL expected)
  file(WRITE ${WORK}/tables.actual "${tables}")
  message(FATAL_ERROR "the tables differ from ${EXPECTED}:\n${tables}")
endif()
