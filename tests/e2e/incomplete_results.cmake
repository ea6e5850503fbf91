# Results that are cut, damaged or left by a killed collection, read back with -i (a result
# read in part gives its reports, and the run fails: status 255):
#   1. a demo collection killed with SIGKILL at 3 s of 10 gives a C-state table of about
#      2 s, with one line saying that the result is incomplete and why, the skin
#      temperatures that the file collector read into its temporary section, a PCH SLP-S0
#      table within a second of the C-state one, from the counter's reading kept on the disk
#      every second, and the MSR dump, whose end reading a killed run cannot have, named in
#      that line; the killed result converted into a ".pv2" result is incomplete for the same
#      causes;
#   2. every whole record of a damaged result is reported, and the loss is said at the
#      default verbosity and in the report, naming the file; an info log without system
#      metadata is rebuilt from the sections file, and a result that has it in neither fails
#      with a message naming the file;
#   3. a collection killed the moment its sections file appears is reported whole, from the
#      temporary sections it was being made from;
#   4. a collection killed once its hardware log holds records, whose -o names the result of
#      an earlier run, reports its own records only, none of the earlier run's, and says that
#      the earlier run's sections file is left out;
#   5. a collection killed before its first sample (the moment its hardware log, or its extra
#      session's log, appears) reports the tables that need no sample: the S0ix substate
#      requirements and the package C-state configuration, from what its set-up recorded;
#   6. a collection of an OS feature killed once its kernel log holds events has no rundown of
#      the names of processes, threads and modules: its one loss line says so and what its
#      tables show instead, and names no sections file, which such a run never writes;
#   7. -i given a file of a result reads the result it belongs to, and says so; given a
#      session log whose info log has gone, it names the result and the missing info log.
#
#   cmake -DPAVRIT=<program> -DWORK=<dir> -DMACHINE=<model> -DKILL_ON_FILE=<e2e_kill_on_file>
#         -P incomplete_results.cmake

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
set(environment --unset=PAVRIT_BASE_DIR --unset=PW_DO_DEBUG_OUTPUT PAVRIT_STATE_DIR=${WORK}/state
  PAVRIT_MACHINE=${MACHINE})

# Runs pavrit; its status, standard output and error in <prefix>_status, _out and _err.
function(run_pavrit prefix)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env ${environment} ${ARGN}
    WORKING_DIRECTORY ${WORK} TIMEOUT 120
    OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status)
  set(${prefix}_status "${status}" PARENT_SCOPE)
  set(${prefix}_out "${out}" PARENT_SCOPE)
  set(${prefix}_err "${err}" PARENT_SCOPE)
endfunction()

function(expect_match name text pattern)
  if(NOT "${text}" MATCHES "${pattern}")
    message(FATAL_ERROR "${name}: \"${pattern}\" not found in:\n${text}")
  endif()
endfunction()

# The total time of the core C-state table of a report, in hundredths of a millisecond.
function(table_msec file variable)
  file(READ ${file} text)
  string(REGEX MATCH "Residency \\(Time\\)\nC-State, core0 Residency \\(msec\\)\n[-, ]+\n([^\n]*)\n([^\n]*)\n([^\n]*)\n"
    table "${text}")
  if(table STREQUAL "")
    message(FATAL_ERROR "${file} has no core C-state time table:\n${text}")
  endif()
  set(sum 0)
  foreach(row "${CMAKE_MATCH_1}" "${CMAKE_MATCH_2}" "${CMAKE_MATCH_3}")
    if(NOT row MATCHES ", *([0-9]+)\\.([0-9][0-9]) *$")
      message(FATAL_ERROR "no time in row \"${row}\"")
    endif()
    math(EXPR sum "${sum} + ${CMAKE_MATCH_1} * 100 + ${CMAKE_MATCH_2}")
  endforeach()
  set(${variable} ${sum} PARENT_SCOPE)
endfunction()

