# A disk that fills at each file operation of a run, of -i and of a conversion (and, for some
# rows, frees its space again after 100 ms or 1 s), and a kill at each file operation of a
# post-processing: every file left under its final name is whole, every record written whole
# is read back, and the status and lines say what was lost.
#
# The operations are those a run without a fault makes on the files of its output folder,
# recorded with the preloaded library of endings_shim.cpp; each row runs the command again with
# the fault at one of them. A disk that fills tears the write it fills in (half of its bytes
# written), as a real one does.
#
# The oracle of every row:
# - a file under its final name is whole: the merged trace and the ".pv2" files read to their
#   end (pvtrace-dump, pv2-dump); a CSV report holds every table the run without a fault wrote
#   into it; a session log gives every record written whole to its reader (pvtrace-dump reads at
#   least the records the file holds whole, the parts of records torn by the disk passed over);
# - a disk that filled leaves no file under a temporary name (but the whole sections file, where
#   the end's info log could not be written: the result is read with it), and the run fails (a
#   cut-back that asks for no space, and the end readings' checkpoint of a run that ends,
#   excepted); each file the run without a fault wrote and this one lacks is
#   named at ERROR: the merged trace and the CSV files by their own name, the result's logs and
#   sections file by the result's name or their own.
#
#   cmake -DPAVRIT=<program> -DWORK=<dir> -DMACHINE=<model> -DSHIM=<library> -DRECORDS=<e2e_event_records>
#         -DTRACE_DUMP=<pvtrace-dump> -DPV2_DUMP=<pv2-dump> -DMODE=<fast|all> [-DSHARD=k -DSHARDS=n]
#         -P endings_fills.cmake
#
# MODE fast: the rows that stand for the families (the merged trace on a full disk with and
# without post-processing, an OS log torn by a disk that frees its space 100 ms later, a kill
# while the wakeup analysis is written). MODE all: every operation of each command (of a file's
# writes the first two, a middle one and the last), with no space for good and for 100 ms and
# 1 s, and a kill at each operation of a post-processing; rows whose index is SHARD modulo SHARDS.

cmake_minimum_required(VERSION 3.20)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/stored)
set(environment -u PAVRIT_BASE_DIR -u PW_DO_DEBUG_OUTPUT -u LD_PRELOAD ASAN_OPTIONS=verify_asan_link_order=0
  PAVRIT_STATE_DIR=${WORK}/state PAVRIT_MACHINE=${MACHINE})
set(features -f os-cpu-cstate -f core-cstates -f pch-slps0 -t 2)
set(failures "")
if(NOT DEFINED SHARDS)
  set(SHARD 0)
  set(SHARDS 1)
endif()

function(fail text)
  set(failures "${failures}${text}\n" PARENT_SCOPE)
  message("FAILED: ${text}")
endfunction()

# The arguments of a command writing into the folder <dir> (result prefix <dir>/run).
function(command_of phase dir variable)
  if(phase STREQUAL "run")
    set(arguments ${features} -o ${dir}/run)
  elseif(phase STREQUAL "bare")
    set(arguments ${features} --no-post-processing -o ${dir}/run)
  elseif(phase STREQUAL "input")
    set(arguments -i ${WORK}/stored/run.etl -o ${dir}/run)
  elseif(phase STREQUAL "convert")
    set(arguments -i ${WORK}/stored/run.etl --convert-to-pv2 -o ${dir}/run)
  else()
    message(FATAL_ERROR "unknown phase ${phase}")
  endif()
  set(${variable} "${arguments}" PARENT_SCOPE)
endfunction()

# Runs a phase into <dir> under the shim, its operations into <dir>.ops; ARGN: more variables
# of the shim. Sets status and err.
function(run_phase phase dir)
  file(REMOVE_RECURSE ${dir})
  file(MAKE_DIRECTORY ${dir})
  file(REMOVE ${dir}.ops)
  command_of(${phase} ${dir} arguments)
  execute_process(COMMAND env ${environment} ENDINGS_FOLDER=${dir} ENDINGS_FROM=0 ENDINGS_RECORD=${dir}.ops ${ARGN}
      LD_PRELOAD=${SHIM} ${PAVRIT} ${arguments}
    WORKING_DIRECTORY ${WORK} TIMEOUT 120 OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status)
  set(status "${status}" PARENT_SCOPE)
  set(err "${err}" PARENT_SCOPE)
endfunction()

