# The line chips' images (tolv/cards/data/ChipImages.h): the option that
# names a source file holding the chip makers' images, and its path.
#
# gw_chip_images_source(<var> <base>): <var> becomes the absolute path of
# GW_CHIP_IMAGES_SOURCE, a relative one taken from <base> (as the build takes
# a source of that folder), or empty when the option is empty (the generated
# placeholders). A path where no file is stops the configure.
function(gw_chip_images_source var base)
  # A STRING, not a FILEPATH: CMake makes a FILEPATH given on the command
  # line without its type absolute against the working folder before this
  # code sees it, so a path relative to <base> would be lost.
  set(GW_CHIP_IMAGES_SOURCE "" CACHE STRING "Source defining ChipImages (empty: generated placeholders)")
  if(NOT GW_CHIP_IMAGES_SOURCE)
    set(${var} "" PARENT_SCOPE)
    return()
  endif()
  get_filename_component(path "${GW_CHIP_IMAGES_SOURCE}" ABSOLUTE BASE_DIR "${base}")
  if(NOT EXISTS "${path}" OR IS_DIRECTORY "${path}")
    message(FATAL_ERROR "GW_CHIP_IMAGES_SOURCE names no file (${path}): it must be the path of the C++ "
      "source that defines ChipImages with the chip makers' images (tolv/cards/data/ChipImages.h); leave it out "
      "for the placeholder images.")
  endif()
  set(${var} "${path}" PARENT_SCOPE)
endfunction()