# 1. A collection of 10 s killed at 3 s: 2.4 s after its sessions' files appear, which takes
#    about 0.6 s (longer in a sanitizer build, whose start is slow).
execute_process(COMMAND ${CMAKE_COMMAND} -E env ${environment}
  sh -c "${PAVRIT} -f core-cstates -f skin-temp -f pch-slps0 -f dump-msr -t 10 -o killed/run >/dev/null 2>&1 & pid=$!; n=0; while [ ! -e killed/run_infoSession.etl ] && [ $n -lt 300 ]; do sleep 0.1; n=$((n + 1)); done; sleep 2.4; kill -9 $pid; wait $pid; exit 0"
  WORKING_DIRECTORY ${WORK} TIMEOUT 60)
run_pavrit(killed ${PAVRIT} -i killed/run.etl -o killed/again)
if(NOT killed_status EQUAL 255 OR NOT EXISTS ${WORK}/killed/again.csv)
  message(FATAL_ERROR "the killed run's result is not read (${killed_status}):\n${killed_out}\n${killed_err}")
endif()
# The loss is said once, in one line (the MSR dump prints its values on the error stream).
set(note "WARNING: the result killed/run.etl is incomplete: killed/run_infoSession.etl has no end record: the collection did not end; killed/run_sections.pv2 was not written: the collectors' sections are read from their temporary files, up to their last second; dump-msr has no end readings: they are taken only when a collection ends\n")
string(FIND "${killed_err}" "${note}" at)
string(REGEX MATCHALL "WARNING" warnings "${killed_err}")
list(LENGTH warnings warning_count)
if(at EQUAL -1 OR NOT warning_count EQUAL 1)
  message(FATAL_ERROR "unexpected messages:\n${killed_err}")
endif()
file(READ ${WORK}/killed/again.csv report)
expect_match("the killed run's report" "${report}" "WARNING: the result killed/run.etl is incomplete")
# The file collector's records reached its temporary section every second.
expect_match("the killed run's report" "${report}" "Temperature Summary - Sampled: Min/Max/Avg\n[^\n]*\n[-, ]+\n[^\n]+")
table_msec(${WORK}/killed/again.csv killed_msec)
# About two seconds: the sessions write what they hold at least once a second.
if(killed_msec LESS 150000 OR killed_msec GREATER 300000)
  message(FATAL_ERROR "the killed run's table spans ${killed_msec} hundredths of a millisecond, not about 2 s")
endif()
# The SLP-S0 counter, read by the driver only at the begin and the end, is reported up to its
# last second too.
string(REGEX MATCH "PCH SLP-S0 States, [^\n]*\n[-, ]+\nNot in SLP-S0 *, *[0-9.]+ *, *([0-9]+)\\.([0-9][0-9]) *\nSLP-S0 *, *[0-9.]+ *, *([0-9]+)\\.([0-9][0-9]) *\n"
  slp_table "${report}")
if(slp_table STREQUAL "")
  message(FATAL_ERROR "the killed run's report has no PCH SLP-S0 table:\n${report}")
endif()
math(EXPR slp_msec "(${CMAKE_MATCH_1} + ${CMAKE_MATCH_3}) * 100 + ${CMAKE_MATCH_2} + ${CMAKE_MATCH_4}")
# Its last reading and the C-states' last samples each lie within a second of the kill.
math(EXPR slp_apart "${slp_msec} - ${killed_msec}")
if(slp_msec LESS 90000 OR slp_apart LESS -110000 OR slp_apart GREATER 110000)
  message(FATAL_ERROR "the killed run's SLP-S0 table spans ${slp_msec} hundredths of a millisecond, the C-state "
    "table ${killed_msec}")
endif()

# A reading stamped 0 put first in the kept end readings (a checkpoint record never taken) is
# left out and said: the run's span stays the killed run's own.
file(REMOVE_RECURSE ${WORK}/stamped0)
file(COPY ${WORK}/killed/ DESTINATION ${WORK}/stamped0)
file(GLOB checkpoint ${WORK}/stamped0/PVKernelCollector_tmp_*)
execute_process(COMMAND sh -c "f=$0; len=$(od -An -tu2 -j60 -N2 $f | tr -d ' '); { head -c 47 $f; printf '\\0\\0\\0\\0\\0\\0\\0\\0'; dd if=$f bs=1 skip=55 count=$((7 + len)) 2>/dev/null; tail -c +48 $f; } > $f.new && mv $f.new $f"
    ${checkpoint} RESULT_VARIABLE stamped)
