# The module SDK (sdk/kzmodule): the switch parser's pure part natively,
# against the tables of tests/sdk/switch_cases.h.
add_executable(kz_sdk_tests ${CMAKE_SOURCE_DIR}/tests/sdk/switches_test.cpp
                            ${CMAKE_SOURCE_DIR}/sdk/kzmodule/src/switches_core.cpp)
target_include_directories(kz_sdk_tests PRIVATE ${CMAKE_SOURCE_DIR}
                                                ${CMAKE_SOURCE_DIR}/sdk/kzmodule/include)
target_link_libraries(kz_sdk_tests PRIVATE kz_flags GTest::gtest_main)
gtest_discover_tests(kz_sdk_tests DISCOVERY_TIMEOUT 60)

# The parser as a module links it, under wine in a fresh 32-bit prefix:
# its split against CommandLineToArgvW, and the switch tables.
if(KZ_WITH_WIN32)
  add_test(NAME SwitchTables.MatchCommandLineToArgvWUnderWine
    COMMAND ${CMAKE_SOURCE_DIR}/tests/win32/run_tables.sh
            ${CMAKE_BINARY_DIR}/wine/switch-tables-prefix
            ${KZ_WIN32_BIN_DIR}/tests/win32/switches_table.exe)
  set_tests_properties(SwitchTables.MatchCommandLineToArgvWUnderWine PROPERTIES
    TIMEOUT 180 LABELS wine)
endif()
