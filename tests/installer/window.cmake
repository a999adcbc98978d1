# The window's state model and the worker channel: clicks, worker messages, close requests and
# a clock the test moves, no window needed.
kst_test(installer_window_model_test window_model_test.cpp)
target_link_libraries(installer_window_model_test PRIVATE kst_installer kst_settings)

# The images and the label font as they are prepared before the first frame; no display needed.
# POSIX only: the cases set WINDIR with setenv.
if(NOT CMAKE_CROSSCOMPILING)
  kst_test(installer_window_assets_test window_assets_test.cpp)
  target_link_libraries(installer_window_assets_test PRIVATE kst_installer_window kst_installer kst_settings)
endif()

# The real window under Xvfb, driven with xdotool and looked at with ImageMagick, against the
# setup program's end-to-end content server. Screenshots land in <build>/window-shots.
if(NOT CMAKE_CROSSCOMPILING)
  kst_test(installer_window_test window_test.cpp FIXTURES setup_content)
  target_link_libraries(installer_window_test PRIVATE kst_update_server)
  kst_build_paths(installer_window_test setup_e2e_program "$<TARGET_FILE:kst_setup_e2e>")
  add_dependencies(installer_window_test kst_setup_e2e)
endif()

# The Windows program's window under wine, on an Xvfb display of its own: the Linux build's
# real-window test program (built before the Windows step) drives it, with the Windows build's
# content server and wine prefix, the PowerShell stand-in for the registration and the desktop
# shell's stand-in, under which the done screen starts the launcher.
if(CMAKE_CROSSCOMPILING)
  # What Windows does to the window from outside (a change of scale), which wine cannot.
  add_executable(installer_window_probe window_probe.cpp)
  set(KST_HOST_BUILD "${PROJECT_SOURCE_DIR}/build" CACHE PATH
      "Linux build folder whose installer_window_test drives the Windows program's window")
  add_test(NAME installer_wine_window
    COMMAND ${KST_HOST_BUILD}/bin/installer_window_test --gtest_filter=WineWindowOnXvfb.*)
  set_tests_properties(installer_wine_window PROPERTIES
    ENVIRONMENT "KST_WINE_SETUP=$<TARGET_FILE:kst_setup_e2e>;KST_WINE_BUILD=${PROJECT_BINARY_DIR};KST_WINE_POWERSHELL=$<TARGET_FILE:installer_powershell_standin>;KST_WINE_SHELL=$<TARGET_FILE:host_shell_standin>;KST_WINE_PROBE=$<TARGET_FILE:installer_window_probe>;KST_WINE_DIALOGS=$<TARGET_FILE:installer_dialogs_test>"
    FIXTURES_REQUIRED setup_content RESOURCE_LOCK setup_content)
endif()
