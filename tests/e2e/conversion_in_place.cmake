# A .pv2 result converted onto its own name (-i x.pv2 --convert-to-pv2, no -o) and stopped
# while the new file is written: killed there, or on a disk that fills there. The file the
# user had stays whole and readable, the run fails, and on a full disk each output that could
# not be written says so with its cause and what stands under its name. The faults are placed with the preloaded library of
# endings_shim.cpp at the second write of the new file, found by a run that records its
# operations.
#
#   cmake -DPAVRIT=<program> -DWORK=<dir> -DMACHINE=<model> -DSHIM=<library> -P conversion_in_place.cmake

cmake_minimum_required(VERSION 3.20)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/made)
set(environment -u PAVRIT_BASE_DIR -u PW_DO_DEBUG_OUTPUT -u LD_PRELOAD ASAN_OPTIONS=verify_asan_link_order=0
  PAVRIT_STATE_DIR=${WORK}/state PAVRIT_MACHINE=${MACHINE})

function(run dir)
  execute_process(COMMAND env ${environment} ${ARGN}
    WORKING_DIRECTORY ${dir} TIMEOUT 120 OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status)
  set(status "${status}" PARENT_SCOPE)
  set(err "${err}" PARENT_SCOPE)
endfunction()

# The .pv2 every row starts from.
run(${WORK}/made ${PAVRIT} -f core-cstates -t 2 -o run)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the collection failed (${status}):\n${err}")
endif()
run(${WORK}/made ${PAVRIT} -i run --convert-to-pv2 -o x)
if(NOT status EQUAL 0 OR NOT EXISTS ${WORK}/made/x.pv2)
  message(FATAL_ERROR "the conversion failed (${status}):\n${err}")
endif()
file(SHA256 ${WORK}/made/x.pv2 original)

# A fresh folder holding only x.pv2.
function(fresh dir)
  file(REMOVE_RECURSE ${dir})
  file(MAKE_DIRECTORY ${dir})
  file(COPY ${WORK}/made/x.pv2 DESTINATION ${dir})
endfunction()

# The operations of a conversion onto its own name; the row's fault goes at the second write
# of the new file (whatever name it is written under).
fresh(${WORK}/record)
run(${WORK}/record env ENDINGS_FOLDER=${WORK}/record ENDINGS_FROM=0 ENDINGS_RECORD=${WORK}/ops LD_PRELOAD=${SHIM}
  ${PAVRIT} -i x.pv2 --convert-to-pv2)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the conversion onto its own name failed (${status}):\n${err}")
endif()
file(GLOB left ${WORK}/record/*.part)
if(left)
  message(FATAL_ERROR "a whole conversion left ${left}")
endif()
file(STRINGS ${WORK}/ops ops REGEX "^write x\\.pv2")
list(LENGTH ops count)
if(count LESS 2)
  message(FATAL_ERROR "the new file is written in fewer than two writes:\n${ops}")
endif()
list(GET ops 1 at)

set(failures "")
foreach(fault kill nospace)
  set(dir ${WORK}/${fault})
  fresh(${dir})
  run(${dir} env ENDINGS_FOLDER=${dir} ENDINGS_FROM=0 ENDINGS_AT=${at} ENDINGS_FAULT=${fault} LD_PRELOAD=${SHIM}
    ${PAVRIT} -i x.pv2 --convert-to-pv2)
  if(status EQUAL 0)
    string(APPEND failures "${fault} at \"${at}\": the run succeeded\n")
  endif()
  file(SHA256 ${dir}/x.pv2 kept)
  if(NOT kept STREQUAL original)
    string(APPEND failures "${fault} at \"${at}\": x.pv2 is not the file it was\n")
  endif()
  if(fault STREQUAL "nospace")
    # The original under the name is said to be that (a user must not take it for a cut file
    # and delete it); the report, which had no file before, is said to be absent.
    foreach(line "ERROR: Could not write x.pv2 (No space left on device); nothing of it is kept: the file of that name is the one that was there before this run, left as it was.\n"
                 "ERROR: Could not write x.csv (No space left on device); nothing of it is kept, and there is no file of that name.\n")
      string(FIND "${err}" "${line}" found)
      if(found EQUAL -1)
        string(APPEND failures "${fault} at \"${at}\": \"${line}\" is not said:\n${err}\n")
      endif()
    endforeach()
    file(GLOB left ${dir}/*.part)
    if(left)
      string(APPEND failures "${fault} at \"${at}\": the part written stays behind: ${left}\n")
    endif()
  endif()
  run(${dir} ${PAVRIT} -i x.pv2 -o again)
  if(NOT status EQUAL 0)
    string(APPEND failures "${fault} at \"${at}\": x.pv2 cannot be read after (${status}):\n${err}\n")
  endif()
endforeach()
if(NOT failures STREQUAL "")
  message(FATAL_ERROR "${failures}")
endif()
