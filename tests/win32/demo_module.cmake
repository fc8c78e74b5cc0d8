# The host that drives the demo installer module as the launcher does (run
# under wine by tests/cmake/demo_module.cmake). It carries the launcher's
# manifest, compiled here by windres.
set(_kz_host_resources ${CMAKE_CURRENT_BINARY_DIR}/demo_module_host-resources.o)
add_custom_command(OUTPUT ${_kz_host_resources}
  COMMAND ${CMAKE_RC_COMPILER} --input-format=rc --output-format=coff
          --include-dir=${CMAKE_SOURCE_DIR}/resources
          -i ${CMAKE_CURRENT_LIST_DIR}/demo_module_host.rc -o ${_kz_host_resources}
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/demo_module_host.rc ${CMAKE_SOURCE_DIR}/resources/kzlauncher.manifest
  COMMENT "Compiling the demo module host's manifest"
  VERBATIM)
add_executable(demo_module_host ${CMAKE_CURRENT_LIST_DIR}/demo_module_host.cpp ${_kz_host_resources})
target_include_directories(demo_module_host PRIVATE ${CMAKE_SOURCE_DIR}/examples/include)
target_link_libraries(demo_module_host PRIVATE kz_flags shell32 user32)
target_link_options(demo_module_host PRIVATE -municode)
