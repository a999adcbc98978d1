# The window's state model and the worker channel: clicks, worker messages, close requests and
# a clock the test moves, no window needed.
kst_test(installer_window_model_test window_model_test.cpp)
target_link_libraries(installer_window_model_test PRIVATE kst_installer)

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
  target_compile_definitions(installer_window_test PRIVATE
    KST_SETUP_E2E="$<TARGET_FILE:kst_setup_e2e>")
  add_dependencies(installer_window_test kst_setup_e2e)
endif()
