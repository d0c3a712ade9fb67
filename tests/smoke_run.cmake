# Starts one build of the program with -h: it must exit 0 and print its help.
# Run as: cmake -DPROGRAM=<path> -P smoke_run.cmake
execute_process(COMMAND ${PROGRAM} -h RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 60)
if(NOT code STREQUAL "0")
  message(FATAL_ERROR "${PROGRAM} -h exited with ${code}\n${out}${err}")
endif()
if(NOT out MATCHES "\\*\\*\\*vrnLoadrun\\*\\*\\*" OR NOT out MATCHES "-u: url")
  message(FATAL_ERROR "${PROGRAM} -h printed no help:\n${out}${err}")
endif()
