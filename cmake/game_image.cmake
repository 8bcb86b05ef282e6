# Windows programs that must own a game's absolute addresses (the stand-in game: 0x401000 up to
# past 0xC1B340; the test host: up to 0x2000000) are linked at the fixed base 0x400000, without
# relocations, with a first section that reserves that range. The script is the toolchain's
# default with that section put first. GAME_IMAGE_AVAILABLE tells whether the linker takes it.
set(GAME_IMAGE_LINKER_SCRIPT ${PROJECT_BINARY_DIR}/game_image.ld)

# With its target and, where the toolchain names one, the GNU linker (lld takes no script).
set(game_image_driver_flags)
if(CMAKE_CXX_COMPILER_TARGET)
  list(APPEND game_image_driver_flags --target=${CMAKE_CXX_COMPILER_TARGET})
endif()
if(GAME_IMAGE_LINKER)
  list(APPEND game_image_driver_flags -fuse-ld=${GAME_IMAGE_LINKER})
endif()
execute_process(
  COMMAND ${CMAKE_CXX_COMPILER} ${game_image_driver_flags} -Wl,--verbose
  OUTPUT_VARIABLE linker_verbose
  ERROR_QUIET)
string(REGEX MATCH "==================================================\n(.*)\n==================================================" _ "${linker_verbose}")
set(default_script "${CMAKE_MATCH_1}")
set(text_start "  .text  __image_base__ + ( __section_alignment__ < 0x1000 ? . : __section_alignment__ ) :")
string(FIND "${default_script}" "${text_start}" text_at)
# Without the GNU linker's script (a toolchain with lld alone), no program owns the game's range.
if(NOT default_script OR text_at EQUAL -1)
  set(GAME_IMAGE_AVAILABLE OFF)
  message(STATUS "the linker's default script has no .text at the image start: no program owns a game's range")
  return()
endif()
set(GAME_IMAGE_AVAILABLE ON)
string(REPLACE "${text_start}"
  "  .game __image_base__ + __section_alignment__ (NOLOAD) : { KEEP (*(.bss.game)) }\n  .text BLOCK(__section_alignment__) :"
  game_script "${default_script}")
file(WRITE ${GAME_IMAGE_LINKER_SCRIPT} "${game_script}\n")

# Links TARGET as an image at BASE whose first section is the game's range.
function(link_as_game_image target base)
  if(GAME_IMAGE_LINKER)
    target_link_options(${target} PRIVATE -fuse-ld=${GAME_IMAGE_LINKER})
  endif()
  target_link_options(${target} PRIVATE
    -Wl,-T,${GAME_IMAGE_LINKER_SCRIPT}
    -Wl,--image-base=${base}
    -Wl,--disable-dynamicbase
    -Wl,--disable-reloc-section)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${GAME_IMAGE_LINKER_SCRIPT})
endfunction()
