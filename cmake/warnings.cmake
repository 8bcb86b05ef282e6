# The project's own targets build without warnings on both toolchains.
add_library(project_options INTERFACE)
target_compile_features(project_options INTERFACE cxx_std_20)
target_compile_options(project_options INTERFACE -Wall -Wextra -Werror)
target_include_directories(project_options INTERFACE ${PROJECT_SOURCE_DIR}/src)
