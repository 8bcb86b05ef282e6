# What a plugin DLL built on the injector framework needs, as CMake functions; part of the
# framework's package, and used by this tree for its own plugin.
#
#   injector_add_plugin(<name> [VERSION <x.y.z>] [PRODUCT <text>] [DESCRIPTION <text>]
#                       [COMPANY <text>] [COPYRIGHT <text>] [ALLOWED_IMPORTS <dll>...] <source>...)
#
# makes <name>.dll: a 32-bit Windows DLL linked against injector::injector, its C++ run-time
# inside (it needs nothing beyond system DLLs), exporting nothing, with the framework's entry
# point (do not write INJECTOR_PLUGIN_ENTRY_POINT() yourself), a version resource when VERSION
# is given (enable the RC language for it), and its debug information in a file beside it
# (<name>.debug from GCC, <name>.pdb from clang with lld). The build fails if the DLL exports
# anything, or imports a DLL other than KERNEL32.dll, msvcrt.dll and the system DLLs named in
# ALLOWED_IMPORTS (user32.dll, say); a C++ run-time DLL is refused even there.
#
#   injector_add_plugin_test(<test name> PLUGIN <target> (CALL_SITE <address> | ENTRY <address> | MID <address>
#                            | SLOT <address>)
#                            [CONVENTION cdecl|member_call|stdcall|fastcall]
#                            [RESULT void|int8|int16|int32|int64|float|double|long_double]
#                            [ARGUMENTS <int>...] [SCALE <int>]
#                            [ALSO_CALL_SITES <address>...] [ALSO_ENTRIES <address>...]
#                            [ALSO_MIDS <address>...] [ALSO_SLOTS <address>...] EXPECT <result>)
#
# adds a test that runs the plugin in the framework's test host (injector::test_host): a call
# instruction at CALL_SITE to a routine of that convention (cdecl by default; member_call takes
# the object as its first argument) whose value is SCALE times the sum of its arguments, each
# one word, returned as RESULT (int32 by default); called with ARGUMENTS the way a game calls
# it, with the plugin loaded the call must return EXPECT (for void: the routine must compute
# EXPECT from the arguments that reach it), keeping what the game relies on, and after unloading
# it every byte and the protection must be as before. A word of an 8-byte argument is one int
# of ARGUMENTS, the low word first.
# With ENTRY in place of CALL_SITE, the address is the routine's entry (its first instructions
# there, then on to the host's routine), and the game's call reaches it from just after.
# With MID, the address is an instruction inside a routine of the game, just after its call of
# the host's routine (5 bytes before it): a mid-routine hook there sees the result in EAX (or
# ST0), and what it leaves there is what the call returns. 5 bytes of instructions that change
# nothing stand at the address.
# With SLOT, the address is a slot of a virtual table (4 bytes, leading to the host's routine;
# give a member_call CONVENTION, the object first), and the game's call through it (call dword
# [slot]) stands 8 bytes after it.
# ALSO_CALL_SITES, ALSO_ENTRIES, ALSO_MIDS and ALSO_SLOTS lay out the other places the plugin
# hooks with this one (in one batch, which fails whole where one is missing), as calls, entries,
# instructions inside routines and table slots of the same kind of routine; they are not called, and their bytes and
# protection must come back too.
# A cross build runs it through CMAKE_CROSSCOMPILING_EMULATOR (wine, or a wrapper of it).
include_guard(GLOBAL)