if(NOT stamped EQUAL 0)
  message(FATAL_ERROR "cannot stamp a reading 0 in ${checkpoint}")
endif()
run_pavrit(stamped0 ${PAVRIT} -i stamped0/run.etl -o stamped0/again)
expect_match("a reading stamped 0" "${stamped0_err}" "PVKernelCollector_tmp_[0-9_]+: 1 records stamped before the collection began \\(a reading never taken\\) are left out")
file(READ ${WORK}/stamped0/again.csv stamped0_report)
string(REGEX MATCH "Collection duration \\(sec\\): [0-9.]+" stamped0_duration "${stamped0_report}")
string(REGEX MATCH "Collection duration \\(sec\\): [0-9.]+" killed_duration "${report}")
if(NOT stamped0_status EQUAL 255 OR killed_duration STREQUAL "" OR NOT stamped0_duration STREQUAL killed_duration)
  message(FATAL_ERROR "with a reading stamped 0: \"${stamped0_duration}\", without: \"${killed_duration}\" "
    "(${stamped0_status})")
endif()

# The killed result converted into a ".pv2" result keeps its note: the converted file is read as
# incomplete, for the same causes.
run_pavrit(converted_killed ${PAVRIT} -i killed/run.etl --convert-to-pv2 -o killed/converted)
run_pavrit(converted_read ${PAVRIT} -i killed/converted.pv2 -o killed/converted_again)
string(REPLACE "the result killed/run.etl" "the result killed/converted.pv2" converted_note "${note}")
string(FIND "${converted_read_err}" "${converted_note}" at)
if(NOT converted_killed_status EQUAL 255 OR NOT converted_read_status EQUAL 255 OR at EQUAL -1)
  message(FATAL_ERROR "the converted killed result does not say it is incomplete (${converted_killed_status}, "
    "${converted_read_status}):\n${converted_read_err}")
endif()

# 2. A whole result, and its companion converted into a ".pv2" result, damaged in turn.
run_pavrit(whole ${PAVRIT} -f core-cstates -t 2 -o whole/run)
run_pavrit(converted ${PAVRIT} -i whole/run.etl --convert-to-pv2 -o whole/converted)
if(NOT whole_status EQUAL 0 OR NOT converted_status EQUAL 0)
  message(FATAL_ERROR "the whole result could not be made:\n${whole_err}\n${converted_err}")
endif()

# Each case: name, result read, damage (truncate's size argument, or "remove"), damaged
# file, expected status, expected message (a pattern), whether a report is written.
set(cases
  "hw_log_cut_by_a_byte|run.etl|-1|run_hwSession.etl|255|WARNING: the result d/run\\.etl is incomplete: d/run_hwSession\\.etl: the file ends inside the event record at offset [0-9]+ \\([0-9]+ bytes cut\\) after [0-9]+ whole events. d/run_hwSession\\.etl: its records end at [0-9.]+ ms of the collection's [0-9.]+ ms: the samples of the last [0-9.]+ ms are lost, and every table built from them gives that time as not measured\n|yes"
  "sections_missing|run.etl|remove|run_sections.pv2|255|WARNING: the result d/run\\.etl is incomplete: d/run_sections\\.pv2 is missing: the collectors' sections are lost\n|yes"
  "info_log_without_metadata|run.etl|64|run_infoSession.etl|255|WARNING: the result d/run\\.etl is incomplete: d/run_infoSession\\.etl holds no system metadata: the run's metadata is taken from d/run_sections\\.pv2\n|yes"
  "info_log_and_sections_without_metadata|run.etl|64|run_infoSession.etl run_sections.pv2|255|ERROR: d/run_infoSession\\.etl holds no system metadata: the result d/run\\.etl cannot be read\\.\n|no"
  "pv2_cut_short|converted.pv2|-400|converted.pv2|255|WARNING: the result d/converted\\.pv2 is incomplete: d/converted\\.pv2 ends 400 bytes before the end of a collector section \\([0-9]+ bytes of a record cut short are lost\\)\n|yes"
  "pv2_cut_in_its_metadata|converted.pv2|100|converted.pv2|255|ERROR: d/converted\\.pv2 ends [0-9]+ bytes before the end of a metadata section: the result cannot be read\n|no")
