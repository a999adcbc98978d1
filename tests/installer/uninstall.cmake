# The uninstaller's removal in the program: through the root held open, under the root lock.
if(NOT CMAKE_CROSSCOMPILING)
  kst_test(installer_uninstall_test uninstall_test.cpp)
  target_link_libraries(installer_uninstall_test PRIVATE kst_installer kst_settings)
endif()

# The uninstaller started as the desktop entry starts it, with no terminal: its question in a
# small window of its own under Xvfb, answered by taps (xdotool), looked at with ImageMagick.
if(NOT CMAKE_CROSSCOMPILING)
  kst_test(installer_uninstall_window_test uninstall_window_test.cpp)
  kst_build_paths(installer_uninstall_window_test setup_program "$<TARGET_FILE:kst_setup>")
  add_dependencies(installer_uninstall_window_test kst_setup)
endif()

# A file of the installation held open while the uninstaller runs: on Windows by a program of
# ours (held_open.exe, beside the test, with the PowerShell stand-in for the removal script), on
# POSIX, which deletes held files, by a failing removal in the platform layer.
kst_test(installer_uninstall_held_test uninstall_held_test.cpp)
target_link_libraries(installer_uninstall_held_test PRIVATE kst_installer kst_settings)
if(WIN32)
  add_executable(installer_held_open held_open.cpp)
  set_target_properties(installer_held_open PROPERTIES OUTPUT_NAME held_open)
  target_link_options(installer_held_open PRIVATE -municode)
  add_dependencies(installer_uninstall_held_test installer_held_open installer_powershell_standin)
endif()
