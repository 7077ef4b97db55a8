# The program's targets; src/ makes the product's, the tests make others pointed at test servers.

if(WIN32)
  # vorla_windows_program(<name> [SETTINGS <object library>] [VERSION <x.y.z>]): the program, one
  # statically linked executable with its resources (icon, manifest, a version block of VERSION,
  # by default the project's). SETTINGS puts another version, release endpoint and key ahead of
  # the libraries: the same program as another release of itself, pointed at a test server.
  # The icon comes from the target vorla-program-resources (src/).
  function(vorla_windows_program name)
    cmake_parse_arguments(P "" "SETTINGS;VERSION" "" ${ARGN})
    if(NOT P_VERSION)
      set(P_VERSION ${PROJECT_VERSION})
    endif()
    add_executable(${name} ${PROJECT_SOURCE_DIR}/src/main.cpp)
    target_link_libraries(${name} PRIVATE ${P_SETTINGS} vorla_shell)
    set(VORLA_ICON_FILE ${PROJECT_BINARY_DIR}/src/vorla.ico)
    set(VORLA_MANIFEST_FILE ${CMAKE_CURRENT_BINARY_DIR}/${name}.manifest)
    set(VORLA_PROGRAM_VERSION ${P_VERSION})
    set(VORLA_FILE_VERSION "${P_VERSION}.0")
    string(REPLACE "." "," VORLA_VERSION_COMMAS "${VORLA_FILE_VERSION}")
    configure_file(${PROJECT_SOURCE_DIR}/src/win32/vorla-desktop.manifest.in ${VORLA_MANIFEST_FILE} @ONLY)
    set(rc ${CMAKE_CURRENT_BINARY_DIR}/${name}.rc)
    configure_file(${PROJECT_SOURCE_DIR}/src/win32/vorla-desktop.rc.in ${rc} @ONLY)
    target_sources(${name} PRIVATE ${rc})
    set_source_files_properties(${rc} PROPERTIES OBJECT_DEPENDS "${VORLA_ICON_FILE};${VORLA_MANIFEST_FILE}")
    add_dependencies(${name} vorla-program-resources)
    # Debian's static MinGW archives carry DWARF (6 MB of a 12.6 MB exe) that a Release build has
    # no use for and that Wine reads into memory; the symbol table stays for backtraces.
    target_link_options(${name} PRIVATE -mwindows $<$<CONFIG:Release,MinSizeRel>:-Wl,--strip-debug>)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
  endfunction()
else()
  # vorla_linux_program(<name> [SETTINGS <object library>]): the executable <name>, which makes the
  # start check and links no more than that needs, so that a forwarding launch maps almost no
  # libraries; and beside it the shell module lib<name>-shell.so that a first instance loads.
  # SETTINGS puts another release endpoint and key ahead of the libraries (the linker then takes
  # nothing from the product's settings archive): the same program pointed at a test server.
  function(vorla_linux_program name)
    cmake_parse_arguments(P "" "SETTINGS" "" ${ARGN})
    add_library(${name}-shell MODULE ${PROJECT_SOURCE_DIR}/src/posix/shell_module.cpp)
    target_link_libraries(${name}-shell PRIVATE ${P_SETTINGS} vorla_shell)
    # Exports its entry only, not the static libraries inside it.
    target_link_options(${name}-shell PRIVATE -Wl,--exclude-libs,ALL)
    set_target_properties(${name}-shell PROPERTIES
      CXX_VISIBILITY_PRESET hidden
      LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
    add_executable(${name} ${PROJECT_SOURCE_DIR}/src/posix/launcher.cpp)
    target_compile_definitions(${name} PRIVATE VORLA_SHELL_MODULE="lib${name}-shell.so")
    target_link_libraries(${name} PRIVATE vorla_platform vorla_build_settings ${CMAKE_DL_LIBS})
    # The C++ runtime linked in: a forwarding launch then maps and relocates no libstdc++.so and
    # runs none of its constructors (a third of its cost); unused sections are dropped, so that a
    # first instance carries little of it beside the shared one. The module keeps the shared
    # runtime; the two meet only through malloc.
    target_link_options(${name} PRIVATE -static-libstdc++ -static-libgcc -Wl,--gc-sections)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
    # Loaded at run time, not linked: built with the program, as the GTK backend is.
    add_dependencies(${name} ${name}-shell vorla_host_gtk)
  endfunction()
endif()
