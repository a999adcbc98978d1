# The real setup program behind a CDN built from the shipped nginx configurations
# (docs/nginx): a variant of the program for the caching tier's port, trusting the test CA and
# the end-to-end release key (tests/installer/e2e.cmake).
if(CMAKE_CROSSCOMPILING)
  return()
endif()
math(EXPR KST_SETUP_CDN_PORT "41000 + (0x${kst_port_hex} % 20000)")
set(KST_SETUP_CDN_DIR ${PROJECT_BINARY_DIR}/setup-cdn)
file(CONFIGURE OUTPUT ${KST_SETUP_CDN_DIR}/content-url.txt
  CONTENT "https://localhost:${KST_SETUP_CDN_PORT}/\n")
add_custom_command(
  OUTPUT ${KST_SETUP_CDN_DIR}/ca.pem ${KST_SETUP_CDN_DIR}/trust-roots.txt
  COMMAND ${CMAKE_COMMAND} -E copy ${KST_SETUP_E2E_DIR}/ca.pem
          ${KST_SETUP_E2E_DIR}/trust-roots.txt ${KST_SETUP_CDN_DIR}
  DEPENDS ${KST_SETUP_E2E_DIR}/ca.pem ${KST_SETUP_E2E_DIR}/trust-roots.txt
  COMMENT "Preparing the setup program's CDN variant")
kst_setup_variant(kst_setup_cdn ${KST_SETUP_CDN_DIR})
# The end-to-end variant's files are made by their own target (e2e.cmake).
add_dependencies(kst_setup_cdn_settings kst_setup_e2e_files)

add_test(NAME installer_cdn_e2e COMMAND ${PROJECT_SOURCE_DIR}/tests/installer/cdn-e2e.sh
  ${PROJECT_BINARY_DIR} $<TARGET_FILE:kst_setup_cdn>)