foreach(entry IN LISTS cases)
  string(REPLACE "|" ";" fields "${entry}")
  list(GET fields 0 name)
  list(GET fields 1 result)
  list(GET fields 2 damage)
  list(GET fields 3 damaged)
  list(GET fields 4 expected_status)
  list(GET fields 5 expected_message)
  list(GET fields 6 reported)
  file(REMOVE_RECURSE ${WORK}/d)
  file(GLOB whole_files ${WORK}/whole/run_*.etl ${WORK}/whole/run_sections.pv2 ${WORK}/whole/converted.pv2)
  file(COPY ${whole_files} DESTINATION ${WORK}/d)
  string(REPLACE " " ";" damaged "${damaged}")
  foreach(one IN LISTS damaged)
    if(damage STREQUAL "remove")
      file(REMOVE ${WORK}/d/${one})
    else()
      execute_process(COMMAND truncate -s ${damage} ${WORK}/d/${one} RESULT_VARIABLE cut)
      if(NOT cut EQUAL 0)
        message(FATAL_ERROR "${name}: cannot cut ${one}")
      endif()
    endif()
  endforeach()
  run_pavrit(case ${PAVRIT} -i d/${result} -o d/report)
  if(NOT case_status EQUAL expected_status)
    message(FATAL_ERROR "${name}: status ${case_status}, expected ${expected_status}:\n${case_out}\n${case_err}")
  endif()
  expect_match("${name}" "${case_err}" "${expected_message}")
  if(reported)
    file(READ ${WORK}/d/report.csv report)
    expect_match("${name}: the report" "${report}" "is incomplete")
    table_msec(${WORK}/d/report.csv ignored)
  elseif(EXISTS ${WORK}/d/report.csv)
    message(FATAL_ERROR "${name}: a report was written")
  endif()
endforeach()

# 3. Killed while it writes its sections file, at the end of a 2 s run.
#    The signal goes in the middle of that file's writing: one sent when the file appears may
#    come after a loaded machine has written and renamed it.
file(MAKE_DIRECTORY ${WORK}/sections_kill)
execute_process(COMMAND ${CMAKE_COMMAND} -E env ${environment} ${KILL_ON_FILE} ${WORK}/sections_kill
    run_sections.pv2.part pipe 9 ${PAVRIT} -f core-cstates -f skin-temp -f pch-slps0 -t 2 -o sections_kill/run
  WORKING_DIRECTORY ${WORK} TIMEOUT 60 OUTPUT_QUIET ERROR_QUIET RESULT_VARIABLE killed)
if(NOT killed EQUAL 0)
  message(FATAL_ERROR "the run ended before it wrote its sections file (${killed})")
endif()
run_pavrit(sections_kill ${PAVRIT} -i sections_kill/run.etl -o sections_kill/again)
if(NOT sections_kill_status EQUAL 255)
  message(FATAL_ERROR "a run killed while writing its sections is not read (${sections_kill_status}):\n"
    "${sections_kill_out}\n${sections_kill_err}")
endif()
file(READ ${WORK}/sections_kill/again.csv report)
expect_match("the run killed while writing its sections" "${report}"
  "Temperature Summary - Sampled: Min/Max/Avg\n[^\n]*\n[-, ]+\n[^\n]+")
expect_match("the run killed while writing its sections" "${report}" "PCH SLP-S0 States, ")
table_msec(${WORK}/sections_kill/again.csv sections_msec)
if(sections_msec LESS 180000 OR sections_msec GREATER 220000)
  message(FATAL_ERROR "the run killed while writing its sections spans ${sections_msec} hundredths of a millisecond, not 2 s")
endif()

# 3b. Killed the moment the sections file is renamed into place: its end is recorded by then, so
#     the result reads as a run that ended.
# A 2 s run into <folder>/run killed the moment a file named <name> appears in the folder.
function(kill_when_sections_appear folder name)
  file(MAKE_DIRECTORY ${WORK}/${folder})
  execute_process(COMMAND ${CMAKE_COMMAND} -E env ${environment} ${KILL_ON_FILE} ${WORK}/${folder}
      "${name}" 0 9 ${PAVRIT} -f core-cstates -f skin-temp -f pch-slps0 -t 2 -o ${folder}/run
    WORKING_DIRECTORY ${WORK} TIMEOUT 60 OUTPUT_QUIET ERROR_QUIET RESULT_VARIABLE killed)
  if(NOT killed EQUAL 0)
    message(FATAL_ERROR "the run ended before ${name} appeared (${killed})")
  endif()
