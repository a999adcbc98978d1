# Libraries planted beside the shipped programs (an uninstaller in the install root, the setup
# program in a downloads folder) are never loaded: the Windows programs under wine, with wine
# told to prefer a library found beside a program over its own, as Windows always does.
if(NOT WIN32)
  return()
endif()
add_library(installer_planted_library SHARED planted_library.cpp planted_library.def)
set_target_properties(installer_planted_library PROPERTIES PREFIX "" OUTPUT_NAME planted)
# Self-contained, as the programs are: it must load wherever it is put.
target_link_options(installer_planted_library PRIVATE -static)
add_executable(installer_dll_search_probe dll_search_probe.cpp)
target_link_libraries(installer_dll_search_probe PRIVATE kvn_release)
target_link_options(installer_dll_search_probe PRIVATE -municode)
kst_test(installer_dll_planting_test dll_planting_test.cpp)
add_dependencies(installer_dll_planting_test installer_planted_library installer_dll_search_probe
  kst_setup kst-release)
# All of them are built beside the test; their names only.
target_compile_definitions(installer_dll_planting_test PRIVATE
  KST_PLANTED_LIBRARY="$<TARGET_FILE_NAME:installer_planted_library>"
  KST_DLL_SEARCH_PROBE="$<TARGET_FILE_NAME:installer_dll_search_probe>"
  KST_SETUP_PROGRAM="$<TARGET_FILE_NAME:kst_setup>"
  KST_RELEASE_TOOL="$<TARGET_FILE_NAME:kst-release>")
