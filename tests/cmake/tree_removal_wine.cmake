# The tree removal on the win32 backend: a Windows program that builds trees
# in its temporary directory, removes them and checks what is left, run
# under wine in a fresh 32-bit prefix inside the build directory.
if(KZ_WITH_WIN32)
  add_test(NAME tree_removal.win32_backend_under_wine
    COMMAND ${CMAKE_SOURCE_DIR}/tests/win32/run_tables.sh
            ${CMAKE_BINARY_DIR}/wine/tree-removal-prefix
            ${KZ_WIN32_BIN_DIR}/tests/win32/tree_removal_probe.exe)
  set_tests_properties(tree_removal.win32_backend_under_wine PROPERTIES
    TIMEOUT 300 LABELS wine)
endif()
