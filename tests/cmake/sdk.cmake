# The module SDK (sdk/kzmodule): the switch parser's pure part natively,
# against the tables of tests/sdk/switch_cases.h.
add_executable(kz_sdk_tests ${CMAKE_SOURCE_DIR}/tests/sdk/switches_test.cpp
                            ${CMAKE_SOURCE_DIR}/sdk/kzmodule/src/switches_core.cpp)
target_include_directories(kz_sdk_tests PRIVATE ${CMAKE_SOURCE_DIR}
                                                ${CMAKE_SOURCE_DIR}/sdk/kzmodule/include)
target_link_libraries(kz_sdk_tests PRIVATE kz_flags GTest::gtest_main)
gtest_discover_tests(kz_sdk_tests DISCOVERY_TIMEOUT 60)
