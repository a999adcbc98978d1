# The shipped Windows programs after the Windows step: signature, version resource, symbols.
if(NOT CMAKE_CROSSCOMPILING)
  return()
endif()
add_test(NAME windows_shipped_programs
  COMMAND ${PROJECT_SOURCE_DIR}/tests/installer/shipped-programs.sh ${PROJECT_BINARY_DIR})
