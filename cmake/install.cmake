# What `cmake --install` puts in place. The framework (headers, library, package config) for
# plugin authors, as the `framework` component; the plugin (DLL, its debug file, the install
# note) as the `plugin` component, which is also what the release zip holds.
include(CMakePackageConfigHelpers)

set(framework_destination ${CMAKE_INSTALL_LIBDIR}/cmake/injector)

install(TARGETS injector EXPORT injector-targets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT framework)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/src/injector/
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/injector/injector COMPONENT framework
  FILES_MATCHING PATTERN "*.h")
install(FILES ${PROJECT_SOURCE_DIR}/src/platform/platform.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/injector/platform COMPONENT framework)
install(EXPORT injector-targets NAMESPACE injector::
  DESTINATION ${framework_destination} COMPONENT framework)

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/injector-config.cmake.in
  ${PROJECT_BINARY_DIR}/injector-config.cmake
  INSTALL_DESTINATION ${framework_destination})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/injector-config-version.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/injector-config.cmake ${PROJECT_BINARY_DIR}/injector-config-version.cmake
  DESTINATION ${framework_destination} COMPONENT framework)

install(FILES $<TARGET_FILE:cause_of_death> ${cause_of_death_debug_file} ${PROJECT_SOURCE_DIR}/packaging/INSTALL.txt
  DESTINATION . COMPONENT plugin)
