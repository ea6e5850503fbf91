# A configured clock slower than the one that drives a residency feature's counters makes its
# table sum past 100 %: the run says so once, at the default verbosity, naming the feature, how
# far the table sums and the clock's rule, writes the table as it sums and ends as it would.
# Rows: a copy of the shipped configuration with the core C-state counters' clock at 38.4 MHz
# (one state capped at its interval, the other 2.6 times its share: 165 %) and at 1 MHz (both
# capped: 200 %); the shipped configuration itself says nothing.
#
#   cmake -DPAVRIT=<program> -DWORK=<dir> -DBIN_DIR=<build/bin> -DMACHINE=<model> -P residency_overrun.cmake

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
set(environment --unset=PAVRIT_BASE_DIR --unset=PW_DO_DEBUG_OUTPUT PAVRIT_STATE_DIR=${WORK}/state
  PAVRIT_MACHINE=${MACHINE})

set(clock_line "VESSAMOR_CSTATE_xtal_CONSTANT_MHZ=100")
file(READ ${BIN_DIR}/configs/PavritConfig.txt shipped)
string(FIND "${shipped}" "\n${clock_line}\n" at)
if(at EQUAL -1)
  message(FATAL_ERROR "the shipped configuration has no line ${clock_line}")
endif()

set(said_prefix "ERROR: Core C-State Residency: The residency table of feature CORE-CSTATES sums to ")
set(said_suffix " % of its measured time (core0): its counters count faster than the configured clock (core0_TSC-SCALING-FACTOR=@TSC / @xtal). The table is written as it sums.")

# row name; clock in MHz, or "as-shipped"; the sum said, or "none"
foreach(row "shipped;as-shipped;none" "slow;38.4;165" "slowest;1;200")
  list(GET row 0 name)
  list(GET row 1 clock)
  list(GET row 2 sum)
  if(clock STREQUAL "as-shipped")
    set(config ${BIN_DIR}/configs/PavritConfig.txt)
  else()
    string(REPLACE "\n${clock_line}\n" "\nVESSAMOR_CSTATE_xtal_CONSTANT_MHZ=${clock}\n" edited "${shipped}")
    set(config ${WORK}/${name}.txt)
    file(WRITE ${config} "${edited}")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E env ${environment}
      ${PAVRIT} -c ${config} -f core-cstates -t 1 -o out/${name}
    WORKING_DIRECTORY ${WORK} TIMEOUT 120
    OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status)
  set(said "${out}${err}")
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${name}: the run ended with ${status}:\n${said}")
  endif()
  if(sum STREQUAL "none")
    if(said MATCHES "sums to")
      message(FATAL_ERROR "${name}: a sum past the measured time is said:\n${said}")
    endif()
  else()
    string(FIND "${said}" "${said_prefix}${sum}${said_suffix}\n" first)
    if(first EQUAL -1)
      message(FATAL_ERROR "${name}: no line \"${said_prefix}${sum}${said_suffix}\":\n${said}")
    endif()
    string(REGEX MATCHALL "sums to" times "${said}")
    list(LENGTH times count)
    if(NOT count EQUAL 1)
      message(FATAL_ERROR "${name}: the sum is said ${count} times:\n${said}")
    endif()
  endif()
  file(READ ${WORK}/out/${name}.csv report)
  string(FIND "${report}" "Core C-State Residency Summary: Residency (Percentage and Time)\n" table)
  if(table EQUAL -1)
    message(FATAL_ERROR "${name}: out/${name}.csv lacks the residency table:\n${report}")
  endif()
endforeach()
