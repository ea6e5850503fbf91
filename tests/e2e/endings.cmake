# The end of a collection, faulted at each of its file operations, and its result files
# damaged: whatever is left, -i reads it.
#
# The table is built from a run: a collection under the preloaded library of endings_shim.cpp
# records the operations (open, write, header, rename, close, truncate) its end makes on the
# files of its result folder, from the first session's stop on (the second header written
# again). Each
# row runs the collection again with a fault at one of them: a kill ("kill"), or "no space"
# from there on ("nospace"). The damage table takes the files of an uninterrupted run and cuts
# each at several lengths, or flips a byte in a record of each kind, or removes one record of
# the info log (with the sections file, and without it).
#
# The oracle of every row: -i on what is left reads the result and writes its report, which
# holds every table the uninterrupted run's report holds (a table may be missing only where a
# damaged file held it, and a loss is named; a table whose data and records lie whole in
# another file is never lost), over a collection within half a second
# of the uninterrupted one; it names what was lost in one line ("... is incomplete: ..."), and
# its exit status is 0 exactly when it names nothing. A collection whose disk filled says so
# and fails. The kill or fault must be reached where the table says it is.
#
#   cmake -DPAVRIT=<program> -DWORK=<dir> -DMACHINE=<model> -DSHIM=<library>
#         -DRECORDS=<e2e_event_records> -DMODE=<mode> [-DOPS=<file>] [-DSHARD=k -DSHARDS=n]
#         -P endings.cmake
#
# MODE record: records the operations into OPS. MODE faults: the rows of OPS whose index is
# SHARD modulo SHARDS, with both faults. MODE fast: records, then the few rows that stand for
# the families of the table (a kill and no space in the info log's and the sections file's
# writing and renaming, and in the report's). MODE damage: the damage table; MODE damage-fast:
# a row of each of its families.

cmake_minimum_required(VERSION 3.20)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
set(environment -u PAVRIT_BASE_DIR -u PW_DO_DEBUG_OUTPUT -u LD_PRELOAD ASAN_OPTIONS=verify_asan_link_order=0
  PAVRIT_STATE_DIR=${WORK}/state
  PAVRIT_MACHINE=${MACHINE})
set(collection -f core-cstates -f skin-temp -f pch-slps0 -t 2)
set(failures "")

function(fail text)
  set(failures "${failures}${text}\n" PARENT_SCOPE)
  message("FAILED: ${text}")
endfunction()

# A collection into <dir>/run under the shim; its status in <prefix>_status, its error text
# in <prefix>_err. ARGN: more variables of the shim (ENDINGS_AT=..., ENDINGS_FAULT=...).
function(collect prefix dir record)
  file(REMOVE_RECURSE ${dir})
  file(MAKE_DIRECTORY ${dir})
  file(REMOVE ${record})
  execute_process(COMMAND env ${environment} ENDINGS_FOLDER=${dir} ENDINGS_FROM=2 ENDINGS_RECORD=${record} ${ARGN}
      LD_PRELOAD=${SHIM} ${PAVRIT} ${collection} -o ${dir}/run
    WORKING_DIRECTORY ${WORK} TIMEOUT 120 OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status)
  set(${prefix}_status "${status}" PARENT_SCOPE)
  set(${prefix}_err "${err}" PARENT_SCOPE)
endfunction()

# Reads <dir>/run.etl with -i into <dir>.again/report.csv: status, error text and report text.
function(read_back prefix dir)
  file(REMOVE_RECURSE ${dir}.again)
  file(MAKE_DIRECTORY ${dir}.again)
  execute_process(COMMAND env ${environment} ${PAVRIT} -i ${dir}/run.etl -o ${dir}.again/report
    WORKING_DIRECTORY ${WORK} TIMEOUT 120 OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status)
  set(report "")
  if(EXISTS ${dir}.again/report.csv)
    file(READ ${dir}.again/report.csv report)
  endif()
  set(${prefix}_status "${status}" PARENT_SCOPE)
  set(${prefix}_err "${err}" PARENT_SCOPE)
  set(${prefix}_report "${report}" PARENT_SCOPE)
endfunction()

