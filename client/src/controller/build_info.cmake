# Writes the header with the build reference (the source revision, 40 hexadecimal digits)
# and the build date ("Mmm dd yyyy"). Run at every build; the header is rewritten only when
# its content changes, so an unchanged revision and day rebuild nothing.
#   cmake -DSOURCE_DIR=<tree> -DOUTPUT=<header> -P build_info.cmake
set(build_ref "0000000000000000000000000000000000000000")
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse HEAD
    WORKING_DIRECTORY ${SOURCE_DIR} OUTPUT_VARIABLE head RESULT_VARIABLE status
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(status EQUAL 0 AND head MATCHES "^[0-9a-f]+$")
    string(LENGTH "${head}" length)
    if(length EQUAL 40)
      set(build_ref "${head}")
    endif()
  endif()
endif()
string(TIMESTAMP build_date "%b %d %Y")
set(content "// Generated at build time; do not edit.
#pragma once
#define PAVRIT_BUILD_REF_TEXT \"${build_ref}\"
#define PAVRIT_BUILD_DATE_TEXT \"${build_date}\"
")
set(old "")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
if(NOT old STREQUAL content)
  file(WRITE ${OUTPUT} "${content}")
endif()
