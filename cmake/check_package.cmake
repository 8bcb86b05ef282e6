# Makes the release zips in a build tree and checks what a player downloads: the DLL with its
# version resource (company and copyright too) and no debug information inside, the install
# note and the licence, and the DLL check on the packaged DLL; and the debug file alone in a zip
# of its own.
# Run as: cmake -DBUILD_DIR=... -DVERSION=... -DDEBUG_FILE=<name> -DOBJDUMP=... -P check_package.cmake
set(out ${BUILD_DIR}/package-check)
file(REMOVE_RECURSE ${out})
execute_process(COMMAND ${CMAKE_CPACK_COMMAND} -G ZIP -B ${out} --config ${BUILD_DIR}/CPackConfig.cmake
  WORKING_DIRECTORY ${BUILD_DIR} OUTPUT_QUIET RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "cpack failed")
endif()

# Unpacks zip into folder and checks that it holds exactly the files expected.
function(check_zip zip folder)
  if(NOT EXISTS ${zip})
    message(FATAL_ERROR "cpack did not make ${zip}")
  endif()
  file(MAKE_DIRECTORY ${folder})
  execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf ${zip} WORKING_DIRECTORY ${folder})
  file(GLOB_RECURSE packed RELATIVE ${folder} ${folder}/*)
  list(SORT packed)
  set(expected ${ARGN})
  list(SORT expected)
  if(NOT packed STREQUAL expected)
    message(FATAL_ERROR "${zip} holds ${packed}, not ${expected}")
  endif()
  endfunction()

set(zip ${out}/cause_of_death-${VERSION}-win32.zip)
check_zip(${zip} ${out}/unpacked INSTALL.txt LICENSE cause_of_death.dll)
check_zip(${out}/cause_of_death-${VERSION}-win32-debug.zip ${out}/debug ${DEBUG_FILE})

set(dll ${out}/unpacked/cause_of_death.dll)
execute_process(COMMAND ${OBJDUMP} -h ${dll} OUTPUT_VARIABLE sections)
if(sections MATCHES "\\.debug_")
  message(FATAL_ERROR "the packaged DLL carries debug information")
endif()

# The version resource's strings are UTF-16: look for the file version as the resource holds it.
function(utf16_hex text result)
  string(HEX "${text}" hex)
  string(REGEX REPLACE "(..)" "\\100" hex "${hex}")
  set(${result} ${hex} PARENT_SCOPE)
endfunction()
file(READ ${dll} contents HEX)
utf16_hex("FileVersion" key)
utf16_hex("${VERSION}" value)
if(NOT contents MATCHES "${key}" OR NOT contents MATCHES "${value}")
  message(FATAL_ERROR "the packaged DLL has no version resource for ${VERSION}")
endif()
foreach(field CompanyName LegalCopyright)
  utf16_hex("${field}" key)
  if(NOT contents MATCHES "${key}")
    message(FATAL_ERROR "the packaged DLL's version resource has no ${field}")
  endif()
endforeach()

execute_process(COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${OBJDUMP} -DDLL=${dll} -P ${CMAKE_CURRENT_LIST_DIR}/plugin/check_dll.cmake
  RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "the packaged DLL fails the DLL check")
endif()
