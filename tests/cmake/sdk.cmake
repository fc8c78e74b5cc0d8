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

# libkzmodule.a needs nothing from libgcc and links with a second toolchain:
# lld-link in the Microsoft convention, against the mingw import libraries
# alone; the module so linked runs behind the launcher on the wine rig
# (tests/sdk/foreign_link_test.py).
if(KZ_WITH_WIN32)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  find_program(KZ_MINGW_GCC i686-w64-mingw32-gcc REQUIRED)
  find_program(KZ_MINGW_NM i686-w64-mingw32-nm REQUIRED)
  find_program(KZ_MINGW_OBJDUMP i686-w64-mingw32-objdump REQUIRED)
  find_program(KZ_CLANG clang REQUIRED)
  find_program(KZ_LLD_LINK lld-link REQUIRED)
  add_test(NAME sdk.links_without_libgcc
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/sdk/foreign_link_test.py
            --archive ${KZ_WIN32_BIN_DIR}/sdk/kzmodule/libkzmodule.a --gcc ${KZ_MINGW_GCC}
            --nm ${KZ_MINGW_NM} --objdump ${KZ_MINGW_OBJDUMP} --clang ${KZ_CLANG}
            --lld-link ${KZ_LLD_LINK} --source-dir ${CMAKE_SOURCE_DIR}
            --kzsetup $<TARGET_FILE:kzsetup> --launcher ${KZ_WIN32_BIN_DIR}/kzlauncher.exe
            --work ${CMAKE_BINARY_DIR}/sdk/links_without_libgcc
            --run-dir ${CMAKE_BINARY_DIR}/e2e-run --bin-dir ${KZ_WIN32_BIN_DIR})
  set_tests_properties(sdk.links_without_libgcc PROPERTIES FIXTURES_REQUIRED wine_rig LABELS e2e
    TIMEOUT 300 ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
endif()
