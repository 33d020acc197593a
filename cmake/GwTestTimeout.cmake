# ctest's time limit per test, stretched by the tests' time scale. Used when
# the tree is configured (cmake/Gw.cmake) and again each time ctest runs
# (the file tests/CMakeLists.txt has ctest include), so that a scale set only
# for a ctest run stretches the limits as it stretches the waits inside the
# tests. Script commands only: ctest reads it too.

set(GW_TEST_TIMEOUT_BASE 600)

# gw_scaled_test_timeout(<scale> <out>): GW_TEST_TIMEOUT_BASE seconds times
# scale (a positive number, up to three decimals taken) in <out>; empty when
# the scale is empty, not such a number or stretches nothing.
function(gw_scaled_test_timeout scale out)
  set(${out} "" PARENT_SCOPE)
  if(NOT "${scale}" MATCHES "^([0-9]+)(\\.([0-9]*))?$")
    return()
  endif()
  set(int ${CMAKE_MATCH_1})
  string(SUBSTRING "${CMAKE_MATCH_3}000" 0 3 frac)
  set(base ${GW_TEST_TIMEOUT_BASE})
  math(EXPR scaled "${base} * ${int} + ${base} * 1${frac} / 1000 - ${base}")
  if(scaled GREATER 0)
    set(${out} ${scaled} PARENT_SCOPE)
  endif()
endfunction()
