# Program start (process_launch) and the launcher start, against a probe program that reports
# what it received.
add_executable(host_process_probe process_probe.cpp)
target_include_directories(host_process_probe PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
if(WIN32)
  target_link_options(host_process_probe PRIVATE -municode)
endif()
kst_test(host_process_test process_test.cpp)
target_link_libraries(host_process_test PRIVATE kvn_launcher_core kst_installer kst_settings)
add_dependencies(host_process_test host_process_probe)
target_compile_definitions(host_process_test PRIVATE
  KST_PROBE_NAME="$<TARGET_FILE_NAME:host_process_probe>")
if(WIN32)
  # The desktop shell's stand-in, and a setup program's launcher start run without elevation:
  # what the launcher start is judged against on Windows.
  add_executable(host_shell_standin shell_standin.cpp)
  target_include_directories(host_shell_standin PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  target_link_options(host_shell_standin PRIVATE -municode)
  add_executable(host_launcher_starter launcher_starter.cpp)
  target_link_libraries(host_launcher_starter PRIVATE kvn_launcher_core)
  add_dependencies(host_process_test host_shell_standin host_launcher_starter)
  target_compile_definitions(host_process_test PRIVATE
    KST_SHELL_STANDIN_NAME="$<TARGET_FILE_NAME:host_shell_standin>"
    KST_LAUNCHER_STARTER_NAME="$<TARGET_FILE_NAME:host_launcher_starter>")
endif()
