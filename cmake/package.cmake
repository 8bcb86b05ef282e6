# `cpack` in the build tree makes the release zip, cause_of_death-<version>-win32.zip: the DLL,
# the install note and the licence, side by side (the `release` component); and the DLL's debug
# file alone in cause_of_death-<version>-win32-debug.zip (`release_debug`).
# Packing installs what is built and builds nothing: the zip's test runs beside the other tests,
# and a build under way would rewrite the DLL they load.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)
set(CPACK_PACKAGE_NAME cause_of_death)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_GENERATOR ZIP)
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL release release_debug)
set(CPACK_ARCHIVE_RELEASE_FILE_NAME cause_of_death-${PROJECT_VERSION}-win32)
set(CPACK_ARCHIVE_RELEASE_DEBUG_FILE_NAME cause_of_death-${PROJECT_VERSION}-win32-debug)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY OFF)
include(CPack)
