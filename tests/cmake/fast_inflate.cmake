# The fast decoder: InflateRaw against zlib under wine (the Windows build's
# table program, when that build has the fast decoder), and a benchmark of
# InflateRaw against its zlib path (not a test; run by hand, see the top of
# bench/inflate_raw_bench.cpp).
find_package(benchmark QUIET)
if(benchmark_FOUND)
  add_executable(kz_inflate_bench ${CMAKE_SOURCE_DIR}/bench/inflate_raw_bench.cpp)
  target_link_libraries(kz_inflate_bench PRIVATE kz_core kz_test_support kz_flags benchmark::benchmark)
  target_compile_options(kz_inflate_bench PRIVATE -O2)
endif()

if(KZ_WITH_WIN32 AND KZ_FAST_INFLATE)
  add_test(NAME FastInflate.GivesZlibsResultUnderWine
    COMMAND ${CMAKE_SOURCE_DIR}/tests/win32/run_tables.sh
            ${CMAKE_BINARY_DIR}/wine/fast-inflate-prefix
            ${CMAKE_BINARY_DIR}/win32/tests/win32/inflate_table.exe)
  set_tests_properties(FastInflate.GivesZlibsResultUnderWine PROPERTIES TIMEOUT 180 LABELS wine)
endif()
