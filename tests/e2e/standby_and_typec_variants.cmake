# Derived demo machines (tests/e2e/fixtures/demo_*.json) for the connected-standby analysis and
# the Type-C TCx states:
#   1. demo_cs_moment_cancel: moments entered at 1.2 s, cancelled at 1.3 s (the cancel carries
#      no registers), exited at 1.4 s, entered at 1.5 and 1.6 s and exited at 1.9 s: one moment
#      of 0.30 s, PC10 0.09 s and SLP_S0 0.06 s of it. Its device is named past ASCII, and root
#      port 0:28.4 requests an LTR override it never enabled: the port asks for no latency.
#   2. demo_cs_open_idle_period: the session exits at 1.0 s with its idle period (from 0.2 s)
#      never ended: 0.80 s of idle resiliency, 80 % of the session.
#   3. demo_tcss_sleep: an S3 sleep of 0.6 s at 1.2 s in a 3 s tcss-state collection: the
#      interval across it is Unknown, TC0/TC7/TC10 keep their 25/50/25 shares of the rest, and
#      the states cover the whole collection.
#   4. demo_tcss_no_telem_config: without IOM_TELEM_CONFIG, tcss-state is still collected.
#   5. demo_cs_entry_fails: -z whose entry fails with an HRESULT of no known meaning says so at
#      the default verbosity, and the feature's reason says that -z was given.
#
#   cmake -DPAVRIT=<program> -DWORK=<dir> -DFIXTURES=<dir> -P standby_and_typec_variants.cmake

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})

function(run_on machine output_variable expected_status)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=PAVRIT_BASE_DIR --unset=PW_DO_DEBUG_OUTPUT
      PAVRIT_STATE_DIR=${WORK}/state PAVRIT_MACHINE=${FIXTURES}/${machine} ${ARGN}
    WORKING_DIRECTORY ${WORK} TIMEOUT 120
    OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status)
  if(NOT status EQUAL ${expected_status})
    message(FATAL_ERROR "${machine}: ${ARGN} ended with ${status}:\n${out}\n${err}")
  endif()
  set(${output_variable} "${out}${err}" PARENT_SCOPE)
endfunction()

function(expect_line text pattern)
  if(NOT text MATCHES "${pattern}")
    message(FATAL_ERROR "no line matching \"${pattern}\" in:\n${text}")
  endif()
endfunction()

# 1. A cancelled moment, a device name past ASCII, an override never enabled.
run_on(demo_cs_moment_cancel.json ignored 0 ${PAVRIT} -f connected-standby -z -t 4 -o out/cancel)
file(READ ${WORK}/out/cancel.csv report)
expect_line("${report}" "\nTotal Idle Resiliency duration instances: 1 incidents summed to 0\\.30sec ")
expect_line("${report}" "\n\"? +PC10 = +0\\.09sec \\( *[0-9.]+% of total duration,  30\\.00% of Idle Resiliency duration\\)")
expect_line("${report}" "\n\"? +PCH-SLPS0 = +0\\.06sec \\( *[0-9.]+% of total duration,  20\\.00% of Idle Resiliency duration\\)")
expect_line("${report}" "\n +Device - \\\\_SB\\.ÄÖ€𝄞 transitioned to D0 state during CS session \\(1 times\\)")
if(report MATCHES "0:28:4[^\n]*LTR is")
  message(FATAL_ERROR "a root port without a latency requirement has a latency issue:\n${report}")
endif()

# 2. An idle period still open at the session's exit.
run_on(demo_cs_open_idle_period.json ignored 0 ${PAVRIT} -f connected-standby -z -t 4 -o out/open)
file(READ ${WORK}/out/open.csv report)
expect_line("${report}" "\nCS Session 1, [0-9.]+ +, [0-9.]+ +, 1\\.00 +, 0\\.80 +, 80\\.00%\n")

# 3. A sleep during tcss-state: the residencies in whole milliseconds.
run_on(demo_tcss_sleep.json printed 0 ${PAVRIT} -f tcss-state -t 3 -o out/sleep)
if(printed MATCHES "couldn't")
  message(FATAL_ERROR "samples were refused:\n${printed}")
endif()
file(READ ${WORK}/out/sleep.csv report)
set(total 0)
foreach(state TC0 TC7 TC10 Unknown)
  if(NOT report MATCHES "\n${state} +, [0-9.]+ +, ([0-9]+)\\.[0-9]+ *\n")
    message(FATAL_ERROR "no residency of ${state} in:\n${report}")
  endif()
  set(${state} ${CMAKE_MATCH_1})
  math(EXPR total "${total} + ${CMAKE_MATCH_1}")
endforeach()
math(EXPR tc7_off "${TC7} - 2 * ${TC0}")
math(EXPR tc10_off "${TC10} - ${TC0}")
if(tc7_off GREATER 3 OR tc7_off LESS -3 OR tc10_off GREATER 2 OR tc10_off LESS -2 OR Unknown LESS 550
   OR Unknown GREATER 800 OR total LESS 2900 OR total GREATER 3100)
  message(FATAL_ERROR "TC0 ${TC0}, TC7 ${TC7}, TC10 ${TC10}, Unknown ${Unknown} ms:\n${report}")
endif()
expect_line("${report}" "\n +, TC7 +, [1-9][0-9]*\\.00 *\n")
expect_line("${report}" "\n +, TC10 +, [1-9][0-9]*\\.00 *\n")

# 4. No IOM_TELEM_CONFIG: the counters are still collected.
run_on(demo_tcss_no_telem_config.json printed 0 ${PAVRIT} -f tcss-state -t 1 -o out/notc)
file(READ ${WORK}/out/notc.csv report)
expect_line("${report}" "\nTC7 +, 50\\.00 +, ")

# 5. A -z entry that fails for a cause of no known meaning.
run_on(demo_cs_entry_fails.json printed 255 ${PAVRIT} -f connected-standby -z -t 2 -o out/csfail)
expect_line("${printed}" "WARNING: An unexpected error occurred when attempting to enter Connected Standby \\(0xffffffff80004005\\)\\.\n")
expect_line("${printed}" "connected-standby gave no report: [^\n]*though -z asked for it")
if(printed MATCHES "-z enters it for the collection")
  message(FATAL_ERROR "a run given -z is told to give -z:\n${printed}")
endif()
