# A command line too long to be stored whole only describes the run: the collection is kept,
# the user is told once, and the report of the stored result shows the command line shortened
# with a note where arguments are cut or left out. Each case launches a program with -p.
#
#   cmake -DPAVRIT=<program> -DWORK=<dir> -DMACHINE=<model> -P long_command_line.cmake

cmake_minimum_required(VERSION 3.16)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
set(environment --unset=PAVRIT_BASE_DIR --unset=PW_DO_DEBUG_OUTPUT PAVRIT_STATE_DIR=${WORK}/state
  PAVRIT_MACHINE=${MACHINE})

# One argument of 65,000 bytes; 70,000 one-byte arguments (more than a 16-bit count); twenty
# arguments of 1,000 bytes (more bytes than a result keeps).
string(REPEAT "x" 65000 long_argument)
string(REPEAT "y;" 69999 many_arguments)
string(APPEND many_arguments "y")
string(REPEAT "z" 1000 kilobyte)
string(REPEAT "${kilobyte};" 19 kilobytes)
string(APPEND kilobytes "${kilobyte}")
# Each case: name, the variable holding the arguments, the note that ends the stored line.
set(cases
  "one_long_argument|long_argument|x\\.\\.\\.\\[65000 bytes, shortened\\] \n"
  "seventy_thousand_arguments|many_arguments| y \\.\\.\\.\\[69753 more arguments, 69753 bytes, left out\\] \n"
  "twenty_kilobytes|kilobytes|z \\.\\.\\.\\[12 more arguments, 12000 bytes, left out\\] \n")
foreach(entry IN LISTS cases)
  string(REPLACE "|" ";" fields "${entry}")
  list(GET fields 0 name)
  list(GET fields 1 variable)
  list(GET fields 2 note)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env ${environment}
      ${PAVRIT} -f core-cstates -o ${name}/run -p /bin/sh -c "sleep 1" ${${variable}}
    WORKING_DIRECTORY ${WORK} TIMEOUT 120 OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR NOT err MATCHES "WARNING: the command line \\([0-9]+ arguments, [0-9]+ bytes\\) is longer than a result keeps: it is stored shortened")
    message(FATAL_ERROR "${name}: status ${status}:\n${out}\n${err}")
  endif()
  if(err MATCHES "ERROR")
    message(FATAL_ERROR "${name}: the collection was not stored whole:\n${err}")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E env ${environment} ${PAVRIT} -i ${name}/run.etl -o ${name}/again
    WORKING_DIRECTORY ${WORK} TIMEOUT 120 OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR NOT EXISTS ${WORK}/${name}/again.csv)
    message(FATAL_ERROR "${name}: the stored result is not read (${status}):\n${out}\n${err}")
  endif()
  file(READ ${WORK}/${name}/again.csv report)
  if(NOT report MATCHES "Command line options: -f core-cstates -o ${name}/run -p /bin/sh -c sleep 1 [^\n]*${note}")
    string(SUBSTRING "${report}" 0 2000 head)
    message(FATAL_ERROR "${name}: the stored command line does not end with the note:\n${head}")
  endif()
  if(NOT report MATCHES "Residency \\(Time\\)\nC-State, core0 Residency")
    message(FATAL_ERROR "${name}: the collection's table is missing:\n${report}")
  endif()
endforeach()
