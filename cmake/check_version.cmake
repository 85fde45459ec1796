# Runs PROGRAM --version and fails unless it exits with 0 and prints exactly the line EXPECTED.
# Usage: cmake -DPROGRAM=path -DEXPECTED="name 1.2.3" -P check_version.cmake
execute_process(COMMAND ${PROGRAM} --version RESULT_VARIABLE status OUTPUT_VARIABLE out
                ERROR_VARIABLE err)
if(NOT status EQUAL 0 OR NOT out STREQUAL "${EXPECTED}\n" OR NOT err STREQUAL "")
  message(FATAL_ERROR "${PROGRAM} --version: status ${status}, printed '${out}' and '${err}' "
                      "on standard error; expected status 0 and '${EXPECTED}'")
endif()
