# The registration, removal and elevation scripts: their texts, and how they are run. On POSIX the
# sh scripts run for real against temporary folders; under wine a stand-in powershell.exe, built
# next to the test program, records what it was started with.
kst_test(installer_scripts_test scripts_test.cpp)
target_link_libraries(installer_scripts_test PRIVATE kst_installer kst_settings)
if(WIN32)
  add_executable(installer_powershell_standin powershell_standin.cpp)
  target_include_directories(installer_powershell_standin PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  set_target_properties(installer_powershell_standin PROPERTIES OUTPUT_NAME powershell)
  target_link_options(installer_powershell_standin PRIVATE -municode)
  add_dependencies(installer_scripts_test installer_powershell_standin)
endif()
