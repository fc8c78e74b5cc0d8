# The module SDK under wine: the switch table program, and the test module
# that reads the further data through kzmodule.
add_executable(switches_table ${CMAKE_CURRENT_LIST_DIR}/switches_table.cpp)
target_include_directories(switches_table PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(switches_table PRIVATE kzmodule shell32 kz_flags)
