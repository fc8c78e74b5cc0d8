# The size of the launcher .exe as built (resources included, nothing
# appended) against its budget: 56 KiB with zlib as its only decoder, 64 KiB
# with the fast decoder (KZ_FAST_INFLATE) as well. The budgets only ever go
# down: an image that shrinks below the next lower step has its budget
# lowered to it. Where the bytes go: docs/performance.md, "Where the
# launcher's bytes go". The
# second test runs the same check with a budget below the file's size and
# expects its refusal, so a check that passes whatever the size is noticed.
if(KZ_WITH_WIN32)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  if(KZ_FAST_INFLATE)
    set(KZ_LAUNCHER_SIZE_BUDGET 65536)
  else()
    set(KZ_LAUNCHER_SIZE_BUDGET 57344)
  endif()
  set(_launcher ${KZ_WIN32_BIN_DIR}/kzlauncher.exe)
  add_test(NAME size.launcher_within_its_budget
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/pe/file_size.py
            ${_launcher} ${KZ_LAUNCHER_SIZE_BUDGET})
  add_test(NAME size.check_refuses_a_file_over_its_budget
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/pe/file_size.py
            ${_launcher} 4096)
  set_tests_properties(size.check_refuses_a_file_over_its_budget PROPERTIES
    PASS_REGULAR_EXPRESSION "kzlauncher\\.exe is [0-9]+ bytes, over its budget of 4096 bytes by [0-9]+")
endif()
