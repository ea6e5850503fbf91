# The connected-standby analysis of the demo machine from collection to report, and again from
# the stored result:
#   1. pavrit -f connected-standby -z -t 4 -o out/cs enters connected standby for 4 s (the
#      platform plays the demo's timeline), and out/cs.csv holds the OS table (one session of
#      4.15 s with 3.60 s of idle resiliency) and the HW table (one display-off period of
#      3.95 s, five moments of 2.50 s, PC10 30 % and SLP_S0 20 % of them, the XHCI latency and
#      the device wake-up among the possible issues).
#   2. pavrit -i out/cs.etl -o out/cs2 gives the same section; with -r int the timeline rows
#      come in timestamp order.
#   3. pavrit -f enable-pvtrace -t 1 only installs the trace driver: it warns and collects
#      nothing.
#
#   cmake -DPAVRIT=<program> -DWORK=<dir> -DMACHINE=<model> -P connected_standby.cmake

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
set(environment --unset=PAVRIT_BASE_DIR --unset=PW_DO_DEBUG_OUTPUT PAVRIT_STATE_DIR=${WORK}/state
  PAVRIT_MACHINE=${MACHINE})

function(run_pavrit output_variable expected_status)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env ${environment} ${ARGN}
    WORKING_DIRECTORY ${WORK} TIMEOUT 120
    OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status)
  if(NOT status EQUAL ${expected_status})
    message(FATAL_ERROR "${ARGN} ended with ${status}:\n${out}\n${err}")
  endif()
  set(${output_variable} "${out}${err}" PARENT_SCOPE)
endfunction()

# The report from the container's title to the end.
function(section_of file variable)
  file(READ ${file} text)
  string(FIND "${text}" "Connected Standby Analysis\n" start)
  if(start EQUAL -1)
    message(FATAL_ERROR "${file} has no connected-standby section:\n${text}")
  endif()
  string(SUBSTRING "${text}" ${start} -1 rest)
  set(${variable} "${rest}" PARENT_SCOPE)
endfunction()

function(expect_line text pattern)
  if(NOT text MATCHES "${pattern}")
    message(FATAL_ERROR "no line matching \"${pattern}\" in:\n${text}")
  endif()
endfunction()

# 1. The collection.
run_pavrit(printed 0 ${PAVRIT} -f connected-standby -z -t 4 -o out/cs)
expect_line("${printed}" "Note:Started data collection in connected standby mode for 4 seconds\\.")
section_of(${WORK}/out/cs.csv report)
expect_line("${report}" "N/A will appear in place of time if the CS Entry or Exit trace event was not captured\\.")
expect_line("${report}" "\nCS Session 1, [0-9.]+ +, [0-9.]+ +, 4\\.15 +, 3\\.60 +, 86\\.75%\n")
expect_line("${report}" "\nCS Entry +, [0-9.]+ +, [0-9.]+ +, 0\\.10 ")
expect_line("${report}" "\nCS Exit +, [0-9.]+ +, [0-9.]+ +, 0\\.10 ")
expect_line("${report}" "\nTotal Display Off duration instances: 1 incidents summed to 3\\.95sec \\([0-9.]+% of total residency time\\)")
expect_line("${report}" "\nTotal Idle Resiliency duration instances: 5 incidents summed to 2\\.50sec \\([0-9.]+% of total residency time\\)")
expect_line("${report}" "\n\"? +PC8 = +0\\.00sec \\( +0\\.00% of total duration, +0\\.00% of Idle Resiliency duration\\)")
expect_line("${report}" "\n\"? +PC10 = +[0-9.]+sec \\( *[0-9.]+% of total duration,  30\\.00% of Idle Resiliency duration\\)")
expect_line("${report}" "\n\"? +PCH-SLPS0 = +[0-9.]+sec \\( *[0-9.]+% of total duration,  20\\.00% of Display Off duration\\)")
expect_line("${report}" "\n +XHCI Snoop LTR is 2048 ns that is below threshold 3000 ns \\(12 times\\)")
# The root port's latency words are read through the configuration window at each moment:
# the NVMe link asks 64 ns snoop in half of them; the empty port asks nothing.
expect_line("${report}" "\n\"? +PCI Express Root Port\\(0:28:0\\) - Standard NVM Express Controller\\(1:0:0\\) Snoop LTR is 64 ns that is below threshold 3000 ns \\(6 times\\)")
if(report MATCHES "0:28:4[^\n]*LTR is")
  message(FATAL_ERROR "the empty root port has a latency issue:\n${report}")
endif()
expect_line("${report}" "\n +Device - \\\\_SB\\.PCI0\\.XHC transitioned to D0 state during IR moment \\(1 times\\)")
# The moments' rows carry their residencies; how many share one issue text depends on which
# link devices were active in each.
expect_line("${report}" "\nIdle Resiliency Moment (Enter|Exit) +, [^\n]*, PC8 0\\.00%:PC10 30\\.00%:PCH-SLPS0 20\\.00%, [1-5] ")

# 2. The stored result gives the same section, and its timeline in order.
run_pavrit(ignored 0 ${PAVRIT} -i out/cs.etl -o out/cs2)
section_of(${WORK}/out/cs2.csv again)
if(NOT again STREQUAL report)
  message(FATAL_ERROR "post-processing the result gives another section:\n${again}\ninstead of\n${report}")
endif()
run_pavrit(ignored 0 ${PAVRIT} -i out/cs.etl -o out/tl -r int)
file(STRINGS ${WORK}/out/tl_trace.csv rows REGEX "^ +[0-9]+, +[0-9.]+, +[A-Za-z]")
set(events "")
foreach(row IN LISTS rows)
  string(REGEX MATCH "^ +[0-9]+, +[0-9.]+, +([^,]+)," ignored "${row}")
  string(STRIP "${CMAKE_MATCH_1}" name)
  list(APPEND events "${name}")
endforeach()
set(moments "")
foreach(i RANGE 1 5)
  list(APPEND moments "Idle Resiliency Moment Enter" "Idle Resiliency Moment Exit")
endforeach()
set(expected "Connected Standby Session Entry Begin (OS)" "Display Off"
  "Connected Standby Session Entry Complete (OS)" "Idle Resiliency Session Start (OS)"
  "Idle Resiliency Moment Enter" "Device Wakeup" "Device Sleep" "Idle Resiliency Moment Exit")
list(SUBLIST moments 2 -1 later)
list(APPEND expected ${later} "Idle Resiliency Session End (OS)" "Display On"
  "Connected Standby Session Exit Begin (OS)" "Connected Standby Session Exit Complete (OS)")
if(NOT events STREQUAL expected)
  message(FATAL_ERROR "the timeline's rows:\n${events}\ninstead of\n${expected}")
endif()

# 3. The trace driver's installation alone collects nothing.
list(APPEND environment PW_DO_DEBUG_OUTPUT=Y)
run_pavrit(printed 255 ${PAVRIT} -f enable-pvtrace -t 1 -o out/trace)
expect_line("${printed}" "WARNING: pvtrace option cannot be used with collection option since pvtrace registration requires system reboot\\.")
if(EXISTS ${WORK}/out/trace.csv)
  message(FATAL_ERROR "enable-pvtrace wrote a report")
endif()
