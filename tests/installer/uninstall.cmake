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
