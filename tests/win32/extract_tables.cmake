# Tables of the extraction code's text operations, checked against the
# system's own functions: the UTF-8 conversion (through the win32 backend)
# and the shell's cutting of a path's last component.
add_executable(utf8_table ${CMAKE_CURRENT_LIST_DIR}/utf8_table.cpp)
target_link_libraries(utf8_table PRIVATE kz_platform_win32 kz_flags)

add_executable(parent_path_table ${CMAKE_CURRENT_LIST_DIR}/parent_path_table.cpp)
target_include_directories(parent_path_table PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(parent_path_table PRIVATE shlwapi kz_flags)