# The titles of a report's tables (the line two above each line of dashes), and its
# collection duration in milliseconds.
function(tables_of report variable)
  string(REPLACE ";" "," text "${report}")
  string(REPLACE "\n" ";" lines "${text}")
  set(titles "")
  set(before2 "")
  set(before1 "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^[-, ]*-[-, ]*$" AND NOT before2 STREQUAL "")
      list(APPEND titles "${before2}")
    endif()
    set(before2 "${before1}")
    set(before1 "${line}")
  endforeach()
  list(REMOVE_DUPLICATES titles)
  set(${variable} "${titles}" PARENT_SCOPE)
endfunction()

function(duration_of report variable)
  set(ms -1)
  if(report MATCHES "Collection duration \\(sec\\): ([0-9]+)\\.?([0-9]*)")
    string(SUBSTRING "${CMAKE_MATCH_2}000" 0 3 fraction)
    math(EXPR ms "${CMAKE_MATCH_1} * 1000 + 1${fraction} - 1000")
  endif()
  set(${variable} ${ms} PARENT_SCOPE)
endfunction()

# The oracle over a result left in <dir>: <row> names the row; <damaged> the file whose
# damage may cost tables ("" for none). The tables of the caller's list required_titles are
# never lost: the damaged file does not hold them alone.
function(judge row dir damaged)
  read_back(again ${dir})
  set(lost FALSE)
  if(again_err MATCHES "is incomplete: " OR again_err MATCHES "was read in part")
    set(lost TRUE)
  endif()
  if(again_report STREQUAL "")
    fail("${row}: -i wrote no report (${again_status}):\n${again_err}")
    set(failures "${failures}" PARENT_SCOPE)
    return()
  endif()
  if(lost AND again_status EQUAL 0)
    fail("${row}: a loss is named, and the status is 0:\n${again_err}")
  elseif(NOT lost AND NOT again_status EQUAL 0)
    fail("${row}: status ${again_status} and no loss named:\n${again_err}")
  endif()
  tables_of("${again_report}" titles)
  foreach(title IN LISTS reference_titles)
    list(FIND titles "${title}" at)
    list(FIND required_titles "${title}" required)
    if(at EQUAL -1)
      if(damaged STREQUAL "" OR NOT lost OR NOT required EQUAL -1)
        fail("${row}: the table \"${title}\" is missing:\n${again_err}\n${again_report}")
      endif()
    endif()
  endforeach()
  duration_of("${again_report}" ms)
  math(EXPR shortest "${reference_ms} - 500")
  if(ms LESS shortest)
    fail("${row}: the collection spans ${ms} ms, the uninterrupted one ${reference_ms} ms:\n${again_err}")
  endif()
  set(failures "${failures}" PARENT_SCOPE)
endfunction()

# Copies the uninterrupted run's files into <dir>.
function(copy_reference dir)
  file(REMOVE_RECURSE ${dir})
  file(MAKE_DIRECTORY ${dir})
  file(GLOB files ${WORK}/reference/run_*)
  file(COPY ${files} DESTINATION ${dir})
endfunction()

# The reference: an uninterrupted run, its operations, and its result read back.
function(make_reference)
  collect(reference ${WORK}/reference ${WORK}/reference.ops)
  if(NOT reference_status EQUAL 0)
    message(FATAL_ERROR "the uninterrupted run failed (${reference_status}):\n${reference_err}")
  endif()
  read_back(reference ${WORK}/reference)
  if(NOT reference_status EQUAL 0 OR reference_err MATCHES "incomplete")
    message(FATAL_ERROR "the uninterrupted run is not read whole (${reference_status}):\n${reference_err}")
  endif()
  tables_of("${reference_report}" titles)
  duration_of("${reference_report}" ms)
  list(LENGTH titles count)
  if(count LESS 5)
    message(FATAL_ERROR "the uninterrupted run's report has ${count} tables:\n${reference_report}")
  endif()
  set(reference_titles "${titles}" PARENT_SCOPE)
  set(reference_ms ${ms} PARENT_SCOPE)
  # The tables of the result read without its sections file: those the logs hold.
  copy_reference(${WORK}/unsectioned)
  file(REMOVE ${WORK}/unsectioned/run_sections.pv2)
  read_back(unsectioned ${WORK}/unsectioned)
  tables_of("${unsectioned_report}" titles)
  list(LENGTH titles count)
  if(count LESS 3)
    message(FATAL_ERROR "the result read without its sections file has ${count} tables:\n${unsectioned_err}")
  endif()
  set(unsectioned_titles "${titles}" PARENT_SCOPE)
