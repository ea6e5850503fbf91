# Every register the PCIe set-up changes is put back however the collection ends: on a model
# with a VMD controller in D3hot (its power state register, PMCSR, forced to D0 at set-up and
# in every sample) and a RAID-class controller whose cycle router selection the set-up and the
# samples change, the simulated driver's register writes leave each register as the first
# write found it after a run that ends on its own, Ctrl-C, SIGTERM, SIGHUP and
# --no-post-processing. A signal is sent the moment the run's hardware log appears: the
# set-up has written the registers by then.
#
#   cmake -DPAVRIT=<program> -DBIN_DIR=<build/bin> -DKILL_ON_FILE=<e2e_kill_on_file> -DWORK=<dir>
#         -DMACHINE=<model> -P register_restore.cmake

cmake_minimum_required(VERSION 3.16)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
# An installation whose configuration names the VMD controller.
execute_process(COMMAND cp -a ${BIN_DIR} ${WORK}/base RESULT_VARIABLE copied)
if(NOT copied EQUAL 0)
  message(FATAL_ERROR "cannot copy ${BIN_DIR}")
endif()
file(APPEND ${WORK}/base/configs/PavritConfig.txt
  "VESSAMOR_PCIE-LPM_PCIE-LPM_CONSTANT_VMD-BUS=0\n"
  "VESSAMOR_PCIE-LPM_PCIE-LPM_CONSTANT_VMD-DEV=14\n"
  "VESSAMOR_PCIE-LPM_PCIE-LPM_CONSTANT_VMD-FUNC=0\n")

# Each case: name, signal number (empty: none), arguments after the features.
set(cases
  "ends_on_its_own||-t,2"
  "ctrl_c|2|-t,30"
  "sigterm|15|-t,30"
  "sighup|1|-t,30"
  "no_post_processing||-t,2,--no-post-processing")
foreach(entry IN LISTS cases)
  string(REPLACE "|" ";" fields "${entry}")
  list(GET fields 0 name)
  list(GET fields 1 signal)
  list(GET fields 2 arguments)
  string(REPLACE "," ";" arguments "${arguments}")
  file(MAKE_DIRECTORY ${WORK}/${name})
  set(command ${WORK}/base/pavrit -f pcie-lpm -f pcie-ltr ${arguments} -o ${name}/run)
  if(NOT signal STREQUAL "")
    set(command ${KILL_ON_FILE} ${WORK}/${name} run_hwSession.etl 0 ${signal} ${command})
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=PW_DO_DEBUG_OUTPUT PAVRIT_BASE_DIR=${WORK}/base/
      PAVRIT_STATE_DIR=${WORK}/${name}/state PAVRIT_MACHINE=${MACHINE} ${command}
    WORKING_DIRECTORY ${WORK} TIMEOUT 120 OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${name}: status ${status}:\n${out}\n${err}")
  endif()
  file(STRINGS ${WORK}/${name}/state/pavritdrv.requests.log writes REGEX "^write ")
  set(registers "")
  foreach(line IN LISTS writes)
    # A GBE-marked write starts a read and leaves its register as it is.
    if(line MATCHES " gbe$")
      continue()
    endif()
    if(NOT line MATCHES "^write ([A-Z]+) ([^ ]+) cpu=([0-9]+) value=(0x[0-9A-F]+) .*previous=(0x[0-9A-F]+)")
      message(FATAL_ERROR "${name}: unexpected write line \"${line}\"")
    endif()
    string(MAKE_C_IDENTIFIER "${CMAKE_MATCH_1}_${CMAKE_MATCH_2}_${CMAKE_MATCH_3}" key)
    if(NOT DEFINED first_${key})
      set(first_${key} ${CMAKE_MATCH_5})
      list(APPEND registers ${key})
    endif()
    set(last_${key} ${CMAKE_MATCH_4})
  endforeach()
  # The VMD controller's power state and the RAID controller's router selection were written.
  foreach(written MMIO_0xE0070084_0 MMIO_0xE0088FC0_0)
    if(NOT written IN_LIST registers)
      message(FATAL_ERROR "${name}: ${written} was never written:\n${writes}")
    endif()
  endforeach()
  foreach(key IN LISTS registers)
    math(EXPR first "${first_${key}}")
    math(EXPR last "${last_${key}}")
    if(NOT first EQUAL last)
      message(FATAL_ERROR "${name}: ${key} left at ${last_${key}}, was ${first_${key}}")
    endif()
    unset(first_${key})
    unset(last_${key})
  endforeach()
endforeach()
