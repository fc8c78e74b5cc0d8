# Entry extraction: the tables of its text operations against the system's
# own functions, run under wine in a fresh 32-bit prefix inside the build
# directory.
if(KZ_WITH_WIN32)
  add_test(NAME ExtractTables.MatchTheSystemFunctionsUnderWine
    COMMAND ${CMAKE_SOURCE_DIR}/tests/win32/run_tables.sh
            ${CMAKE_BINARY_DIR}/wine/extract-tables-prefix
            ${CMAKE_BINARY_DIR}/win32/tests/win32/utf8_table.exe
            ${CMAKE_BINARY_DIR}/win32/tests/win32/parent_path_table.exe)
  set_tests_properties(ExtractTables.MatchTheSystemFunctionsUnderWine PROPERTIES
    TIMEOUT 180 LABELS wine)
endif()

# Not a test: a probe for measuring the walk's heap use and time
# (see the comment at the top of the source).
add_executable(extract_probe ${CMAKE_CURRENT_LIST_DIR}/../tool/extract_probe.cpp)
target_link_libraries(extract_probe PRIVATE kz_core kz_platform_posix kz_test_support kz_flags)
