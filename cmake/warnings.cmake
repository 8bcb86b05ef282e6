# The project's own settings. Internal targets link project_options; the installed framework
# takes its warnings privately, so that nothing of this reaches a consumer.
add_library(cause_of_death_options INTERFACE)
target_compile_features(cause_of_death_options INTERFACE cxx_std_20)
target_include_directories(cause_of_death_options INTERFACE ${PROJECT_SOURCE_DIR}/src)
target_compile_options(cause_of_death_options INTERFACE -Wall -Wextra -Werror)

function(project_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()
