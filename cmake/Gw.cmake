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

# gw_test(<name> <folder> [LIBS libs...]): one GoogleTest binary for a folder.
function(gw_test name folder)
  cmake_parse_arguments(GT "" "" "LIBS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${folder}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${GT_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE GW_SOURCE_DIR="${PROJECT_SOURCE_DIR}" GW_BINARY_DIR="${PROJECT_BINARY_DIR}")
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 600 ENVIRONMENT "TZ=UTC" ENVIRONMENT_MODIFICATION
                       "${GW_TEST_EMULATOR_ENV}")
endfunction()
