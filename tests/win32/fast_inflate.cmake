# InflateRaw of the Windows build against zlib, on the native unit test's
# crafted and random streams (run under wine by tests/cmake/fast_inflate.cmake).
add_executable(inflate_table ${CMAKE_CURRENT_LIST_DIR}/inflate_table.cpp)
target_link_libraries(inflate_table PRIVATE kz_core kz_zlib kz_test_support kz_flags)