endfunction()
kill_when_sections_appear(renamed_kill "run_sections.pv2")
run_pavrit(renamed_kill ${PAVRIT} -i renamed_kill/run.etl -o renamed_kill/again)
if(NOT renamed_kill_status EQUAL 0 OR renamed_kill_err MATCHES "did not end|no end record|incomplete")
  message(FATAL_ERROR "a run killed after its sections file was renamed is not read as one that ended "
    "(${renamed_kill_status}):\n${renamed_kill_out}\n${renamed_kill_err}")
endif()
file(READ ${WORK}/renamed_kill/again.csv report)
expect_match("the run killed after its sections file was renamed" "${report}" "PCH SLP-S0 States, ")

# 4. The same -o twice: a whole run of 2 s, then one of 10 s killed once its hardware log holds
#    records (written at least once a second).
run_pavrit(earlier ${PAVRIT} -f skin-temp -f core-cstates -t 2 -o reused/x)
if(NOT earlier_status EQUAL 0)
  message(FATAL_ERROR "the earlier run failed:\n${earlier_err}")
endif()
file(COPY_FILE ${WORK}/reused/x_sections.pv2 ${WORK}/earlier_sections.pv2)
execute_process(COMMAND ${CMAKE_COMMAND} -E env ${environment} ${KILL_ON_FILE} ${WORK}/reused
    x_hwSession.etl 64 9 ${PAVRIT} -f skin-temp -f core-cstates -t 10 -o reused/x
  WORKING_DIRECTORY ${WORK} TIMEOUT 60 OUTPUT_QUIET ERROR_QUIET RESULT_VARIABLE killed_reused)
if(NOT killed_reused EQUAL 0)
  message(FATAL_ERROR "the later run ended before its hardware log held records (${killed_reused})")
endif()
# The later run removed the earlier run's sections file when it began; one put back beside it
# (as a copy from elsewhere would be) is refused as another run's.
if(EXISTS ${WORK}/reused/x_sections.pv2)
  message(FATAL_ERROR "the earlier run's sections file stays beside the later run's logs")
endif()
file(COPY_FILE ${WORK}/earlier_sections.pv2 ${WORK}/reused/x_sections.pv2)
run_pavrit(reused ${PAVRIT} -i reused/x.etl -o reused/again)
if(NOT reused_status EQUAL 255)
  message(FATAL_ERROR "the killed run is not read (${reused_status}):\n${reused_out}\n${reused_err}")
endif()
expect_match("the killed run" "${reused_err}"
  "reused/x_sections\\.pv2 is another run's \\([0-9]+-[0-9]+, this run is [0-9]+-[0-9]+\\) and is left out: the collectors' sections are read from their temporary files")
# The killed run begins after the earlier one ended: none of the earlier run's records is read.
file(READ ${WORK}/reused/x.csv earlier_report)
file(READ ${WORK}/reused/again.csv killed_report)
string(REGEX MATCH "Collection end timestamp: ([0-9]+)" ignored "${earlier_report}")
set(earlier_end ${CMAKE_MATCH_1})
string(REGEX MATCH "Collection begin timestamp: ([0-9]+)" ignored "${killed_report}")
set(killed_begin ${CMAKE_MATCH_1})
if(earlier_end STREQUAL "" OR killed_begin STREQUAL "" OR NOT killed_begin GREATER earlier_end)
  message(FATAL_ERROR "the killed run begins at ${killed_begin}, before the earlier run's end ${earlier_end}")
endif()
expect_match("the killed run's report" "${killed_report}"
  "Temperature Summary - Sampled: Min/Max/Avg\n[^\n]*\n[-, ]+\n[^\n]+")