# The titles of a CSV file's tables (the line two above each line of dashes, or a line that is
# a title cell alone followed by a line of column titles), as a list.
function(tables_in path variable)
  file(READ ${path} text)
  string(REPLACE ";" "," text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(titles "")
  set(before2 "")
  set(before1 "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^[-, ]*-[-, ]*$" AND NOT before2 STREQUAL "")
      list(APPEND titles "${before2}")
    elseif(before1 MATCHES "^[^,]+,$" AND line MATCHES ",.*,")
      list(APPEND titles "${before1}")
    endif()
    set(before2 "${before1}")
    set(before1 "${line}")
  endforeach()
  list(REMOVE_DUPLICATES titles)
  set(${variable} "${titles}" PARENT_SCOPE)
endfunction()

# The number of records pvtrace-dump reads from an event file.
function(records_read path variable)
  execute_process(COMMAND ${TRACE_DUMP} ${path} OUTPUT_VARIABLE listing ERROR_QUIET RESULT_VARIABLE dumped)
  set(count -1)
  if(listing MATCHES "\nrecords: ([0-9]+)\n")
    set(count ${CMAKE_MATCH_1})
  endif()
  set(${variable} ${count} PARENT_SCOPE)
  set(${variable}_status ${dumped} PARENT_SCOPE)
endfunction()

# The reference of a phase: its run without a fault, its files and its operations.
function(make_reference phase)
  set(dir ${WORK}/ref_${phase})
  run_phase(${phase} ${dir})
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "the ${phase} run without a fault failed (${status}):\n${err}")
  endif()
  foreach(needed run_Capture.etl run_osSession.etl)
    if(phase MATCHES "^(run|bare)$" AND NOT EXISTS ${dir}/${needed})
      message(FATAL_ERROR "the ${phase} run without a fault wrote no ${needed}")
    endif()
  endforeach()
  if(phase MATCHES "^(run|input)$" AND NOT EXISTS ${dir}/run_WakeupAnalysis.csv)
    message(FATAL_ERROR "the ${phase} run without a fault wrote no wakeup analysis")
  endif()
endfunction()

