# Helpers that keep each folder's build file short: a folder's sources are
# picked up by glob, so adding a file needs no edit here.

# gw_library(<name> <folder> [DEPS libs...])
function(gw_library name folder)
  cmake_parse_arguments(GL "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${folder}/*.cpp ${folder}/*.c)
  if(NOT srcs)
    # A folder with headers only still gives a linkable library.
    set(empty ${PROJECT_BINARY_DIR}/gw_empty_${name}.cpp)
    file(WRITE ${empty} "// no sources yet\n")
    set(srcs ${empty})
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/runtime)
  target_link_libraries(${name} PUBLIC ${GL_DEPS})
  set_target_properties(${name} PROPERTIES LINK_INTERFACE_MULTIPLICITY 4)
endfunction()

# A cross build's tests start the programs they test through the same
# emulator that runs the tests (GW_TEST_EMULATOR, read by tests/common).
if(CMAKE_CROSSCOMPILING_EMULATOR)
  string(JOIN " " gw_emulator ${CMAKE_CROSSCOMPILING_EMULATOR})
  set(GW_TEST_EMULATOR_ENV "GW_TEST_EMULATOR=set:${gw_emulator}")
endif()

# The GoogleTest and standard headers every test file uses, precompiled once
# for all test binaries (they share their compile options).
function(gw_test_pch)
  if(TARGET gw_test_pch)
    return()
  endif()
  set(src ${PROJECT_BINARY_DIR}/gw_test_pch.cpp)
  file(WRITE ${src} "// holds the precompiled headers of the tests\n")
  add_library(gw_test_pch STATIC ${src})
  target_link_libraries(gw_test_pch PRIVATE GTest::gtest GTest::gmock)
  target_precompile_headers(gw_test_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h> <atomic> <chrono> <functional> <map>
                            <memory> <mutex> <string> <thread> <vector>)
endfunction()

# Each test's time limit: 600 s stretched by the tests' time scale,
# GW_TEST_TIME_SCALE when the tree is configured (default 1), like the limits
# inside the tests. A scale set when ctest runs takes the place of this one
# (gw_test_timeout_at_run_time).
include(${CMAKE_CURRENT_LIST_DIR}/GwTestTimeout.cmake)
gw_scaled_test_timeout("$ENV{GW_TEST_TIME_SCALE}" gw_test_timeout)
if(NOT gw_test_timeout)
  set(gw_test_timeout ${GW_TEST_TIMEOUT_BASE})
endif()

# gw_test_timeout_at_run_time(): called after the last test of the current
# folder. ctest then reads GW_TEST_TIME_SCALE when it runs and, when it is
# set, stretches the time limit of every test of the folder by it. (The
# file is included by a folder of its own, added last: ctest includes a
# folder's files before its tests.)
function(gw_test_timeout_at_run_time)
  get_property(tests DIRECTORY PROPERTY TESTS)
  if(NOT tests)
    return()
  endif()
  set(names)
  foreach(t ${tests})
    string(APPEND names " [=[${t}]=]")
  endforeach()
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/gw_run_time_limit)
  file(WRITE ${dir}/limits.cmake
       "include([=[${PROJECT_SOURCE_DIR}/cmake/GwTestTimeout.cmake]=])\n"
       "gw_scaled_test_timeout(\"\$ENV{GW_TEST_TIME_SCALE}\" gw_run_time_limit)\n"
       "if(gw_run_time_limit)\n"
       "  set_tests_properties(${names} PROPERTIES TIMEOUT \${gw_run_time_limit})\n"
       "endif()\n")
  file(WRITE ${dir}/src/CMakeLists.txt
       "set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES [=[${dir}/limits.cmake]=])\n")
  add_subdirectory(${dir}/src ${dir}/bin)
endfunction()

function(gw_test_props test)
  set_tests_properties(${test} PROPERTIES TIMEOUT ${gw_test_timeout} ENVIRONMENT "TZ=UTC" ENVIRONMENT_MODIFICATION
                       "${GW_TEST_EMULATOR_ENV}" ${ARGN})
endfunction()

# gw_test(<name> <folder> [LIBS libs...] [SPLIT]): one GoogleTest binary for a
# folder. SPLIT registers one test per suite (and one for any suite the last
# configure did not see), so that a long binary runs in parallel pieces.
# Under GW_TSAN only the files holding two-thread tests are built, and only
# those tests run (label two_threads, target gw_two_thread_tests).
function(gw_test name folder)
  cmake_parse_arguments(GT "SPLIT" "" "LIBS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${folder}/*.cpp)
  if(GW_TSAN)
    set(kept)
    set(two OFF)
    foreach(f ${srcs})
      file(STRINGS ${f} hit REGEX "TwoThreads" LIMIT_COUNT 1)
      if(hit OR NOT f MATCHES "Test\\.cpp$")
        list(APPEND kept ${f})
      endif()
      if(hit)
        set(two ON)
      endif()
    endforeach()
    if(NOT two)
      return()
    endif()
    set(srcs ${kept})
  endif()
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${GT_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE GW_SOURCE_DIR="${PROJECT_SOURCE_DIR}" GW_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gw_test_pch()
  target_precompile_headers(${name} REUSE_FROM gw_test_pch)
  if(GW_TSAN)
    if(NOT TARGET gw_two_thread_tests)
      add_custom_target(gw_two_thread_tests)
    endif()
    add_dependencies(gw_two_thread_tests ${name})
    add_test(NAME ${name} COMMAND ${name} --gtest_filter=*TwoThreads*)
    gw_test_props(${name} LABELS two_threads)
  elseif(GT_SPLIT)
    set(suites)
    foreach(f ${srcs})
      file(STRINGS ${f} lines REGEX "^TEST(_F|_P)?\\([A-Za-z0-9_]+,")
      foreach(l ${lines})
        string(REGEX REPLACE "^TEST(_F|_P)?\\(([A-Za-z0-9_]+),.*" "\\2" suite "${l}")
        list(APPEND suites ${suite})
      endforeach()
    endforeach()
    list(REMOVE_DUPLICATES suites)
    set(seen)
    foreach(suite ${suites})
      add_test(NAME ${name}.${suite} COMMAND ${name} --gtest_filter=${suite}.*)
      # Started before the short tests of a first run (no timings yet).
      gw_test_props(${name}.${suite} COST 100)
      string(APPEND seen ":${suite}.*")
    endforeach()
    string(SUBSTRING "${seen}" 1 -1 seen)
    add_test(NAME ${name}.rest COMMAND ${name} --gtest_filter=-${seen})
    gw_test_props(${name}.rest)
  else()
    add_test(NAME ${name} COMMAND ${name})
    gw_test_props(${name})
  endif()
endfunction()
