# The real setup program against nginx: a variant built for the end-to-end content server
# (tests/fixtures/setup-release.sh), on a port fixed per build folder, trusting the test CA and
# a release key made when the variant is built.
string(SHA1 kst_build_hash "${PROJECT_BINARY_DIR}")
string(SUBSTRING "${kst_build_hash}" 0 4 kst_port_hex)
math(EXPR KST_SETUP_E2E_PORT "21000 + (0x${kst_port_hex} % 20000)")
set(KST_SETUP_E2E_DIR ${PROJECT_BINARY_DIR}/setup-e2e)
# One target writes the variant's files, and everything that reads them depends on that target:
# a rule whose outputs several targets list would run once per target under the Makefile
# generator, in parallel, and two runs would race to make the one key. The script runs on every
# build, changes a file only when its content changes, and makes the key once, so what reads
# the files is rebuilt only when they change.
add_custom_target(kst_setup_e2e_files
  COMMAND ${PROJECT_SOURCE_DIR}/tests/fixtures/setup-release.sh variant ${PROJECT_BINARY_DIR}
          ${KST_SETUP_E2E_PORT} ${KST_TEST_PKI}/ca.pem
  BYPRODUCTS ${KST_SETUP_E2E_DIR}/content-url.txt ${KST_SETUP_E2E_DIR}/ca.pem
             ${KST_SETUP_E2E_DIR}/trust-roots.txt
  COMMENT "Preparing the setup program's end-to-end variant")
add_dependencies(kst_setup_e2e_files kst-release kst_test_pki)
kst_setup_variant(kst_setup_e2e ${KST_SETUP_E2E_DIR})
add_dependencies(kst_setup_e2e_settings kst_setup_e2e_files)

add_test(NAME setup_content_start COMMAND ${PROJECT_SOURCE_DIR}/tests/fixtures/setup-release.sh
  start ${PROJECT_BINARY_DIR})
add_test(NAME setup_content_stop COMMAND ${PROJECT_SOURCE_DIR}/tests/fixtures/setup-release.sh
  stop ${PROJECT_BINARY_DIR})
set_tests_properties(setup_content_start PROPERTIES FIXTURES_SETUP setup_content)
set_tests_properties(setup_content_stop PROPERTIES FIXTURES_CLEANUP setup_content)

if(NOT CMAKE_CROSSCOMPILING)
  # A test against its own content server sees none of the names others put in /dev/shm.
  add_test(NAME own_content_server_shared_memory_is_its_own COMMAND /bin/sh -c
    "probe=/dev/shm/kst-probe-$$; : >\"$probe\"; \"$0\" \"$1\" /bin/sh -c '! test -e \"$0\"' \"$probe\"; status=$?; rm -f \"$probe\"; exit $status"
    ${PROJECT_SOURCE_DIR}/tests/fixtures/own-content-server.sh ${PROJECT_BINARY_DIR})
  set_tests_properties(own_content_server_shared_memory_is_its_own PROPERTIES
    FIXTURES_REQUIRED setup_content)
endif()

if(CMAKE_CROSSCOMPILING)
  # Under wine the program runs from a harness on the Linux side, with a stand-in powershell.exe
  # for the registration and removal scripts.
  add_test(NAME installer_wine_e2e COMMAND ${PROJECT_SOURCE_DIR}/tests/installer/wine-e2e.sh
    ${PROJECT_BINARY_DIR} $<TARGET_FILE:kst_setup_e2e>
    $<TARGET_FILE:installer_powershell_standin>)
  set_tests_properties(installer_wine_e2e PROPERTIES
    FIXTURES_REQUIRED setup_content RESOURCE_LOCK setup_content)
  # A program that holds every new file of the root as an antivirus scanner does, beside the
  # setup program and its uninstaller.
  add_executable(test_file_holder ${PROJECT_SOURCE_DIR}/tests/support/file_holder.cpp)
  set_target_properties(test_file_holder PROPERTIES OUTPUT_NAME file_holder)
  target_link_options(test_file_holder PRIVATE -municode)
  add_test(NAME installer_wine_held_files
    COMMAND ${PROJECT_SOURCE_DIR}/tests/installer/wine-held-files.sh ${PROJECT_BINARY_DIR}
    $<TARGET_FILE:kst_setup_e2e> $<TARGET_FILE:installer_powershell_standin>
    $<TARGET_FILE:test_file_holder>)
  set_tests_properties(installer_wine_held_files PROPERTIES
    FIXTURES_REQUIRED setup_content RESOURCE_LOCK setup_content)
else()
  kst_test(installer_e2e_test e2e_test.cpp FIXTURES setup_content)
  target_link_libraries(installer_e2e_test PRIVATE kst_update_server kst_kill_harness)
  kst_build_paths(installer_e2e_test setup_e2e_program "$<TARGET_FILE:kst_setup_e2e>")
  add_dependencies(installer_e2e_test kst_setup_e2e kst-release)
endif()
