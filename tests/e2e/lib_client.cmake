# The example client of the embedding library on the demo machine, in an empty directory:
# it lists the machine and the continuous features, collects two features continuously
# through the library writer (deliveries every 500 ms for 3 s), then the first one timed
# with the summary report, and shuts down. Checked: its lines, that every point is counted,
# the help file of the continuous listing, the summary report, and the two log files of the
# working directory, present while it runs and gone after.
#
# The features are the client's: display-rr, a sampled value that steps between two refresh
# rates, and pch-ivr-state, a sampled residency (VALUE_FEATURE, VALUES; RESIDENCY_FEATURE,
# DESCRIPTORS; REPORT, the title of the value feature's summary).
#
#   cmake -DCLIENT=<pavrit-lib-client> -DWORK=<dir> -DMACHINE=<model> -P lib_client.cmake

set(VALUE_FEATURE DISPLAY-RR)
set(VALUE_DESCRIPTION "Display Refresh Rate |  |  | SAMPLED_VALUE | ")
set(VALUES "48 60")
set(RESIDENCY_FEATURE PCH-IVR-STATE)
set(RESIDENCY_DESCRIPTION "PCH Idle Voltage Reduction (IVR) | Time | usec | SAMPLED_RESIDENCY | ")
set(DESCRIPTORS "IVR1 IVR2 No IVR")
set(REPORT "Display Refresh Rate Summary - Sampled: Histogram")

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
# The client runs in the background; two seconds in, the working directory is listed.
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env --unset=PAVRIT_BASE_DIR --unset=PW_DO_DEBUG_OUTPUT
    PAVRIT_STATE_DIR=${WORK}/state PAVRIT_MACHINE=${MACHINE}
    sh -c "'${CLIENT}' > out.txt 2> err.txt & client=$!; sleep 2; ls lib-work > during.txt; wait $client"
  WORKING_DIRECTORY ${WORK} TIMEOUT 120 RESULT_VARIABLE status)
file(READ ${WORK}/out.txt out)
file(READ ${WORK}/err.txt err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "pavrit-lib-client ended with ${status}:\n${out}\n${err}")
endif()

function(expect_line line)
  string(FIND "${out}" "\n${line}\n" at)
  if(at EQUAL -1)
    string(FIND "${out}" "${line}\n" first)
    if(NOT first EQUAL 0)
      message(FATAL_ERROR "line \"${line}\" not printed:\n${out}")
    endif()
  endif()
endfunction()

expect_line("API version: 0.0.4")
expect_line("FMS: 0x6.0x8c.0x1")
expect_line("Platform name: FMS=VESSAMOR,PCH=QRFLP,PMT=QRSPB2,PMT=QRSDFB2")
expect_line("OS version: 10.0 build 19045.3803")
string(TOLOWER "${VALUE_FEATURE}" value_name)
string(TOLOWER "${RESIDENCY_FEATURE}" residency_name)
if(NOT out MATCHES "\ncontinuous features: [^\n]*${value_name}[,\n]" OR
   NOT out MATCHES "\ncontinuous features: [^\n]*${residency_name}[,\n]")
  message(FATAL_ERROR "the continuous features lack ${value_name} or ${residency_name}:\n${out}")
endif()
foreach(description "${VALUE_FEATURE} | ${VALUE_DESCRIPTION}" "${RESIDENCY_FEATURE} | ${RESIDENCY_DESCRIPTION}")
  string(REGEX REPLACE "([][|().*+?^$])" "\\\\\\1" pattern "${description}")
  if(NOT out MATCHES "\ndescription [0-9]+: ${pattern}\n")
    message(FATAL_ERROR "no description \"${description}\":\n${out}")
  endif()
endforeach()
expect_line("run 1: state 2")
expect_line("run 1: state 3")
# One delivery per 500 ms quantum, and the last flush.
if(NOT out MATCHES "\nrun 1: ([67]) bundles, ([0-9]+) points\n")
  message(FATAL_ERROR "not 6 or 7 deliveries:\n${out}")
endif()
set(points ${CMAKE_MATCH_2})
string(REGEX MATCHALL "\npoint [^\n]*" point_lines "${out}")
list(LENGTH point_lines printed_points)
if(NOT printed_points EQUAL points OR points EQUAL 0)
  message(FATAL_ERROR "${points} points counted, ${printed_points} printed")
endif()
expect_line("run 1: ${VALUE_FEATURE} values: ${VALUES}")
expect_line("run 1: ${RESIDENCY_FEATURE} descriptors: ${DESCRIPTORS}")
expect_line("run 1: every point described: yes")
expect_line("run 1: timestamps grow: yes")
expect_line("run 2: done")

# The help file holds the listing of continuous collection.
file(READ ${WORK}/PavritHelp.json help)
string(JSON formats GET "${help}" "Post-processing Options" "--result" "options")
foreach(format lib json)
  string(JSON entry ERROR_VARIABLE missing GET "${formats}" ${format})
  if(missing)
    message(FATAL_ERROR "PavritHelp.json lacks the format ${format}")
  endif()
endforeach()
string(JSON entry ERROR_VARIABLE missing GET "${formats}" zelvo)
if(NOT missing)
  message(FATAL_ERROR "PavritHelp.json names zelvo, which does not work continuously")
endif()

file(READ ${WORK}/PavritOutput.csv report)
string(FIND "${report}" "${REPORT}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "PavritOutput.csv lacks \"${REPORT}\":\n${report}")
endif()

file(READ ${WORK}/during.txt during)
if(NOT during MATCHES "_stderr_api_log.txt" OR NOT during MATCHES "_stdout_api_log.txt")
  message(FATAL_ERROR "the log files were not there while the client ran:\n${during}")
endif()
foreach(log _stdout_api_log.txt _stderr_api_log.txt)
  if(EXISTS ${WORK}/lib-work/${log})
    message(FATAL_ERROR "lib-work/${log} is left after the client ended")
  endif()
endforeach()
