# Windows: whose window the message boxes belong to, with a window of another program in front.
# Wine draws them only on a display: the wine window test runs this program on its own
# (installer_wine_window in window.cmake).
if(WIN32)
  add_executable(installer_dialogs_test dialogs_test.cpp)
  target_link_libraries(installer_dialogs_test PRIVATE kst_installer kst_settings GTest::gtest_main)
endif()
