# The host tool's file, staging, command and extraction-root operations on
# the win32 backend, run under wine in a fresh 32-bit prefix inside the
# build directory.
if(KZ_WITH_WIN32)
  add_test(NAME host_win32.backend_under_wine
    COMMAND ${CMAKE_SOURCE_DIR}/tests/win32/run_tables.sh
            ${CMAKE_BINARY_DIR}/wine/host-checks-prefix
            ${KZ_WIN32_BIN_DIR}/tests/win32/host_checks.exe)
  set_tests_properties(host_win32.backend_under_wine PROPERTIES TIMEOUT 600 LABELS wine)
endif()
