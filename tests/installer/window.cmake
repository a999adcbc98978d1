# The window's state model and the worker channel: clicks, worker messages, close requests and
# a clock the test moves, no window needed.
kst_test(installer_window_model_test window_model_test.cpp)
target_link_libraries(installer_window_model_test PRIVATE kst_installer)

# The real window under Xvfb, driven with xdotool and looked at with ImageMagick, against the
# setup program's end-to-end content server. Screenshots land in <build>/window-shots.
if(NOT CMAKE_CROSSCOMPILING)
  kst_test(installer_window_test window_test.cpp FIXTURES setup_content)
  target_compile_definitions(installer_window_test PRIVATE
    KST_SETUP_E2E="$<TARGET_FILE:kst_setup_e2e>")
  add_dependencies(installer_window_test kst_setup_e2e)
endif()