# Everything but the sources and the framework: the link, the version resource, the debug file
# and the check. For a DLL target whose code already holds the entry point.
function(injector_plugin_settings target)
  set(files ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/plugin)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "VERSION;PRODUCT;DESCRIPTION;COMPANY;COPYRIGHT" "ALLOWED_IMPORTS")
  if(NOT WIN32 OR NOT CMAKE_SIZEOF_VOID_P EQUAL 4)
    message(FATAL_ERROR "${target}: a plugin is a 32-bit Windows DLL; configure with a 32-bit Windows "
      "toolchain (the framework installs two, under lib/cmake/injector/toolchains)")
  endif()
  set_target_properties(${target} PROPERTIES PREFIX "")
  # Its own run-time inside, nothing exported, only what is reached.
  target_link_options(${target} PRIVATE -static -Wl,--exclude-all-symbols -Wl,--gc-sections)

  if(arg_VERSION)
    if(NOT CMAKE_RC_COMPILER_LOADED)
      message(FATAL_ERROR "${target}: a version resource needs the RC language: add RC to project(... LANGUAGES)")
    endif()
    string(REGEX MATCHALL "[0-9]+" version_numbers "${arg_VERSION}")
    list(APPEND version_numbers 0 0 0 0)
    list(SUBLIST version_numbers 0 4 version_numbers)
    string(REPLACE ";" "," INJECTOR_PLUGIN_VERSION_NUMBERS "${version_numbers}")
    set(INJECTOR_PLUGIN_NAME ${target})
    set(INJECTOR_PLUGIN_VERSION ${arg_VERSION})
    foreach(field PRODUCT DESCRIPTION COMPANY COPYRIGHT)
      set(INJECTOR_PLUGIN_${field} "${arg_${field}}")
      string(REPLACE "\"" "\"\"" INJECTOR_PLUGIN_${field} "${INJECTOR_PLUGIN_${field}}")
    endforeach()
    if(NOT INJECTOR_PLUGIN_PRODUCT)
      set(INJECTOR_PLUGIN_PRODUCT ${target})
    endif()
    set(resource ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc)
    configure_file(${files}/version.rc.in ${resource} @ONLY)
    target_sources(${target} PRIVATE ${resource})
  endif()

  # The debug information beside the DLL, named by its file name only.
  get_target_property(output_directory ${target} LIBRARY_OUTPUT_DIRECTORY)
  if(NOT output_directory)
    set(output_directory ${CMAKE_CURRENT_BINARY_DIR})
  endif()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    set(debug_file ${output_directory}/${target}.pdb)
    target_link_options(${target} PRIVATE -Wl,--pdb=${debug_file} -Wl,-Xlink=/pdbaltpath:%_PDB%)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_STRIP} --strip-debug $<TARGET_FILE:${target}>
      VERBATIM)
  else()
    set(debug_file ${output_directory}/${target}.debug)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}> ${debug_file}
      COMMAND ${CMAKE_STRIP} --strip-all $<TARGET_FILE:${target}>
      COMMAND ${CMAKE_OBJCOPY} --add-gnu-debuglink=${target}.debug $<TARGET_FILE:${target}>
      WORKING_DIRECTORY ${output_directory}
      VERBATIM)
  endif()
  set_target_properties(${target} PROPERTIES INJECTOR_DEBUG_FILE ${debug_file})

  # A DLL that a game's loader would refuse, or that shows the game symbols, fails here.
  string(REPLACE ";" "|" allowed_imports "${arg_ALLOWED_IMPORTS}")
  set(objdump ${CMAKE_OBJDUMP})
  if(NOT objdump)
    find_program(objdump NAMES i686-w64-mingw32-objdump objdump REQUIRED)
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${objdump} -DDLL=$<TARGET_FILE:${target}> "-DALLOWED_IMPORTS=${allowed_imports}"
            -P ${files}/check_dll.cmake
    VERBATIM)
endfunction()

function(injector_add_plugin name)
  set(files ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/plugin)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "VERSION;PRODUCT;DESCRIPTION;COMPANY;COPYRIGHT" "ALLOWED_IMPORTS")
  if(NOT arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "injector_add_plugin(${name}): no sources")
  endif()
  set(entry_point ${CMAKE_CURRENT_BINARY_DIR}/${name}_entry_point.cpp)
  configure_file(${files}/entry_point.cpp.in ${entry_point} COPYONLY)
  add_library(${name} MODULE ${arg_UNPARSED_ARGUMENTS} ${entry_point})
  target_link_libraries(${name} PRIVATE injector::injector)
  set(settings)
  foreach(field VERSION PRODUCT DESCRIPTION COMPANY COPYRIGHT)
    if(DEFINED arg_${field})
      list(APPEND settings ${field} "${arg_${field}}")
    endif()
  endforeach()
  if(arg_ALLOWED_IMPORTS)
    list(APPEND settings ALLOWED_IMPORTS ${arg_ALLOWED_IMPORTS})
  endif()
  injector_plugin_settings(${name} ${settings})
