# What a run leaves in its output folder when it collects nothing, or keeps no result of its own:
# a program that cannot be launched leaves no file; a prefix too long for the result's file
# names stops the run at its start (the collection of 30 s never begins), naming the file; a
# continuous collection, which writes its reports as it goes, leaves no session log.
#
#   cmake -DPAVRIT=<program> -DWORK=<dir> -DMACHINE=<model> -P run_leftovers.cmake

cmake_minimum_required(VERSION 3.16)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
set(environment --unset=PAVRIT_BASE_DIR --unset=PW_DO_DEBUG_OUTPUT PAVRIT_STATE_DIR=${WORK}/state
  PAVRIT_MACHINE=${MACHINE})
string(REPEAT "n" 245 long_prefix)

# Each case: name, arguments (comma-separated), expected status, a pattern of the error stream,
# the files the output folder must not hold afterwards (a pattern).
set(cases
  "program_not_found|-f,core-cstates,-t,2,-o,out/run,-p,/nonexistent/prog|255|ERROR: couldn't execute command \"/nonexistent/prog\"|*"
  "prefix_too_long|-f,core-cstates,-t,30,-o,out/${long_prefix}|255|ERROR: the result name out/n+\\.etl is too long: its file out/n+_infoSession\\.etl would have a name of 261 characters, more than the 255 a file name may have\n|*"
  "continuous|-f,core-cstates,-t,2,--continuous-collection,-r,json,-o,out/run|0||*.etl")
foreach(entry IN LISTS cases)
  string(REPLACE "|" ";" fields "${entry}")
  list(GET fields 0 name)
  list(GET fields 1 arguments)
  list(GET fields 2 expected_status)
  list(GET fields 3 expected_error)
  list(GET fields 4 forbidden)
  string(REPLACE "," ";" arguments "${arguments}")
  file(MAKE_DIRECTORY ${WORK}/${name}/out)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env ${environment} ${PAVRIT} ${arguments}
    WORKING_DIRECTORY ${WORK}/${name} TIMEOUT 20 OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status)
  if(NOT status EQUAL expected_status OR NOT err MATCHES "${expected_error}")
    message(FATAL_ERROR "${name}: status ${status} (expected ${expected_status}):\n${out}\n${err}")
  endif()
  file(GLOB left RELATIVE ${WORK}/${name}/out ${WORK}/${name}/out/${forbidden})
  if(NOT left STREQUAL "")
    message(FATAL_ERROR "${name}: the output folder holds ${left}")
  endif()
endforeach()

# A new run under the name of an earlier one removes the earlier run's files that it does not
# write: an earlier result with OS features leaves its OS log, merged trace and wakeup analysis,
# and a run without them (and without post-processing) must not show them beside its result.
# The folder's other files stay: another result's, the earlier run's report, a file of the user's.
set(dir ${WORK}/earlier/out)
file(MAKE_DIRECTORY ${dir})
execute_process(COMMAND ${CMAKE_COMMAND} -E env ${environment} ${PAVRIT} -f os-cpu-cstate -t 1 -o out/r
  WORKING_DIRECTORY ${WORK}/earlier TIMEOUT 60 OUTPUT_QUIET ERROR_VARIABLE err RESULT_VARIABLE status)
foreach(name r_osSession.etl r_Capture.etl r_WakeupAnalysis.csv)
  if(NOT status EQUAL 0 OR NOT EXISTS ${dir}/${name})
    message(FATAL_ERROR "the earlier run did not write ${name} (${status}):\n${err}")
  endif()
endforeach()
file(WRITE ${dir}/r_Capture.etl.part "a part an earlier run left")
file(WRITE ${dir}/r_notes.txt "the user's")
file(WRITE ${dir}/rr_osSession.etl "another result's")
execute_process(COMMAND ${CMAKE_COMMAND} -E env ${environment} ${PAVRIT} -f core-cstates -t 1 --no-post-processing -o out/r
  WORKING_DIRECTORY ${WORK}/earlier TIMEOUT 60 OUTPUT_QUIET ERROR_VARIABLE err RESULT_VARIABLE status)
file(GLOB left RELATIVE ${dir} ${dir}/*)
foreach(name r_osSession.etl r_Capture.etl r_WakeupAnalysis.csv r_Capture.etl.part)
  if(EXISTS ${dir}/${name})
    message(FATAL_ERROR "the earlier run's ${name} stays beside the new result (${status}): ${left}\n${err}")
  endif()
endforeach()
foreach(name r_infoSession.etl r_hwSession.etl r.csv r_notes.txt rr_osSession.etl)
  if(NOT EXISTS ${dir}/${name})
    message(FATAL_ERROR "${name} is gone after the new run (${status}): ${left}\n${err}")
  endif()
endforeach()
