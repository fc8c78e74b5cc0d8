# The run sequence's tests: the launcher core linked with a recording double
# of the platform layer (tests/unit_launcher/fake_platform.cpp) instead of a
# backend, so that every platform call of a run can be seen in order.
file(GLOB KZ_LAUNCHER_UNIT_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/unit_launcher/*.cpp)
add_executable(kz_launcher_unit_tests ${KZ_LAUNCHER_UNIT_SOURCES})
target_link_libraries(kz_launcher_unit_tests PRIVATE kz_launcher_core kz_core kz_zlib kz_test_support kz_flags GTest::gtest_main)
gtest_discover_tests(kz_launcher_unit_tests DISCOVERY_TIMEOUT 60)

# The win32 backend's directory operations and security descriptor, checked
# under wine in a prefix of their own.
if(KZ_WITH_WIN32)
  add_test(NAME Win32DirectoryChecksUnderWine
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/win32/run_console_check.sh
                   ${CMAKE_BINARY_DIR}/win32/tests/win32/kz_directory_checks.exe @SCRATCH@)
  set_tests_properties(Win32DirectoryChecksUnderWine PROPERTIES TIMEOUT 300 LABELS wine)
endif()