endfunction()

# One row: the collection with the fault at the operation <line>.
#
# The sessions stop on their collectors' threads, in either order, and a session writes records
# at its stop only when some were left since its last flush: a write of an event log's records
# is made in some runs and not in others (its header, written again at the stop, and its close
# are made in every run). Such a row runs until its write is made, up to `attempts` times; where
# no run made it, the runs completed the log without it (its header was written again), and
# the row has nothing to fault: it says so and passes. Every other operation is reached in the
# first run, or the row fails.
function(fault_row line fault)
  set(row "${fault} at \"${line}\"")
  set(dir ${WORK}/row)
  set(attempts 1)
  set(log "")
  if(line MATCHES "^write ([^ ]+\\.etl) [0-9]+$")
    set(attempts 4)
    set(log "${CMAKE_MATCH_1}")
  endif()
  set(reached FALSE)
  set(completed FALSE)
  foreach(attempt RANGE 1 ${attempts})
    collect(faulted ${dir} ${dir}.ops ENDINGS_AT=${line} ENDINGS_FAULT=${fault})
    set(done "")
    if(EXISTS ${dir}.ops)
      file(STRINGS ${dir}.ops done)
    endif()
    list(FIND done "${line}" at)
    if(NOT at EQUAL -1)
      set(reached TRUE)
      break()
    endif()
    list(FIND done "header ${log} 1" at)
    if(NOT log STREQUAL "" AND NOT at EQUAL -1)
      set(completed TRUE)
    endif()
  endforeach()
  if(NOT reached AND completed)
    message("${row}: no run of ${attempts} wrote records of ${log} at its stop; nothing to fault")
    set(failures "${failures}" PARENT_SCOPE)
    return()
  endif()
  if(NOT reached)
    fail("${row}: the run did not reach it")
  elseif(fault STREQUAL "nospace" AND faulted_status EQUAL 0)
    fail("${row}: the collection whose disk filled succeeded:\n${faulted_err}")
  endif()
  judge("${row}" ${dir} "")
  set(failures "${failures}" PARENT_SCOPE)
endfunction()

function(read_ops file variable)
  file(STRINGS ${file} ops)
  list(LENGTH ops count)
  if(count LESS 10)
    message(FATAL_ERROR "the end of the run made ${count} file operations:\n${ops}")
  endif()
  set(${variable} "${ops}" PARENT_SCOPE)
endfunction()

# One damage row: <how> is "cut:<bytes>" (a negative count cuts that many from the end),
# "flip:<offset>" or "drop:<n>" (the n-th record of an event log removed, from 0). <without>:
# "nosections" removes the sections file as well. An info log's record the sections file
# holds too costs no table, whether it is removed or damaged in place; without the sections
# file, a data-file entry (naming a file of the result, or how its events are routed) costs
# none of the tables the logs hold.
function(damage_row file how without)
  set(row "${file} ${how}")
  set(dir ${WORK}/damaged)
  copy_reference(${dir})
  set(required_titles "")
  if(how MATCHES "^(drop|flip):" AND file STREQUAL "run_infoSession.etl")
    set(required_titles "${reference_titles}")
  endif()
  if(without STREQUAL "nosections")
    set(row "${row}, without run_sections.pv2")
    file(REMOVE ${dir}/run_sections.pv2)
    set(required_titles "${unsectioned_titles}")
  endif()
  file(SIZE ${dir}/${file} size)
  if(how MATCHES "^cut:(-?[0-9]+)$")
    set(length ${CMAKE_MATCH_1})
    if(length LESS 0)
      math(EXPR length "${size} + ${length}")
    endif()
    execute_process(COMMAND truncate -s ${length} ${dir}/${file} RESULT_VARIABLE done)
  elseif(how MATCHES "^drop:([0-9]+)$")
    execute_process(COMMAND ${RECORDS} ${WORK}/reference/${file} ${CMAKE_MATCH_1} ${dir}/${file} RESULT_VARIABLE done)
  elseif(how MATCHES "^flip:([0-9]+)$")
    execute_process(COMMAND sh -c "b=$(od -An -tu1 -j$1 -N1 \"$0\" | tr -d ' '); printf \"\\\\$(printf %o $((b ^ 0xff)))\" | dd of=\"$0\" bs=1 seek=$1 conv=notrunc 2>/dev/null"
        ${dir}/${file} ${CMAKE_MATCH_1} RESULT_VARIABLE done)
  endif()
  if(NOT done EQUAL 0)
    message(FATAL_ERROR "${row}: cannot damage the file")
  endif()
  string(REPLACE "." "\\." pattern "${file}")
  judge("${row}" ${dir} "${pattern}")
  set(failures "${failures}" PARENT_SCOPE)
