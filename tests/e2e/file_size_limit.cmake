# A disk that fills, as a user without a file system of their own meets it: every file the
# program writes may grow only so far (a file-size limit, with its signal ignored), which no
# privilege lifts.
# - Post-processing whose spill files fill: the spill moves on to the next folder, and the
#   reports are those of a run without the limit, byte for byte; the run succeeds.
# - A collection whose hardware session log fills before the END samples: the loss is an
#   error naming the log and the cause, the run fails and does not say "Data written to", and
#   the end readings taken while collecting stand for the END samples (PCH SLP-S0 reports);
#   without post-processing it ends with the same closing line.
#
#   cmake -DPAVRIT=<program> -DWORK=<dir> -DMACHINE=<model> -P file_size_limit.cmake

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/tmp)
set(environment --unset=PAVRIT_BASE_DIR --unset=PW_DO_DEBUG_OUTPUT PAVRIT_MACHINE=${MACHINE}
  TMPDIR=${WORK}/tmp)

# Runs pavrit with the arguments after the block count, every file it writes limited to that
# many 512-byte blocks; sets status, out and err in the caller.
function(limited_run blocks state)
  string(JOIN " " words ${ARGN})
  execute_process(COMMAND ${CMAKE_COMMAND} -E env ${environment} PAVRIT_STATE_DIR=${WORK}/${state}
    sh -c "trap '' XFSZ; ulimit -f ${blocks}; exec ${PAVRIT} ${words}"
    WORKING_DIRECTORY ${WORK} TIMEOUT 120
    OUTPUT_VARIABLE run_out ERROR_VARIABLE run_err RESULT_VARIABLE run_status)
  set(status ${run_status} PARENT_SCOPE)
  set(out "${run_out}" PARENT_SCOPE)
  set(err "${run_err}" PARENT_SCOPE)
endfunction()

function(expect_said text)
  string(FIND "${err}" "${text}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "\"${text}\" is not said:\n${out}\n${err}")
  endif()
endfunction()

# Post-processing: 4 s of OS C-states spill a few MiB; each spill file may hold 1 MiB.
execute_process(COMMAND ${CMAKE_COMMAND} -E env ${environment} PAVRIT_STATE_DIR=${WORK}/state
  ${PAVRIT} -f os-cpu-cstate -t 4 -n 10 --no-post-processing -o run
  WORKING_DIRECTORY ${WORK} TIMEOUT 120 RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the collection failed (${status}):\n${err}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E env ${environment} PAVRIT_STATE_DIR=${WORK}/state
  ${PAVRIT} -i run.etl -o whole
  WORKING_DIRECTORY ${WORK} TIMEOUT 120 RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the post-processing without a limit failed (${status}):\n${err}")
endif()
limited_run(2048 state -i run.etl -o limited)
if(NOT status EQUAL 0 OR NOT out MATCHES "Data written to")
  message(FATAL_ERROR "the post-processing under the limit failed (${status}):\n${out}\n${err}")
endif()
expect_said("WARNING: cannot write the temporary file ./_")
expect_said("File too large; the data goes on in another folder\n")
if(err MATCHES "records left out|incomplete")
  message(FATAL_ERROR "records were lost under the limit:\n${err}")
endif()
foreach(report .csv _WakeupAnalysis.csv)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${WORK}/whole${report} ${WORK}/limited${report}
    RESULT_VARIABLE differ)
  if(NOT differ EQUAL 0)
    message(FATAL_ERROR "limited${report} differs from whole${report}")
  endif()
endforeach()
file(GLOB left ${WORK}/_* ${WORK}/tmp/*)
if(left)
  message(FATAL_ERROR "spill files left behind: ${left}")
endif()

# Collection: 4 s of PCH SLP-S0 at 5 ms write a hardware log of about 110 KB; it may hold
# 40 KiB, so that a run whose sampling slips on a loaded machine still overflows it (the
# other files of the run stay below).
limited_run(80 state-collect -f pch-slps0 -f core-cstates -t 4 -n 5 -o cut)
if(status EQUAL 0 OR out MATCHES "Data written to")
  message(FATAL_ERROR "a collection that lost its hardware events succeeded (${status}):\n${out}\n${err}")
endif()
expect_said("ERROR: cannot write cut_hwSession.etl: There is not enough space on the disk. The events that did not fit are lost.\n")
expect_said("ERROR: the data written to ")
expect_said(" is incomplete: cannot write cut_hwSession.etl: There is not enough space on the disk.\n")
expect_said("WARNING: the END samples did not reach the hardware session's log; the end readings taken while collecting are kept in ./PVKernelCollector_tmp_")
file(READ ${WORK}/cut.csv report)
if(NOT report MATCHES "\nSLP-S0 +, [0-9]+\\.[0-9]+ +, [1-9][0-9]*\\.[0-9]+ *\n")
  message(FATAL_ERROR "PCH SLP-S0 has no residency:\n${report}\n${err}")
endif()
file(GLOB left ${WORK}/PVKernelCollector_tmp_*)
if(left)
  message(FATAL_ERROR "the end checkpoint stays behind: ${left}")
endif()

# The same collection without post-processing ends with the same closing line.
limited_run(80 state-unprocessed -f pch-slps0 -f core-cstates -t 4 -n 5 -o unprocessed --no-post-processing)
if(status EQUAL 0 OR out MATCHES "Data written to")
  message(FATAL_ERROR "a collection that lost its hardware events succeeded (${status}):\n${out}\n${err}")
endif()
expect_said("ERROR: the data written to ")
expect_said("/unprocessed is incomplete: cannot write unprocessed_hwSession.etl: There is not enough space on the disk.\n")
