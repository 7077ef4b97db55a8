# vorla_embed_text(<target> <namespace> <symbol> <file>)
# Makes <file> available as `constexpr std::string_view <namespace>::<symbol>` through the generated
# header <symbol in lower case>.h, so page scripts and pages stay readable files in the tree.
function(vorla_embed_text target namespace symbol file)
  set(out_dir "${CMAKE_CURRENT_BINARY_DIR}/embedded")
  string(TOLOWER "${symbol}" header_name)
  set(header "${out_dir}/${header_name}.h")
  add_custom_command(
    OUTPUT "${header}"
    COMMAND ${CMAKE_COMMAND} -DIN=${file} -DOUT=${header} -DNAMESPACE=${namespace} -DSYMBOL=${symbol}
            -P "${CMAKE_SOURCE_DIR}/cmake/embed_file.cmake"
    DEPENDS "${file}" "${CMAKE_SOURCE_DIR}/cmake/embed_file.cmake"
    COMMENT "Embedding ${file}")
  target_sources(${target} PRIVATE "${header}")
  target_include_directories(${target} PUBLIC "${out_dir}")
endfunction()