endfunction()

# The damage rows: every result file cut to 0 bytes, to its header, to half, and by one byte;
# in every event log a byte flipped in the event header's timestamp and in the user data of
# the first record of each kind (the sample batches' stamp among them); a byte of the
# sections file flipped at each eighth of it; each record of the info log removed, and, with
# the sections file removed, each of its collector records (metadata type 4: the entries that
# name the result's files and route its events). <fast>: a row of each family; of the info log's, the entries naming the hardware
# log (with and without the sections file) and the sections file removed. In both, the info
# log's first message record made unreadable (its type's third byte flipped).
function(damage_rows fast variable)
  set(rows "")
  set(message_flipped FALSE)
  file(GLOB files RELATIVE ${WORK}/reference ${WORK}/reference/run_*)
  list(SORT files)
  foreach(file IN LISTS files)
    file(SIZE ${WORK}/reference/${file} size)
    math(EXPR half "${size} / 2")
    if(fast)
      if(file STREQUAL "run_sections.pv2")
        list(APPEND rows "${file}|cut:${half}")
      endif()
    else()
      list(APPEND rows "${file}|cut:0" "${file}|cut:${half}" "${file}|cut:-1")
      if(file MATCHES "\\.etl$")
        list(APPEND rows "${file}|cut:64")
      endif()
    endif()
    if(file MATCHES "\\.etl$")
      execute_process(COMMAND ${RECORDS} ${WORK}/reference/${file} OUTPUT_VARIABLE listing RESULT_VARIABLE listed)
      if(NOT listed EQUAL 0)
        message(FATAL_ERROR "cannot list the records of ${file}")
      endif()
      string(REPLACE "\n" ";" records "${listing}")
      set(kinds "")
      set(index -1)
      foreach(record IN LISTS records)
        if(NOT record MATCHES "^([0-9]+) ([0-9a-f]+-[0-9]+) ([0-9]+)( -?[0-9]+)?$")
          continue()
        endif()
        set(offset ${CMAKE_MATCH_1})
        set(kind ${CMAKE_MATCH_2})
        set(length ${CMAKE_MATCH_3})
        string(STRIP "${CMAKE_MATCH_4}" type)
        math(EXPR index "${index} + 1")
        if(file STREQUAL "run_infoSession.etl")
          set(entry FALSE)
          if(kind MATCHES "-3002$" AND type STREQUAL "4")
            set(entry TRUE)
          endif()
          if(NOT fast)
            list(APPEND rows "${file}|drop:${index}")
            if(entry)
              list(APPEND rows "${file}|drop:${index}|nosections")
            endif()
          else()
            math(EXPR at "${offset} + 112")
            file(READ ${WORK}/reference/${file} text OFFSET ${at} LIMIT ${length} HEX)
            # The entries naming the hardware log ("_hwSession") and the sections file
            # ("_sections"), with their text in hex.
            if(entry AND text MATCHES "5f687753657373696f6e$")
              list(APPEND rows "${file}|drop:${index}" "${file}|drop:${index}|nosections")
            elseif(entry AND text MATCHES "5f73656374696f6e73$")
              list(APPEND rows "${file}|drop:${index}")
            endif()
          endif()
          # The first message record made unreadable in place, its bytes all there.
          if(kind MATCHES "-3002$" AND type STREQUAL "0" AND NOT message_flipped)
            math(EXPR type_byte "${offset} + 112 + 6")
            list(APPEND rows "${file}|flip:${type_byte}")
            set(message_flipped TRUE)
          endif()
        endif()
        list(FIND kinds ${kind} seen)
        if(NOT seen EQUAL -1)
          continue()
        endif()
        list(APPEND kinds ${kind})
        # The third byte of the event's own timestamp, and of the user data: a sample batch
        # begins with its stamp (high word, low word), whose low word's third byte moves it
        # by about a second.
        math(EXPR stamp "${offset} + 16 + 2")
        math(EXPR data "${offset} + 112 + 6")
        if(fast)
          if(file STREQUAL "run_hwSession.etl" AND length GREATER 8)
            list(APPEND rows "${file}|flip:${data}")
          endif()
        else()
          list(APPEND rows "${file}|flip:${stamp}")
          if(length GREATER 8)
            list(APPEND rows "${file}|flip:${data}")
          endif()
        endif()
      endforeach()
    elseif(NOT fast)
      foreach(eighth RANGE 1 7)
        math(EXPR at "${size} * ${eighth} / 8")
        list(APPEND rows "${file}|flip:${at}")
      endforeach()
    endif()
  endforeach()
  set(${variable} "${rows}" PARENT_SCOPE)