# The oracle over the folder <dir> of a row.
function(judge row phase dir fault)
  set(ref ${WORK}/ref_${phase})
  file(GLOB names RELATIVE ${dir} ${dir}/*)
  set(torn_lines "")
  if(EXISTS ${dir}.ops)
    file(STRINGS ${dir}.ops torn_lines REGEX "^torn ")
  endif()
  foreach(name IN LISTS names)
    set(path ${dir}/${name})
    if(name MATCHES "\\.part$")
      # (The whole sections file stays under its temporary name when the info log of the end
      # cannot be written: a reader of the result finds it there.)
      if(fault STREQUAL "nospace" AND NOT (name STREQUAL "run_sections.pv2.part" AND
                                           err MATCHES "ERROR: cannot write [^\n]*run_infoSession\\.etl\n"))
        fail("${row}: ${name} is left behind")
      endif()
    elseif(name MATCHES "_Capture\\.etl$")
      execute_process(COMMAND ${TRACE_DUMP} ${path} OUTPUT_QUIET ERROR_VARIABLE said RESULT_VARIABLE dumped)
      if(NOT dumped EQUAL 0)
        fail("${row}: ${name} is not whole: ${said}")
      endif()
    elseif(name MATCHES "\\.pv2$")
      execute_process(COMMAND ${PV2_DUMP} ${path} OUTPUT_QUIET ERROR_VARIABLE said RESULT_VARIABLE dumped)
      if(NOT dumped EQUAL 0)
        fail("${row}: ${name} is not whole: ${said}")
      endif()
    elseif(name MATCHES "\\.csv$" AND NOT name STREQUAL "Automation_Summary.csv" AND EXISTS ${ref}/${name})
      # Every table of the run without a fault, where the data reached the post-processing
      # whole (a fault in the reports' writing, or a stored result read); else none other.
      tables_in(${path} titles)
      tables_in(${ref}/${name} wanted)
      file(READ ${path} text)
      set(whole_data FALSE)
      if(phase MATCHES "^(input|convert)$" OR op MATCHES "\\.csv(\\.part)? [0-9]+$")
        set(whole_data TRUE)
      endif()
      set(extra "${titles}")
      list(REMOVE_ITEM extra ${wanted})
      if(NOT text MATCHES "\n$" OR extra OR (whole_data AND NOT titles STREQUAL wanted))
        fail("${row}: ${name} is not whole: its tables ${titles}\nthose of the run without a fault ${wanted}")
      endif()
    elseif(name MATCHES "_(info|hw|extra|os)Session\\.etl$")
      # The records the file holds whole: before and after each part a full disk tore.
      set(ends "")
      foreach(line IN LISTS torn_lines)
        if(line MATCHES "^torn ${name} ([0-9]+)$")
          set(ends ${CMAKE_MATCH_1})  # the last: the file may be cut back into the torn write
        endif()
      endforeach()
      if(ends)
        execute_process(COMMAND ${RECORDS} ${path} --torn ${ends} OUTPUT_VARIABLE listing RESULT_VARIABLE listed)
      else()
        execute_process(COMMAND ${RECORDS} ${path} OUTPUT_VARIABLE listing RESULT_VARIABLE listed)
      endif()
      string(REGEX MATCHALL "\n" lines "\n${listing}")
      list(LENGTH lines whole)
      math(EXPR whole "${whole} - 1")
      records_read(${path} read)
      if(whole GREATER 0 AND read LESS whole)
        fail("${row}: ${name} holds ${whole} whole records, and its reader reads ${read}")
      endif()
    endif()
  endforeach()
  if(NOT fault STREQUAL "nospace")
    set(failures "${failures}" PARENT_SCOPE)
    return()
  endif()
  # (The kernel collector's checkpoint of the end readings stands in for them only in a run killed
  # before its end: a run that ends writes them into its log, and loses nothing with it.)
  if(status EQUAL 0 AND NOT op MATCHES "^truncate " AND NOT op MATCHES " PVKernelCollector_tmp_")
    fail("${row}: the run whose disk filled succeeded:\n${err}")
  endif()
  # Each file the run without a fault wrote, and this one lacks, is named.
  file(GLOB wanted RELATIVE ${ref} ${ref}/*)
  string(REPLACE ";" "|" text "${err}")
  foreach(name IN LISTS wanted)
    if(name MATCHES "\\.part$" OR name STREQUAL "Automation_Summary.csv" OR EXISTS ${dir}/${name})
      continue()
    endif()
    string(REPLACE "." "\\." pattern "${name}")
    if(name MATCHES "_(info|hw|extra|os)Session\\.etl$|_sections\\.pv2$")
      set(pattern "(${pattern}|run\\.etl)")
    elseif(name MATCHES "_Capture\\.etl$")
      # A result that could not be completed is not merged.
      set(pattern "(${pattern}|the result [^ ]*run\\.etl is not complete)")
    elseif(name MATCHES "_WakeupAnalysis\\.csv$")
      # It is built from the OS log.
      set(pattern "(${pattern}|run_osSession\\.etl| post processing data|reports are not written| running collection)")
    elseif(name MATCHES "\\.csv$")
      # A post-processing that failed as a whole wrote none of its reports, nor does a failed
      # collection have one.
      set(pattern "(${pattern}| post processing data|reports are not written| running collection)")
    endif()
    # A run that could not collect at all has none of the files.
    if(NOT text MATCHES "ERROR[^\n]*${pattern}" AND NOT text MATCHES "ERROR: Unable to collect any metrics|: nothing is collected")
      fail("${row}: ${name} is missing, and no line names it:\n${err}")
    endif()
  endforeach()
  set(failures "${failures}" PARENT_SCOPE)
endfunction()

# One row: <phase>, the operation <op>, <fault> (kill or nospace), <free> ms (0: never).
function(fault_row phase op fault free)
  set(row "${phase}: ${fault} at \"${op}\"")
  if(free GREATER 0)
    set(row "${row}, freed after ${free} ms")
  endif()
  set(dir ${WORK}/row)
  set(shim ENDINGS_AT=${op} ENDINGS_FAULT=${fault})
  if(fault STREQUAL "nospace")
    list(APPEND shim ENDINGS_TORN=1 ENDINGS_FREE_MS=${free})
  endif()
  run_phase(${phase} ${dir} ${shim})
  file(STRINGS ${dir}.ops done)
  list(FIND done "${op}" at)
  if(at EQUAL -1)
    # A session writes its records as its buffers fill: the n-th write of a log may not come.
    if(op MATCHES "^write [^ ]+Session\\.etl [0-9]+$")
      message("${row}: not reached in this run; nothing to fault")
    else()
      fail("${row}: the run did not reach it")
    endif()
    set(failures "${failures}" PARENT_SCOPE)
    return()
  endif()
  judge("${row}" ${phase} ${dir} ${fault})
  set(failures "${failures}" PARENT_SCOPE)
endfunction()

# The first operation of a phase's reference matching each pattern (ARGN).
function(pick phase variable)
  file(STRINGS ${WORK}/ref_${phase}.ops ops REGEX "^[a-z]+ ")
  set(chosen "")
  foreach(wanted IN LISTS ARGN)
    set(found "")
    foreach(op IN LISTS ops)
      if(op MATCHES "${wanted}")
        set(found "${op}")
        break()
      endif()
    endforeach()
    if(found STREQUAL "")
      message(FATAL_ERROR "the ${phase} run makes no operation ${wanted}:\n${ops}")
    endif()
    list(APPEND chosen "${found}")
  endforeach()
  set(${variable} "${chosen}" PARENT_SCOPE)
endfunction()

# The operations of a phase's reference that the table faults: every one but the writes, and of
# each file's writes the first two, a middle one and the last.
function(table_ops phase variable)
  file(STRINGS ${WORK}/ref_${phase}.ops ops REGEX "^[a-z]+ ")
  set(last "")
  foreach(op IN LISTS ops)
    if(op MATCHES "^write ([^ ]+) ([0-9]+)$")
      set(key "${CMAKE_MATCH_1}")
      string(MAKE_C_IDENTIFIER "${key}" id)
      set(writes_${id} ${CMAKE_MATCH_2})
      list(APPEND last "${key}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES last)
  set(chosen "")
  foreach(op IN LISTS ops)
    if(op MATCHES "^write ([^ ]+) ([0-9]+)$")
      string(MAKE_C_IDENTIFIER "${CMAKE_MATCH_1}" id)
      set(n ${CMAKE_MATCH_2})
      math(EXPR middle "(${writes_${id}} + 1) / 2")
      if(NOT (n LESS_EQUAL 2 OR n EQUAL middle OR n EQUAL writes_${id}))
        continue()
      endif()
    endif()
    list(APPEND chosen "${op}")
  endforeach()
  list(REMOVE_DUPLICATES chosen)
  set(${variable} "${chosen}" PARENT_SCOPE)
endfunction()

string(TIMESTAMP began "%s")
# The stored result -i and the conversion read.
execute_process(COMMAND env ${environment} ${PAVRIT} ${features} --no-post-processing -o ${WORK}/stored/run
  WORKING_DIRECTORY ${WORK} TIMEOUT 120 OUTPUT_QUIET ERROR_VARIABLE err RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the stored result was not written (${status}):\n${err}")
endif()

set(rows "")
if(MODE STREQUAL "fast")
  foreach(phase bare run input)
    make_reference(${phase})
  endforeach()
  pick(bare capture "^write run_Capture\\.etl(\\.part)? 1$" "^write run_osSession\\.etl 2$")
  list(GET capture 0 capture_write)
  list(GET capture 1 os_write)
  pick(run capture_run "^write run_Capture\\.etl(\\.part)? 1$")
  pick(input analysis "^write run_WakeupAnalysis\\.csv(\\.part)? 2$")
  list(APPEND rows "bare|${capture_write}|nospace|0" "run|${capture_run}|nospace|0" "bare|${os_write}|nospace|100"
                   "input|${analysis}|kill|0")
elseif(MODE STREQUAL "all")
  set(index 0)
  foreach(phase run bare input convert)
    make_reference(${phase})
    table_ops(${phase} ops)
    foreach(op IN LISTS ops)
      set(faults "nospace|0" "nospace|100" "nospace|1000")
      # A kill at each operation of a post-processing: of -i and a conversion, and of a run's
      # reports.
      if(phase MATCHES "^(input|convert)$" OR (phase STREQUAL "run" AND op MATCHES "\\.csv(\\.part)? [0-9]+$"))
        list(APPEND faults "kill|0")
      endif()
      foreach(fault IN LISTS faults)
        math(EXPR mine "${index} % ${SHARDS}")
        math(EXPR index "${index} + 1")
        if(mine EQUAL SHARD)
          list(APPEND rows "${phase}|${op}|${fault}")
        endif()
      endforeach()
    endforeach()
  endforeach()
else()
  message(FATAL_ERROR "unknown MODE ${MODE}")
endif()

set(count 0)
foreach(entry IN LISTS rows)
  string(REPLACE "|" ";" fields "${entry}")
  list(GET fields 0 phase)
  list(GET fields 1 op)
  list(GET fields 2 fault)
  list(GET fields 3 free)
  fault_row(${phase} "${op}" ${fault} ${free})
  math(EXPR count "${count} + 1")
endforeach()
string(TIMESTAMP ended "%s")
math(EXPR seconds "${ended} - ${began}")
message("${count} rows in ${seconds} s")
if(NOT failures STREQUAL "")
  message(FATAL_ERROR "failed rows:\n${failures}")
endif()
