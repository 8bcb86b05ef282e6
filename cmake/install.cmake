# What `cmake --install` puts in place, in the GNUInstallDirs layout. The framework for plugin
# authors as the `framework` component: headers under include/injector, the library, the test
# host under bin, the package config with its plugin functions and the toolchain files under
# lib/cmake/injector. The plugin as the `plugin` component: the DLL and its debug file under
# bin, the install note and the licence under share/doc/cause_of_death.
include(CMakePackageConfigHelpers)

set(framework_destination ${CMAKE_INSTALL_LIBDIR}/cmake/injector)

install(TARGETS injector injector_test_host EXPORT injector-targets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT framework
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT framework)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/injector
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT framework)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # clang 14's CodeView records each compile's whole command line, paths of this build included,
  # with no way to leave it out: the installed library goes without its debug information.
  install(CODE "execute_process(COMMAND ${CMAKE_STRIP} --strip-debug
    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/$<TARGET_FILE_NAME:injector>\")"
    COMPONENT framework)
endif()
install(EXPORT injector-targets NAMESPACE injector::
  DESTINATION ${framework_destination} COMPONENT framework)
set_target_properties(injector_test_host PROPERTIES EXPORT_NAME test_host)

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/injector-config.cmake.in
  ${PROJECT_BINARY_DIR}/injector-config.cmake
  INSTALL_DESTINATION ${framework_destination})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/injector-config-version.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
install(FILES ${PROJECT_BINARY_DIR}/injector-config.cmake ${PROJECT_BINARY_DIR}/injector-config-version.cmake
  ${PROJECT_SOURCE_DIR}/cmake/injector-plugin.cmake
  DESTINATION ${framework_destination} COMPONENT framework)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/cmake/plugin
  DESTINATION ${framework_destination} COMPONENT framework)
install(FILES ${PROJECT_SOURCE_DIR}/cmake/mingw-i686.cmake ${PROJECT_SOURCE_DIR}/cmake/clang-mingw-i686.cmake
  DESTINATION ${framework_destination}/toolchains COMPONENT framework)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE
  DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/injector COMPONENT framework)

if(CAUSE_OF_DEATH_BUILD_PLUGIN)
  get_target_property(cause_of_death_debug_file cause_of_death INJECTOR_DEBUG_FILE)
  install(FILES $<TARGET_FILE:cause_of_death> ${cause_of_death_debug_file}
    DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT plugin)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/INSTALL.txt ${PROJECT_SOURCE_DIR}/LICENSE
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/cause_of_death COMPONENT plugin)
  # What a player downloads: the DLL, the note and the licence side by side; the debug file in a
  # zip of its own, for whoever debugs a crash. For the release zips only.
  install(FILES $<TARGET_FILE:cause_of_death>
    ${PROJECT_SOURCE_DIR}/packaging/INSTALL.txt ${PROJECT_SOURCE_DIR}/LICENSE
    DESTINATION . COMPONENT release EXCLUDE_FROM_ALL)
  install(FILES ${cause_of_death_debug_file}
    DESTINATION . COMPONENT release_debug EXCLUDE_FROM_ALL)
endif()