endfunction()

function(injector_add_plugin_test test_name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "PLUGIN;CALL_SITE;ENTRY;MID;SLOT;CONVENTION;RESULT;SCALE;EXPECT"
                        "ARGUMENTS;ALSO_CALL_SITES;ALSO_ENTRIES;ALSO_MIDS;ALSO_SLOTS")
  set(places_named 0)
  foreach(kind CALL_SITE ENTRY MID SLOT)
    if(DEFINED arg_${kind})
      math(EXPR places_named "${places_named} + 1")
    endif()
  endforeach()
  if(places_named GREATER 1)
    message(FATAL_ERROR "injector_add_plugin_test(${test_name}): one of CALL_SITE, ENTRY, MID and SLOT")
  endif()
  set(site_option --call-site ${arg_CALL_SITE})
  if(DEFINED arg_ENTRY)
    set(site_option --entry ${arg_ENTRY})
    set(arg_CALL_SITE ${arg_ENTRY})
  endif()
  if(DEFINED arg_MID)
    set(site_option --mid ${arg_MID})
    set(arg_CALL_SITE ${arg_MID})
  endif()
  if(DEFINED arg_SLOT)
    set(site_option --slot ${arg_SLOT})
    set(arg_CALL_SITE ${arg_SLOT})
  endif()
  foreach(required PLUGIN CALL_SITE EXPECT)
    if(NOT DEFINED arg_${required})
      message(FATAL_ERROR "injector_add_plugin_test(${test_name}): ${required} is missing (CALL_SITE: or ENTRY, or MID)")
    endif()
  endforeach()
  if(NOT DEFINED arg_SCALE)
    set(arg_SCALE 1)
  endif()
  if(NOT DEFINED arg_CONVENTION)
    set(arg_CONVENTION cdecl)
  endif()
  if(NOT DEFINED arg_RESULT)
    set(arg_RESULT int32)
  endif()
  string(REPLACE ";" "," arguments "${arg_ARGUMENTS}")
  set(other_places)
  foreach(other IN LISTS arg_ALSO_CALL_SITES)
    list(APPEND other_places --also-call-site ${other})
  endforeach()
  foreach(other IN LISTS arg_ALSO_ENTRIES)
    list(APPEND other_places --also-entry ${other})
  endforeach()
  foreach(other IN LISTS arg_ALSO_MIDS)
    list(APPEND other_places --also-mid ${other})
  endforeach()
  foreach(other IN LISTS arg_ALSO_SLOTS)
    list(APPEND other_places --also-slot ${other})
  endforeach()
  set(emulator)
  if(CMAKE_CROSSCOMPILING)
    set(emulator ${CMAKE_CROSSCOMPILING_EMULATOR})
    if(NOT emulator)
      find_program(INJECTOR_WINE wine)
      set(emulator ${INJECTOR_WINE})
    endif()
  endif()
  if(TARGET injector_test_host)
    add_dependencies(${arg_PLUGIN} injector_test_host)  # the framework is a subproject: build its host too
  endif()
  # The host loads the plugin by a relative name, from the plugin's own folder.
  add_test(NAME ${test_name}
    COMMAND ${emulator} $<TARGET_FILE:injector::test_host>
            --plugin .\\$<TARGET_FILE_NAME:${arg_PLUGIN}> ${site_option}
            --convention ${arg_CONVENTION} --result ${arg_RESULT}
            --arguments "${arguments}" --scale ${arg_SCALE} ${other_places} --expect ${arg_EXPECT}
    WORKING_DIRECTORY $<TARGET_FILE_DIR:${arg_PLUGIN}>)
endfunction()
