# The host tool's fold of file names by letter case on Linux held to wine's
# table and file system over the whole BMP, in a fresh 32-bit prefix inside
# the build directory (tests/tool/letter_case_agreement.py).
add_executable(letter_case_table ${CMAKE_CURRENT_LIST_DIR}/../tool/letter_case_table.cpp)
target_link_libraries(letter_case_table PRIVATE kz_platform_posix kz_flags)
if(KZ_WITH_WIN32)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  add_test(NAME host_win32.letter_case_as_wine
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/tool/letter_case_agreement.py
            --table $<TARGET_FILE:letter_case_table>
            --probe ${KZ_WIN32_BIN_DIR}/tests/win32/letter_case_probe.exe
            --prefix ${CMAKE_BINARY_DIR}/wine/letter-case-prefix)
  set_tests_properties(host_win32.letter_case_as_wine PROPERTIES TIMEOUT 900 LABELS wine)
endif()
