# Console checks of the win32 backend's extraction-directory operations; the
# native tests run them under wine (tests/cmake/launcher_unit.cmake).
add_executable(kz_directory_checks ${CMAKE_CURRENT_LIST_DIR}/directory_checks.cpp)
target_link_libraries(kz_directory_checks PRIVATE kz_platform_win32 kz_flags advapi32)
target_link_options(kz_directory_checks PRIVATE -municode)
# Its own GetTempPath2W is found by the undecorated name, as in kernel32.
target_link_options(kz_directory_checks PRIVATE -Wl,--kill-at)
# The backend's archive holds link-time-optimisation data beside its code;
# without the plugin the linker takes the ordinary code alone, so inline
# members that both sides emit (the handle owners') are merged as usual.
target_link_options(kz_directory_checks PRIVATE -fno-use-linker-plugin)
