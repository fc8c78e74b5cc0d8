# The host tool's operations on the win32 backend: the checks program and
# the command its RunCommand cases run.
add_executable(host_checks ${CMAKE_CURRENT_LIST_DIR}/host_checks.cpp)
target_link_libraries(host_checks PRIVATE kz_platform_win32_host kz_flags shell32)
target_link_options(host_checks PRIVATE -municode)
add_executable(echo_args ${CMAKE_CURRENT_LIST_DIR}/echo_args.cpp)
target_include_directories(echo_args PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(echo_args PRIVATE kz_flags shell32)
target_link_options(echo_args PRIVATE -municode)
add_dependencies(host_checks echo_args)
# The signing command of kzsetup.exe's signing rows (tests/tool/test_kzsetup_exe.py):
# logs its words and runs a Linux signing tool on the Unix paths.
add_executable(sign_helper ${CMAKE_CURRENT_LIST_DIR}/sign_helper.cpp)
target_include_directories(sign_helper PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(sign_helper PRIVATE kz_platform_win32_host kz_flags shell32)
target_link_options(sign_helper PRIVATE -municode)
# What wine takes as one file name by letter case, for the host tool's fold
# on Linux (tests/tool/letter_case_agreement.py).
add_executable(letter_case_probe ${CMAKE_CURRENT_LIST_DIR}/letter_case_probe.cpp)
target_link_libraries(letter_case_probe PRIVATE kz_flags)
target_link_options(letter_case_probe PRIVATE -municode)
