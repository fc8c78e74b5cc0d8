# The UTF-8 conversion table, checked against the system's own conversion.
add_executable(utf8_table ${CMAKE_CURRENT_LIST_DIR}/utf8_table.cpp)
target_link_libraries(utf8_table PRIVATE kz_platform_win32 kz_flags)
