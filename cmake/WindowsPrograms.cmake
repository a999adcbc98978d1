# What every Windows program the project ships (the setup program in each of its variants, the
# release tool) gets from the build: a version resource made from the project's version and
# names, and no debug sections or symbols in the program itself. Its symbols are kept beside it
# in NAME.exe.debug for crash analysis; the program names that file in a .gnu_debuglink section,
# where debuggers look for it. Signing comes last, in the Windows step (scripts/windows.sh),
# since it must see the final bytes.

# kst_version_rc(OUT FILE_NAME DESCRIPTION): writes the resource script of a version resource
# for the program FILE_NAME (e.g. "KST-Setup.exe") to OUT.
function(kst_version_rc out file_name description)
  set(KST_RC_FILE "${file_name}")
  get_filename_component(KST_RC_NAME "${file_name}" NAME_WE)
  set(KST_RC_DESCRIPTION "${description}")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in ${out} @ONLY)
endfunction()

# kst_strip_program(TARGET): after each link, moves the program's debug sections and symbols
# into $<TARGET_FILE>.debug and leaves the program stripped, naming that file.
function(kst_strip_program target)
  if(NOT WIN32)
    return()
  endif()
  set(exe $<TARGET_FILE:${target}>)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${KST_MINGW_TRIPLE}-objcopy --only-keep-debug ${exe} ${exe}.debug
    COMMAND ${KST_MINGW_TRIPLE}-strip --strip-all ${exe}
    COMMAND ${KST_MINGW_TRIPLE}-objcopy --add-gnu-debuglink=${exe}.debug ${exe}
    VERBATIM)
endfunction()

# The system libraries the programs import that are not among Windows' known DLLs (those the
# loader always takes from the system folder). Imported plainly, each would be looked for in the
# program's own folder first, before any of its code runs: a file of that name planted beside
# KST-Uninstall.exe in the install root, or beside KST-Setup.exe in a downloads folder, would be
# loaded in its place, with the program's rights (an administrator's after the elevated restart).
# So they are delay-loaded: the first call of one of their functions loads the library, and the
# program has by then directed every load to the system folder (harden_dll_search in
# kvn-release/src/platform/dll_search.h). `objdump -p` on a program lists what it imports; a new
# import from a library outside the known DLLs belongs here (tests/installer/shipped-programs.sh
# fails until it is).
set(KST_DELAY_LOADED_DLLS bcrypt crypt32 opengl32)
set(KST_DELAY_IMPORT_DIR ${PROJECT_BINARY_DIR}/delay-import)

# Makes lib<name>.a in KST_DELAY_IMPORT_DIR for each library above: a delay-import library with
# every function the toolchain's import library lists. Put first on a program's library path, it
# answers the program's and its static libraries' -l<name> in place of the plain one.
function(kst_make_delay_import_libraries)
  file(MAKE_DIRECTORY ${KST_DELAY_IMPORT_DIR})
  foreach(dll IN LISTS KST_DELAY_LOADED_DLLS)
    find_library(KST_IMPORT_LIBRARY_${dll} NAMES ${dll} NO_CACHE REQUIRED)
    execute_process(
      COMMAND ${KST_MINGW_TRIPLE}-nm -g --defined-only ${KST_IMPORT_LIBRARY_${dll}}
      OUTPUT_VARIABLE symbols COMMAND_ERROR_IS_FATAL ANY)
    # An import library has a thunk ("T NAME") for each function; data has only "I __imp_NAME",
    # and cannot be delay-loaded.
    string(REGEX MATCHALL "[^\n]* T [^\n]+" thunks "${symbols}")
    set(def "LIBRARY ${dll}.dll\nEXPORTS\n")
    foreach(line IN LISTS thunks)
      string(REGEX REPLACE ".* T " "" name "${line}")
      string(APPEND def "  ${name}\n")
    endforeach()
    file(WRITE ${KST_DELAY_IMPORT_DIR}/${dll}.def "${def}")
    execute_process(
      COMMAND ${KST_MINGW_TRIPLE}-dlltool --input-def ${KST_DELAY_IMPORT_DIR}/${dll}.def
        --dllname ${dll}.dll --output-delaylib ${KST_DELAY_IMPORT_DIR}/lib${dll}.a
      COMMAND_ERROR_IS_FATAL ANY)
  endforeach()
endfunction()

if(WIN32)
  kst_make_delay_import_libraries()
endif()

# kst_delay_load_system_dlls(TARGET): the program TARGET delay-loads KST_DELAY_LOADED_DLLS.
function(kst_delay_load_system_dlls target)
  if(WIN32)
    target_link_directories(${target} BEFORE PRIVATE ${KST_DELAY_IMPORT_DIR})
  endif()
endfunction()
