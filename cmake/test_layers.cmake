# Checks the include check itself on a small tree: an ordered layer's later
# folder may include an earlier one and the layer below, never the reverse.
# Run as `cmake -DHOLVAN_SOURCE=<repo> -DWORK=<dir> -P test_layers.cmake`.
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${WORK})
set(src ${WORK}/src)
file(WRITE ${src}/base/base.hpp "#pragma once\n")
file(WRITE ${src}/low/low.hpp "#include \"base/base.hpp\"\n")
file(WRITE ${src}/low/low.cpp "#include \"low/low.hpp\"\n")
file(WRITE ${src}/high/high.cpp "#include \"low/low.hpp\"\n#include \"base/base.hpp\"\n")
execute_process(COMMAND ${CMAKE_COMMAND} -S ${HOLVAN_SOURCE}/cmake/layers_fixture -B ${WORK}/build -G Ninja
                        -DHOLVAN_SOURCE=${HOLVAN_SOURCE} -DFIXTURE_ROOT=${src}
                RESULT_VARIABLE configured OUTPUT_QUIET ERROR_VARIABLE configure_errors)
if(NOT configured EQUAL 0)
  message(FATAL_ERROR "the fixture did not configure:\n${configure_errors}")
endif()

function(check expect_ok expect_text)
  execute_process(COMMAND ${CMAKE_COMMAND} -DLAYERS=${WORK}/build/layers.cmake
                          -P ${HOLVAN_SOURCE}/cmake/check_layers.cmake
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  # CMake folds long messages: compare with the whitespace run together.
  string(REGEX REPLACE "[ \t\n]+" " " err "${err}")
  if(expect_ok AND NOT rc EQUAL 0)
    message(FATAL_ERROR "an allowed tree was refused:\n${err}")
  endif()
  if(NOT expect_ok AND rc EQUAL 0)
    message(FATAL_ERROR "an include against the order passed: ${expect_text}")
  endif()
  if(NOT expect_ok AND NOT err MATCHES "${expect_text}")
    message(FATAL_ERROR "the refusal does not name the include (${expect_text}):\n${err}")
  endif()
endfunction()

check(TRUE "")
file(WRITE ${src}/low/low.cpp "#include \"high/high.hpp\"\n")
check(FALSE "low/low.cpp: includes high/, which the low/ layer may not use")
file(WRITE ${src}/low/low.cpp "#include \"low/low.hpp\"\n")
file(WRITE ${src}/base/base.hpp "#include \"low/low.hpp\"\n")
check(FALSE "base/base.hpp: includes low/, which the base/ layer may not use")
file(WRITE ${src}/base/base.hpp "#pragma once\n")
file(MAKE_DIRECTORY ${src}/stray)
check(FALSE "stray: a folder that belongs to no library")
