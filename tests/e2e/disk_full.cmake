# A collection whose disk fills: the user is told at the default verbosity which file could
# not be written, why, and which files keep the data; -i reads them as an incomplete result.
# The disk is a small memory file system mounted in a mount namespace of the test's own;
# where none can be had the case is skipped.
#
#   cmake -DPAVRIT=<program> -DWORK=<dir> -DMACHINE=<model> -P disk_full.cmake

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/full ${WORK}/kept)
set(environment --unset=PAVRIT_BASE_DIR --unset=PW_DO_DEBUG_OUTPUT PAVRIT_STATE_DIR=${WORK}/state
  PAVRIT_MACHINE=${MACHINE})

execute_process(COMMAND unshare -m sh -c "mount -t tmpfs -o size=4k tmpfs ${WORK}/full"
  RESULT_VARIABLE can_mount OUTPUT_QUIET ERROR_QUIET)
if(NOT can_mount EQUAL 0)
  message("SKIPPED: no mount namespace with a file system of its own can be had here")
  return()
endif()

# The environment as words of the shell command below.
string(JOIN " " shell_environment ${environment})

# Collects core-cstates onto a memory file system of the given size, keeping what it wrote in
# kept/; the run must fail and say each of the lines given after the size.
function(collect_on_full_disk size)
  file(REMOVE_RECURSE ${WORK}/kept)
  file(MAKE_DIRECTORY ${WORK}/kept)
  execute_process(COMMAND unshare -m sh -c
    "mount -t tmpfs -o size=${size} tmpfs full && ${CMAKE_COMMAND} -E env ${shell_environment} ${PAVRIT} -f core-cstates -t 2 -o full/run; status=$?; cp -a full/. kept/; exit $status"
    WORKING_DIRECTORY ${WORK} TIMEOUT 120
    OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status)
  if(status EQUAL 0)
    message(FATAL_ERROR "a collection on a full disk of ${size} succeeded:\n${out}\n${err}")
  endif()
  foreach(line IN LISTS ARGN)
    string(FIND "${err}" "${line}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "on a disk of ${size}, \"${line}\" is not said:\n${err}")
    endif()
  endforeach()
endfunction()

# Two pages: the info log fills them; the constant collector's section, whose records go to
# the disk as the collection runs, cannot be written, and its loss is said, naming the file.
collect_on_full_disk(8k "ERROR: cannot write full/PVConstantCollector_tmp_"
  "No space left on device; the records collected into it that it does not hold yet are lost\n")

# Six pages: the info log and the extra session's log (the system state events every
# collection records, two pages each), the hardware log and the constant section fit; the
# sections file of the result does not.
collect_on_full_disk(24k
    "ERROR: cannot write full/run_sections.pv2: No space left on device\n"
    "ERROR: the result full/run.etl is not complete; the collected events are kept in full/run_infoSession.etl, "
    "ERROR: the collectors' sections are kept in ")
if(EXISTS ${WORK}/kept/run_sections.pv2)
  message(FATAL_ERROR "a part of the sections file stays behind")
endif()

execute_process(COMMAND ${CMAKE_COMMAND} -E env ${environment} ${PAVRIT} -i kept/run.etl -o kept/report
  WORKING_DIRECTORY ${WORK} TIMEOUT 120
  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status)
if(NOT status EQUAL 255 OR NOT err MATCHES "WARNING: the result kept/run\\.etl is incomplete: ")
  message(FATAL_ERROR "the kept files are not read as an incomplete result (${status}):\n${out}\n${err}")
endif()

