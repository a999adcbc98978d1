# The window's state model and the worker channel: clicks, worker messages, close requests and
# a clock the test moves, no window needed.
kst_test(installer_window_model_test window_model_test.cpp)
target_link_libraries(installer_window_model_test PRIVATE kst_installer)