# 5. Killed the moment a session log appears: no sample has reached the result.
foreach(moment run_hwSession.etl run_extraSession.etl)
  file(REMOVE_RECURSE ${WORK}/first_second)
  file(MAKE_DIRECTORY ${WORK}/first_second)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env ${environment} ${KILL_ON_FILE} ${WORK}/first_second ${moment} 0 9
      ${PAVRIT} -f s0ix-subs-req -f s0ix-subs-res -f cpu-pkgc-cfg -t 30 -o first_second/run
    WORKING_DIRECTORY ${WORK} TIMEOUT 60 OUTPUT_QUIET ERROR_QUIET RESULT_VARIABLE killed_first)
  if(NOT killed_first EQUAL 0)
    message(FATAL_ERROR "${moment}: the run ended before the file appeared (${killed_first})")
  endif()
  run_pavrit(first ${PAVRIT} -i first_second/run.etl -o first_second/again)
  if(NOT first_status EQUAL 255)
    message(FATAL_ERROR "${moment}: the killed run is not read (${first_status}):\n${first_out}\n${first_err}")
  endif()
  if(first_err MATCHES "Feature (s0ix-subs-req|cpu-pkgc-cfg) gave no report")
    message(FATAL_ERROR "${moment}: ${first_err}")
  endif()
  file(READ ${WORK}/first_second/again.csv report)
  expect_match("${moment}" "${report}" "S0ix Substate LPM0 Requirements\nComponent, B/D/F\\(dec\\), [^\n]+\n[-, ]+\nXHCI ")
  expect_match("${moment}" "${report}" "CPU Package C-State Configuration\n=+\n\nPkgC State Limit: ")
endforeach()

# 6. Killed once the kernel session's log holds events.
file(MAKE_DIRECTORY ${WORK}/names)
execute_process(COMMAND ${CMAKE_COMMAND} -E env ${environment} ${KILL_ON_FILE} ${WORK}/names run_osSession.etl 64 9
    ${PAVRIT} -f os-cpu-cstate -t 30 -o names/run
  WORKING_DIRECTORY ${WORK} TIMEOUT 60 OUTPUT_QUIET ERROR_QUIET RESULT_VARIABLE killed_names)
run_pavrit(names ${PAVRIT} -i names/run.etl -o names/again)
if(NOT killed_names EQUAL 0 OR NOT names_status EQUAL 255)
  message(FATAL_ERROR "the OS run killed (${killed_names}) is not read (${names_status}):\n${names_err}")
endif()
expect_match("the OS run killed" "${names_err}" "WARNING: the result names/run\\.etl is incomplete: [^\n]*names/run_osSession\\.etl has no rundown, which is written when a collection ends: the tables of the OS session's features name the processes, threads and kernel modules that were running when it began by their ids only")
if(names_err MATCHES "_sections\\.pv2")
  message(FATAL_ERROR "the OS run killed, whose collectors write no section, is told of a sections file:\n${names_err}")
endif()

# 7. The files of the whole result of section 2, each given to -i.
file(READ ${WORK}/whole/run.csv whole_report)
foreach(member run_infoSession.etl run_hwSession.etl run_extraSession.etl run_sections.pv2)
  run_pavrit(member ${PAVRIT} -i whole/${member} -o member/report)
  if(NOT member_status EQUAL 0 OR member_err MATCHES "gave no report")
    message(FATAL_ERROR "${member}: the result it belongs to is not read (${member_status}):\n${member_err}")
  endif()
  expect_match("${member}" "${member_err}" "WARNING: whole/${member} is the [a-zA-Z' ]+ of the result whole/run\\.etl: that result is read\n")
  table_msec(${WORK}/member/report.csv member_msec)
  table_msec(${WORK}/whole/run.csv whole_msec)
  if(NOT member_msec EQUAL whole_msec)
    message(FATAL_ERROR "${member}: the C-state table spans ${member_msec}, the result's ${whole_msec}")
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK}/lone)
file(COPY ${WORK}/whole/run_hwSession.etl DESTINATION ${WORK}/lone)
run_pavrit(lone ${PAVRIT} -i lone/run_hwSession.etl -o lone/report)
if(NOT lone_status EQUAL 255)
  message(FATAL_ERROR "a session log alone is read (${lone_status}):\n${lone_err}")
endif()
expect_match("a session log alone" "${lone_err}" "ERROR: lone/run_hwSession\\.etl is the hardware session's log of the result lone/run\\.etl, which -i reads by that name; its info log lone/run_infoSession\\.etl is missing")
