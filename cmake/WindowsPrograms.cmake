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
