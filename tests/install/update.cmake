# Repair of installed trees and the per-package check and update.
kst_test(install_update_test
  assembly_fixture.cpp
  install_root.cpp
  repair_test.cpp
  update_test.cpp
)

# Versions 1 and 2 of "game" published by kst-release and served by nginx
# (tests/fixtures/update-release.sh); the tests that use it move its pointer, so they run one
# at a time.
add_test(NAME update_content_start
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/../fixtures/update-release.sh start ${PROJECT_BINARY_DIR})
add_test(NAME update_content_stop
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/../fixtures/update-release.sh stop ${PROJECT_BINARY_DIR})
set_tests_properties(update_content_start PROPERTIES FIXTURES_SETUP update_content)
set_tests_properties(update_content_stop PROPERTIES FIXTURES_CLEANUP update_content)

add_library(kst_update_server STATIC update_server.cpp)
target_include_directories(kst_update_server PUBLIC .)
target_link_libraries(kst_update_server PUBLIC kst_test_support kst_kill_harness)

kst_test(install_update_e2e_test update_e2e_test.cpp FIXTURES update_content)
target_link_libraries(install_update_e2e_test PRIVATE kst_update_server)
add_dependencies(install_update_e2e_test kst-release)

# The crash harness: a driver process killed at random moments (tests/support/kill_harness.h).
add_library(kst_kill_harness STATIC ../support/kill_harness.cpp)
target_include_directories(kst_kill_harness PUBLIC ../support)
target_link_libraries(kst_kill_harness PUBLIC kst_test_support)
add_executable(update_driver update_driver.cpp)
target_link_libraries(update_driver PRIVATE kst_update_server)
kst_test(install_kill_test kill_test.cpp FIXTURES update_content)
target_link_libraries(install_kill_test PRIVATE kst_update_server kst_kill_harness)
kst_build_paths(install_kill_test update_driver_program "$<TARGET_FILE:update_driver>")
add_dependencies(install_kill_test update_driver kst-release)

# Power cuts during a first install and an update, with what was not durable taken back. The
# model takes changes back through the host's own file system, so it runs where it is built.
if(NOT CMAKE_CROSSCOMPILING)
  kst_test(install_power_loss_test assembly_fixture.cpp power_loss_test.cpp
    ../support/power_loss_fs.cpp)
endif()
