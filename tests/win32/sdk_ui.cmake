# The module SDK's user interface under wine: the check program, linked with
# kzmodule as a module links it and carrying the launcher's manifest, and
# the small program that its launch checks start.
add_executable(sdk_ui_checks ${CMAKE_CURRENT_LIST_DIR}/sdk_ui_checks.cpp ${_kz_host_resources})
target_link_libraries(sdk_ui_checks PRIVATE kzmodule kz_flags)
target_link_options(sdk_ui_checks PRIVATE -municode)
add_executable(launch_marker ${CMAKE_CURRENT_LIST_DIR}/launch_marker.cpp)
target_link_libraries(launch_marker PRIVATE kz_flags)
target_link_options(launch_marker PRIVATE -municode)
