# A collection whose output cannot be written is told, at the default verbosity, which file or
# folder could not be made and why, not only that nothing could be collected:
#   1. an output path through a regular file (no folder can be made there);
#   2. a read-only folder, for a feature whose collector writes a section file and for one
#      whose first file is the result's info log. The folder is a read-only memory file system
#      mounted in a mount namespace of the test's own (permissions do not stop a test run as
#      root); where none can be had these cases are skipped.
#
#   cmake -DPAVRIT=<program> -DWORK=<dir> -DMACHINE=<model> -P output_not_writable.cmake

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/ro)
file(WRITE ${WORK}/plain "a file, not a folder\n")
set(environment --unset=PAVRIT_BASE_DIR --unset=PW_DO_DEBUG_OUTPUT PAVRIT_STATE_DIR=${WORK}/state
  PAVRIT_MACHINE=${MACHINE})

# Runs the command, which must fail, and checks that its console holds each pattern given.
function(expect_failure_saying command)
  execute_process(COMMAND sh -c "${command}" WORKING_DIRECTORY ${WORK} TIMEOUT 120
    OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status)
  if(status EQUAL 0)
    message(FATAL_ERROR "${command} succeeded:\n${out}\n${err}")
  endif()
  foreach(pattern IN LISTS ARGN)
    if(NOT "${out}${err}" MATCHES "${pattern}")
      message(FATAL_ERROR "${command}: no line matching \"${pattern}\" in:\n${out}\n${err}")
    endif()
  endforeach()
endfunction()

string(JOIN " " shell_environment ${environment})
set(run "${CMAKE_COMMAND} -E env ${shell_environment} ${PAVRIT}")

# 1. Through a regular file.
expect_failure_saying("${run} -f core-cstates -t 1 -o plain/run"
  "create output path specified in plain/run\\.etl \\((Not a directory|File exists)\\)")

execute_process(COMMAND unshare -m sh -c "mount -t tmpfs -o ro,size=64k tmpfs ${WORK}/ro"
  RESULT_VARIABLE can_mount OUTPUT_QUIET ERROR_QUIET)
if(NOT can_mount EQUAL 0)
  message("SKIPPED: no mount namespace with a file system of its own can be had here")
  return()
endif()

# 2. A read-only folder: a collector's section file, then the info log.
expect_failure_saying("unshare -m sh -c 'mount -t tmpfs -o ro,size=64k tmpfs ro && ${run} -f core-cstates -t 1 -o ro/run'"
  "ERROR: The output file ro/PVConstantCollector_tmp_[0-9_]+ \\(in the folder ro\\) cannot be created: Read-only file system\n"
  "ERROR: Unable to collect any metrics!")
expect_failure_saying("unshare -m sh -c 'mount -t tmpfs -o ro,size=64k tmpfs ro && ${run} -f pkg-pwr -t 1 -o ro/run'"
  "ERROR: The output file ro/run_infoSession\\.etl \\(in the folder ro\\) cannot be created: Access is denied\\.\n")
