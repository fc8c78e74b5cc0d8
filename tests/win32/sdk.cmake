# The module SDK under wine: the switch table program, and the test module
# that reads the further data through kzmodule.
add_executable(switches_table ${CMAKE_CURRENT_LIST_DIR}/switches_table.cpp)
target_include_directories(switches_table PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(switches_table PRIVATE kzmodule shell32 kz_flags)

add_library(further_data_module SHARED ${CMAKE_CURRENT_LIST_DIR}/further_data_module.cpp)
target_link_libraries(further_data_module PRIVATE kzmodule kz_test_support psapi kz_flags)
set_target_properties(further_data_module PROPERTIES PREFIX "")
