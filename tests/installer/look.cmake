# The window's texts, failure answers and number formats: pure functions, no window needed.
kst_test(installer_look_test look_test.cpp)
target_link_libraries(installer_look_test PRIVATE kst_installer kst_settings)
