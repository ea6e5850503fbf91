# The reports of a run whose disk fills at each file operation of their writing, in a folder
# that holds the reports of an earlier, different run under the same names and the summary file
# that runs share. The faults are placed with the preloaded library of endings_shim.cpp ("no
# space" from that operation on), at each operation a run without a fault makes in the folder.
#
# The oracle of every row:
# - the run fails, and leaves no partial file behind;
# - every "Could not write" line gives the system's cause and says what stands under the name:
#   a file it calls incomplete is there and is not the earlier run's; a name it says holds no
#   file holds none; a file it says is the one that was there before is that file, unchanged
#   (an earlier report is never named as this run's cut file);
# - then a run with space appends to the summary file, which parses: every line ends, and every
#   row has as many cells as the header above it, the last header being that run's own.
#
#   cmake -DPAVRIT=<program> -DWORK=<dir> -DMACHINE=<model> -DSHIM=<library> -DMODE=<fast|all>
#         -P report_endings.cmake
#
# MODE fast: the rows of the summary's append and of the report's writing and renaming; all:
# every operation.

cmake_minimum_required(VERSION 3.20)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/made)
set(environment -u PAVRIT_BASE_DIR -u PW_DO_DEBUG_OUTPUT -u LD_PRELOAD ASAN_OPTIONS=verify_asan_link_order=0
  PAVRIT_STATE_DIR=${WORK}/state PAVRIT_MACHINE=${MACHINE})
set(formats -r sum -r int -r auto)
set(failures "")

function(fail text)
  set(failures "${failures}${text}\n" PARENT_SCOPE)
  message("FAILED: ${text}")
endfunction()

function(run dir)
  execute_process(COMMAND env ${environment} ${ARGN}
    WORKING_DIRECTORY ${dir} TIMEOUT 120 OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status)
  set(status "${status}" PARENT_SCOPE)
  set(err "${err}" PARENT_SCOPE)
endfunction()

