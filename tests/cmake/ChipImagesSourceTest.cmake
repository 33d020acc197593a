# The configure's reading of GW_CHIP_IMAGES_SOURCE (cmake/GwChipImages.cmake),
# run as `cmake -DGW_SOURCE_DIR=... -DWORK=... -P` (a ctest test): a small
# project calls gw_chip_images_source() as tolv/CMakeLists.txt does, with
# tolv/ as its base, configured from a working folder that is not tolv/, each
# case in a new build folder.
if(NOT GW_SOURCE_DIR OR NOT WORK)
  message(FATAL_ERROR "usage: cmake -DGW_SOURCE_DIR=SRC -DWORK=DIR -P ChipImagesSourceTest.cmake")
endif()
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/project")
file(WRITE "${WORK}/project/CMakeLists.txt"
  "cmake_minimum_required(VERSION 3.25)\n"
  "project(chip_images_source NONE)\n"
  "include([=[${GW_SOURCE_DIR}/cmake/GwChipImages.cmake]=])\n"
  "gw_chip_images_source(p [=[${GW_SOURCE_DIR}/tolv]=])\n"
  "message(STATUS \"chip images source: [\${p}]\")\n")

set(tolv "${GW_SOURCE_DIR}/tolv")
set(images "${tolv}/cards/data/ChipImages.h")
# gw_case(<name> <build> <expected status: 0 or 1> <expected text> [cmake args...])
function(gw_case name build status text)
  execute_process(COMMAND ${CMAKE_COMMAND} -S "${WORK}/project" -B "${WORK}/${build}" ${ARGN}
                  WORKING_DIRECTORY "${WORK}" RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(all "${out}${err}")
  # The message's text as CMake wraps it: any run of blanks and line ends.
  string(REGEX REPLACE "[ \n]+" " " flat "${all}")
  set(ok ON)
  if((status EQUAL 0 AND NOT rc EQUAL 0) OR (NOT status EQUAL 0 AND rc EQUAL 0))
    set(ok OFF)
  endif()
  string(FIND "${flat}" "${text}" at)
  if(at LESS 0)
    set(ok OFF)
  endif()
  if(NOT ok)
    message(SEND_ERROR "${name}: expected status ${status} and \"${text}\", got status ${rc}:\n${all}")
  else()
    message(STATUS "ok: ${name}")
  endif()
endfunction()

gw_case("relative to tolv/, no type given" rel 0 "chip images source: [${images}]"
        -DGW_CHIP_IMAGES_SOURCE=cards/data/ChipImages.h)
gw_case("relative to tolv/, as a FILEPATH" relpath 0 "chip images source: [${images}]"
        -DGW_CHIP_IMAGES_SOURCE:FILEPATH=cards/data/ChipImages.h)
gw_case("relative to tolv/, as a STRING" relstring 0 "chip images source: [${images}]"
        -DGW_CHIP_IMAGES_SOURCE:STRING=cards/data/ChipImages.h)
gw_case("absolute" abs 0 "chip images source: [${images}]" "-DGW_CHIP_IMAGES_SOURCE=${images}")
gw_case("none: the placeholders" none 0 "chip images source: []")
gw_case("a tree configured before, given a relative path" none 0 "chip images source: [${images}]"
        -DGW_CHIP_IMAGES_SOURCE=cards/data/ChipImages.h)
gw_case("a relative path where no file is" missing 1
        "GW_CHIP_IMAGES_SOURCE names no file (${tolv}/cards/data/NoSuch.cpp)"
        -DGW_CHIP_IMAGES_SOURCE=cards/data/NoSuch.cpp)
gw_case("a folder" folder 1 "GW_CHIP_IMAGES_SOURCE names no file (${tolv}/cards/data)"
        -DGW_CHIP_IMAGES_SOURCE=cards/data)
