cmake_minimum_required(VERSION 3.25)
# The layering check on files that break it and on one that keeps it (ctest layering_check):
# cmake -DSOURCE_DIR=<src> -DBINARY_DIR=<build> -P test_layers.cmake
set(cases
  "service_util_strings|upward.cpp|includes internal/app/config/config.h of app_config, which service_util_strings does not link"
  "service_init_tsdb|private.cpp|includes service/init/redisdb/connection.h of service_init_redisdb, which service_init_tsdb does not link"
  "service_api|private.cpp|includes service/init/redisdb/connection.h, a private header of service_init_redisdb"
  "service_init_tsdb|allowed.cpp|")
set(failed 0)
foreach(c ${cases})
  string(REPLACE "|" ";" parts "${c}")
  list(GET parts 0 target)
  list(GET parts 1 file)
  list(LENGTH parts n)
  set(want "")
  if(n GREATER 2)
    list(GET parts 2 want)
  endif()
  execute_process(
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${SOURCE_DIR} -DMAP=${BINARY_DIR}/layering/map.cmake -DLAYER=${target}
            -DFILES=${SOURCE_DIR}/cmake/layering/${file} -P ${SOURCE_DIR}/cmake/check_layers.cmake
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(want STREQUAL "")
    if(NOT rc EQUAL 0)
      message("${target} ${file}: refused, but it keeps the layers:\n${out}")
      math(EXPR failed "${failed} + 1")
    endif()
  elseif(rc EQUAL 0 OR NOT out MATCHES "${want}")
    message("${target} ${file}: want a refusal saying \"${want}\", got (${rc}):\n${out}")
    math(EXPR failed "${failed} + 1")
  endif()
endforeach()
if(failed GREATER 0)
  message(FATAL_ERROR "${failed} case(s) of the layering check failed")
endif()
message("every case of the layering check holds")
