# kst_embed(TARGET NAME FILE): compiles FILE into TARGET as kvn::embedded::NAME().
function(kst_embed target name input)
  set(output "${CMAKE_CURRENT_BINARY_DIR}/embedded_${target}_${name}.cpp")
  # The generated source names its input relative to the source tree when it lies inside it: an
  # absolute path would make the source differ from clone to clone, and a fresh clone's compile
  # of it miss the compiler cache.
  file(RELATIVE_PATH shown "${PROJECT_SOURCE_DIR}" "${input}")
  if(shown MATCHES "^\\.\\./")
    set(shown "${input}")
  endif()
  add_custom_command(
    OUTPUT "${output}"
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DSHOWN=${shown} -DOUTPUT=${output} -DNAME=${name}
            -P ${PROJECT_SOURCE_DIR}/cmake/embed_file.cmake
    DEPENDS "${input}" ${PROJECT_SOURCE_DIR}/cmake/embed_file.cmake
    COMMENT "Embedding ${input}"
    VERBATIM)
  target_sources(${target} PRIVATE "${output}")
endfunction()