endfunction()

if(NOT DEFINED SHARDS)
  set(SHARD 0)
  set(SHARDS 1)
endif()
string(TIMESTAMP began "%s")
set(rows_run 0)
if(MODE STREQUAL "record")
  make_reference()
  file(COPY_FILE ${WORK}/reference.ops ${OPS})
  return()
endif()
make_reference()
if(MODE STREQUAL "faults" OR MODE STREQUAL "fast")
  if(MODE STREQUAL "faults")
    read_ops(${OPS} ops)
  else()
    read_ops(${WORK}/reference.ops ops)
    # The families: the info log's end written and renamed, the sections file written and
    # renamed, a session's stop, and the report.
    set(chosen "")
    foreach(wanted "^write run_infoSession\\.etl\\.part 2$" "^rename run_infoSession\\.etl 1$"
                   "^write run_sections\\.pv2\\.part 1$" "^rename run_sections\\.pv2 1$"
                   "^header run_hwSession\\.etl 1$" "^open run\\.csv(\\.part)? 1$")
      foreach(op IN LISTS ops)
        if(op MATCHES "${wanted}")
          list(APPEND chosen "${op}")
          break()
        endif()
      endforeach()
    endforeach()
    list(LENGTH chosen count)
    if(NOT count EQUAL 6)
      message(FATAL_ERROR "the end of the run lacks operations of a family: ${chosen}\n${ops}")
    endif()
    set(ops "${chosen}")
  endif()
  set(index 0)
  foreach(op IN LISTS ops)
    math(EXPR mine "${index} % ${SHARDS}")
    math(EXPR index "${index} + 1")
    if(MODE STREQUAL "faults" AND NOT mine EQUAL SHARD)
      continue()
    endif()
    fault_row("${op}" kill)
    fault_row("${op}" nospace)
    math(EXPR rows_run "${rows_run} + 2")
  endforeach()
elseif(MODE STREQUAL "damage" OR MODE STREQUAL "damage-fast")
  if(MODE STREQUAL "damage")
    damage_rows(FALSE rows)
  else()
    damage_rows(TRUE rows)
  endif()
  foreach(entry IN LISTS rows)
    string(REPLACE "|" ";" fields "${entry}")
    list(GET fields 0 file)
    list(GET fields 1 how)
    set(without "")
    list(LENGTH fields count)
    if(count GREATER 2)
      list(GET fields 2 without)
    endif()
    damage_row(${file} ${how} "${without}")
    math(EXPR rows_run "${rows_run} + 1")
  endforeach()
else()
  message(FATAL_ERROR "unknown MODE ${MODE}")
endif()
string(TIMESTAMP ended "%s")
math(EXPR seconds "${ended} - ${began}")
message("${rows_run} rows in ${seconds} s")
if(NOT failures STREQUAL "")
  message(FATAL_ERROR "failed rows:\n${failures}")
endif()