# A disk that fills during the collection, before the END samples reach the hardware log and
# before the end of the info log: the end readings taken while collecting stand for the END
# samples (PCH SLP-S0 reports its residency), and the loss line says that the collection
# ended, not that it did not.
file(REMOVE_RECURSE ${WORK}/kept)
file(MAKE_DIRECTORY ${WORK}/kept)
execute_process(COMMAND unshare -m sh -c
  "mount -t tmpfs -o size=1m tmpfs full && head -c 960000 /dev/zero > full/filler && cd full && ${CMAKE_COMMAND} -E env ${shell_environment} ${PAVRIT} -f pch-slps0 -f core-cstates -t 4 -n 5 -o run; status=$?; rm filler; cp -a . ../kept/; exit $status"
  WORKING_DIRECTORY ${WORK} TIMEOUT 120
  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status)
if(status EQUAL 0 OR NOT err MATCHES "the END samples did not reach the hardware session's log")
  message(FATAL_ERROR "the end readings are not kept (${status}):\n${out}\n${err}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E env ${environment} ${PAVRIT} -i run.etl -o report
  WORKING_DIRECTORY ${WORK}/kept TIMEOUT 120
  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status)
file(READ ${WORK}/kept/report.csv report)
if(NOT status EQUAL 255 OR NOT report MATCHES "\nSLP-S0 +, [0-9]+\\.[0-9]+ +, [1-9][0-9]*\\.[0-9]+ *\n")
  message(FATAL_ERROR "PCH SLP-S0 has no residency (${status}):\n${report}\n${err}")
endif()
if(NOT err MATCHES "run_infoSession\\.etl has no end record: the collection ended, but its end could not be written"
   OR err MATCHES "did not end")
  message(FATAL_ERROR "the loss line does not say that the collection ended:\n${err}")
endif()

