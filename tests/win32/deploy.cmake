# Setup files as deployment runs them: the program that starts one on a
# window station and desktop of its own, and the modules that report a
# result or end the process themselves.
kz_rig_program(station_spawner ${CMAKE_CURRENT_LIST_DIR}/station_spawner.cpp)
target_link_libraries(station_spawner PRIVATE user32)

add_library(result_module SHARED ${CMAKE_CURRENT_LIST_DIR}/result_module.cpp)
target_link_libraries(result_module PRIVATE kzmodule kz_flags)
set_target_properties(result_module PROPERTIES PREFIX "")

add_library(exit_module SHARED ${CMAKE_CURRENT_LIST_DIR}/exit_module.cpp)
target_include_directories(exit_module PRIVATE ${CMAKE_SOURCE_DIR}/examples/include)
target_link_libraries(exit_module PRIVATE kz_flags)
set_target_properties(exit_module PROPERTIES PREFIX "")