# The lines of a file as a list (";" kept as ":", which counts no cell).
function(lines_of path variable)
  file(READ ${path} text)
  string(REPLACE ";" ":" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(${variable} "${lines}" PARENT_SCOPE)
endfunction()

# The number of cells of a CSV line (quoted cells may hold commas).
function(cells_of line variable)
  string(REGEX REPLACE "\"([^\"]|\"\")*\"" "q" plain "${line}")
  string(REGEX MATCHALL "," commas "${plain}")
  list(LENGTH commas count)
  set(${variable} ${count} PARENT_SCOPE)
endfunction()

# The summary file at path parses, its last header being <header>: every line ends, a header
# starts its line, and every row has the cells of the header above it.
function(check_summary row path header)
  file(READ ${path} text)
  if(NOT text MATCHES "\n$")
    fail("${row}: ${path} does not end with a line end")
  endif()
  lines_of(${path} lines)
  set(cells -1)
  set(last "")
  set(number 0)
  foreach(line IN LISTS lines)
    math(EXPR number "${number} + 1")
    if(line STREQUAL "")
      continue()
    endif()
    string(FIND "${line}" "Output_Name" at)
    if(at EQUAL 0)
      cells_of("${line}" cells)
      set(last "${line}")
      continue()
    elseif(at GREATER 0)
      fail("${row}: line ${number} of ${path} holds a header glued to other cells")
      continue()
    endif()
    cells_of("${line}" count)
    if(NOT count EQUAL cells)
      fail("${row}: line ${number} of ${path} has ${count} cells under a header of ${cells}")
    endif()
  endforeach()
  if(NOT last STREQUAL header)
    fail("${row}: the last header of ${path} is not the last run's own")
  endif()
  set(failures "${failures}" PARENT_SCOPE)
endfunction()

# Every "Could not write" line of err against what stands on disk in dir (named as in the line,
# relative to WORK); seed holds the earlier run's files.
function(check_lines row dir seed)
  # (";" would split the list of lines: it is kept as "|".)
  string(REPLACE ";" "|" text "${err}")
  string(REGEX MATCHALL "Could not write [^\n]*" said "${text}")
  if(NOT text MATCHES "Could not (write|create|open)")
    fail("${row}: no file is said not to be written:\n${err}")
  endif()
  foreach(line IN LISTS said)
    if(NOT line MATCHES "^Could not write ([^ ]+) \\(([^)]*)\\)\\| (.*)$")
      fail("${row}: a failure line of another form: ${line}")
      continue()
    endif()
    set(path ${CMAKE_MATCH_1})
    set(cause "${CMAKE_MATCH_2}")
    set(what "${CMAKE_MATCH_3}")
    get_filename_component(name ${path} NAME)
    if(NOT cause STREQUAL "No space left on device")
      fail("${row}: ${path}: the cause \"${cause}\" is not the system's")
    endif()
    set(earlier FALSE)
    if(EXISTS ${WORK}/${path} AND EXISTS ${seed}/${name})
      file(SHA256 ${WORK}/${path} now)
      file(SHA256 ${seed}/${name} before)
      if(now STREQUAL before)
        set(earlier TRUE)
      endif()
    endif()
    if(what STREQUAL "the file is incomplete.")
      if(NOT EXISTS ${WORK}/${path} OR earlier)
        fail("${row}: ${path} is called incomplete, and it is absent or the earlier run's whole file")
      endif()
    elseif(what MATCHES "there is no file of that name")
      if(EXISTS ${WORK}/${path})
        fail("${row}: ${path} is said to be absent, and it is there")
      endif()
    elseif(what MATCHES "the one that was there before this run, left as it was")
      if(NOT earlier)
        fail("${row}: ${path} is said to be the earlier file, and it is not")
      endif()
    else()
      fail("${row}: ${path}: what stands under the name is not said: ${what}")
    endif()
  endforeach()
  set(failures "${failures}" PARENT_SCOPE)
endfunction()

# The stored result the reports are made of, and another, different one whose reports stand
# in the folder first.
run(${WORK}/made ${PAVRIT} -f core-cstates -t 2 -o run)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the collection failed (${status}):\n${err}")
endif()
run(${WORK}/made ${PAVRIT} -f pch-slps0 -t 1 -o other)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the other collection failed (${status}):\n${err}")
endif()
file(MAKE_DIRECTORY ${WORK}/seed)
run(${WORK} ${PAVRIT} -i made/other.etl ${formats} -o seed/r)
if(NOT status EQUAL 0 OR NOT EXISTS ${WORK}/seed/Automation_Summary.csv)
  message(FATAL_ERROR "the earlier reports were not written (${status}):\n${err}")
endif()

function(fresh dir)
  file(REMOVE_RECURSE ${dir})
  file(MAKE_DIRECTORY ${dir})
  file(GLOB files ${WORK}/seed/*)
  file(COPY ${files} DESTINATION ${dir})
endfunction()

# The operations of the reports' writing, and the header of a run's summary line.
fresh(${WORK}/record)
run(${WORK} env ENDINGS_FOLDER=${WORK}/record ENDINGS_FROM=0 ENDINGS_RECORD=${WORK}/ops LD_PRELOAD=${SHIM}
  ${PAVRIT} -i made/run.etl ${formats} -o record/r)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the reports were not written (${status}):\n${err}")
endif()
lines_of(${WORK}/record/Automation_Summary.csv lines)
list(FILTER lines INCLUDE REGEX "^Output_Name")
list(GET lines -1 header)
file(STRINGS ${WORK}/ops ops)
if(MODE STREQUAL "fast")
  set(chosen "")
  foreach(wanted "^write Automation_Summary\\.csv 1$" "^write r\\.csv\\.part 1$" "^rename r\\.csv 1$"
                 "^close r_trace\\.csv\\.part 1$")
    set(found "")
    foreach(op IN LISTS ops)
      if(op MATCHES "${wanted}")
        set(found "${op}")
        break()
      endif()
    endforeach()
    if(found STREQUAL "")
      message(FATAL_ERROR "the reports' writing lacks the operation ${wanted}:\n${ops}")
    endif()
    list(APPEND chosen "${found}")
  endforeach()
  set(ops "${chosen}")
endif()

set(rows 0)
foreach(op IN LISTS ops)
  set(row "no space at \"${op}\"")
  set(dir ${WORK}/row)
  fresh(${dir})
  file(REMOVE ${WORK}/row.ops)
  run(${WORK} env ENDINGS_FOLDER=${dir} ENDINGS_FROM=0 ENDINGS_RECORD=${WORK}/row.ops ENDINGS_AT=${op}
    ENDINGS_FAULT=nospace LD_PRELOAD=${SHIM} ${PAVRIT} -i made/run.etl ${formats} -o row/r)
  file(STRINGS ${WORK}/row.ops done)
  list(FIND done "${op}" reached)
  if(reached EQUAL -1)
    fail("${row}: the run did not reach it")
    continue()
  endif()
  if(status EQUAL 0)
    fail("${row}: the run succeeded:\n${err}")
  endif()
  file(GLOB left ${dir}/*.part)
  if(left)
    fail("${row}: partial files stay behind: ${left}")
  endif()
  check_lines("${row}" ${dir} ${WORK}/seed)
  # A run with space after it.
  run(${WORK} ${PAVRIT} -i made/run.etl -r auto -o row/r)
  if(NOT status EQUAL 0)
    fail("${row}: the run with space failed (${status}):\n${err}")
  endif()
  check_summary("${row}" ${dir}/Automation_Summary.csv "${header}")
  math(EXPR rows "${rows} + 1")
endforeach()
message("${rows} rows")
if(NOT failures STREQUAL "")
  message(FATAL_ERROR "failed rows:\n${failures}")
endif()