# Reports of a whole result written onto a disk that is full: each report writer says, in
# the same words, which file could not be written and why, and that nothing of it is kept
# under its name.
# A row is a report format and a file it writes; the JSON trace also on a disk that fills
# while it is written.
file(REMOVE_RECURSE ${WORK}/reports)
execute_process(COMMAND ${CMAKE_COMMAND} -E env ${environment} ${PAVRIT} -f core-cstates -t 2 -n 10 -o reports/run
  WORKING_DIRECTORY ${WORK} TIMEOUT 120 OUTPUT_QUIET ERROR_VARIABLE err RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the collection for the reports failed (${status}):\n${err}")
endif()
# <format>|<file>|<bytes left free on the 8k disk>
set(report_rows
  "json|report.pvjson|8192"
  "json|report.pvjson|0"
  "sum|report.csv|0"
  "int|report_trace.csv|0"
  "raw|report.txt|0"
  "qdx-csv|report_core-cstates_qdx.csv|0"
  "bin|report.pvbin|0")
foreach(row IN LISTS report_rows)
  string(REPLACE "|" ";" fields "${row}")
  list(GET fields 0 format)
  list(GET fields 1 report_file)
  list(GET fields 2 free)
  math(EXPR filler "8192 - ${free}")
  execute_process(COMMAND unshare -m sh -c
    "mount -t tmpfs -o size=8k tmpfs full && head -c ${filler} /dev/zero > full/filler; ${CMAKE_COMMAND} -E env ${shell_environment} ${PAVRIT} -i reports/run.etl -r ${format} -o full/report; status=$?; echo; echo \"left: $(ls full | tr '\\n' ' ')\"; exit $status"
    WORKING_DIRECTORY ${WORK} TIMEOUT 120 OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status)
  string(REPLACE "." "\\." pattern "full/${report_file}")
  if(status EQUAL 0 OR NOT err MATCHES "ERROR: Could not write ${pattern} \\(No space left on device\\); nothing of it is kept, and there is no file of that name\\.\n")
    message(FATAL_ERROR "the report ${report_file} (-r ${format}) cut by the full disk (${free} bytes free) is not said to be missing (${status}):\n${err}")
  endif()
  string(REPLACE "." "\\." left_pattern " ${report_file} ")
  if(NOT out MATCHES "\nleft: " OR out MATCHES "${left_pattern}|\\.part ")
    message(FATAL_ERROR "the report ${report_file} (-r ${format}) cut by the full disk (${free} bytes free) leaves files behind:\n${out}")
  endif()
endforeach()

# The summary file that runs share, on a disk that fills within a run's append (the header and
# row fit in part in the last page the file holds): the file stays as it was, and the line says
# so; after space is freed, the next run's row stands under its own header.
file(REMOVE_RECURSE ${WORK}/shared ${WORK}/shared.kept)
file(MAKE_DIRECTORY ${WORK}/shared ${WORK}/shared.kept)
execute_process(COMMAND ${CMAKE_COMMAND} -E env ${environment} ${PAVRIT} -f pch-slps0 -t 1 -o shared/other
  WORKING_DIRECTORY ${WORK} TIMEOUT 120 OUTPUT_QUIET ERROR_VARIABLE err RESULT_VARIABLE status)
execute_process(COMMAND ${CMAKE_COMMAND} -E env ${environment} ${PAVRIT} -i shared/other.etl -r auto -o shared/other
  WORKING_DIRECTORY ${WORK} TIMEOUT 120 OUTPUT_QUIET ERROR_VARIABLE err2 RESULT_VARIABLE status2)
if(NOT status EQUAL 0 OR NOT status2 EQUAL 0)
  message(FATAL_ERROR "the earlier summary was not written:\n${err}\n${err2}")
endif()
# The earlier summary made to fill most of one page: its row again until it nearly does.
file(READ ${WORK}/shared/Automation_Summary.csv earlier)
string(FIND "${earlier}" "\n" header_end)
math(EXPR row_start "${header_end} + 1")
string(SUBSTRING "${earlier}" 0 ${row_start} seeded)
string(SUBSTRING "${earlier}" ${row_start} -1 earlier_row)
string(LENGTH "${earlier_row}" row_length)
string(LENGTH "${seeded}" seeded_length)
math(EXPR room "4000 - ${row_length}")
while(seeded_length LESS room)
  string(APPEND seeded "${earlier_row}")
  string(LENGTH "${seeded}" seeded_length)
endwhile()
file(WRITE ${WORK}/shared.kept/Automation_Summary.csv "${seeded}")
file(SHA256 ${WORK}/shared.kept/Automation_Summary.csv before)
execute_process(COMMAND unshare -m sh -c
  "mount -t tmpfs -o size=12k tmpfs full && cp shared.kept/Automation_Summary.csv full/ && head -c 8192 /dev/zero > full/filler; ${CMAKE_COMMAND} -E env ${shell_environment} ${PAVRIT} -i reports/run.etl -r auto -o full/r; status=$?; cp full/Automation_Summary.csv shared.kept/; exit $status"
  WORKING_DIRECTORY ${WORK} TIMEOUT 120 OUTPUT_QUIET ERROR_VARIABLE err RESULT_VARIABLE status)
file(SHA256 ${WORK}/shared.kept/Automation_Summary.csv after)
if(NOT after STREQUAL before)
  message(FATAL_ERROR "the summary file is not left as it was by an append that did not fit:\n${err}")
endif()
if(status EQUAL 0 OR NOT err MATCHES "ERROR: Could not write full/Automation_Summary\\.csv \\(No space left on device\\); nothing of it is kept: the file of that name is the one that was there before this run, left as it was\\.\n")
  message(FATAL_ERROR "the summary's failed append is not said as it is (${status}):\n${err}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E env ${environment} ${PAVRIT} -i reports/run.etl -r auto -o shared.kept/r
  WORKING_DIRECTORY ${WORK} TIMEOUT 120 OUTPUT_QUIET ERROR_VARIABLE err RESULT_VARIABLE status)
file(READ ${WORK}/shared.kept/Automation_Summary.csv summary)
string(FIND "${summary}" "${seeded}" at)
if(NOT status EQUAL 0 OR NOT at EQUAL 0 OR NOT summary MATCHES "\nOutput_Name,[^\n]*\nshared\\.kept/r,[^\n]*\n$")
  message(FATAL_ERROR "the next run's row does not stand under its own header (${status}):\n${err}\n${summary}")
endif()
