# The project's own settings. Internal targets link cause_of_death_options; the framework's
# library takes the same warnings privately, so that nothing of this reaches a consumer, and
# makes them errors only where this project builds itself, not inside an author's build.
set(injector_own_warnings -Wall -Wextra)
if(PROJECT_IS_TOP_LEVEL)
  list(APPEND injector_own_warnings -Werror)
endif()
# What is built here names its sources from the project's root, not from this machine's paths:
# an installed library or program carries no path of the build.
set(injector_relative_source_paths -ffile-prefix-map=${PROJECT_SOURCE_DIR}/=)

add_library(cause_of_death_options INTERFACE)
target_compile_features(cause_of_death_options INTERFACE cxx_std_20)
# Private headers are spelled from their layer's folder (patching/, forwarders/, unload/,
# platform/; game/, events/, plugin/), public ones as injector/<name>.h.
target_include_directories(cause_of_death_options INTERFACE ${PROJECT_SOURCE_DIR}/include
  ${PROJECT_SOURCE_DIR}/src/injector ${PROJECT_SOURCE_DIR}/src/cause_of_death)
target_compile_options(cause_of_death_options INTERFACE ${injector_own_warnings} ${injector_relative_source_paths})
