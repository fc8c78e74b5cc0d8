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
  # Each launcher the build makes, as "test name prefix|file|budget": the
  # default one, and the one with zlib alone when the default has the fast
  # decoder.
  if(KZ_FAST_INFLATE)
    set(_kz_size_launchers "size.|${KZ_WIN32_BIN_DIR}/kzlauncher.exe|65536"
                           "size.zlib_only.|${KZ_WIN32_ZLIB_LAUNCHER}|57344")
  else()
    set(_kz_size_launchers "size.|${KZ_WIN32_BIN_DIR}/kzlauncher.exe|57344")
  endif()
  foreach(_launcher ${_kz_size_launchers})
    string(REPLACE "|" ";" _launcher ${_launcher})
    list(GET _launcher 0 _prefix)
    list(GET _launcher 1 _exe)
    list(GET _launcher 2 _budget)
    add_test(NAME ${_prefix}launcher_within_its_budget
      COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/pe/file_size.py ${_exe} ${_budget})
    add_test(NAME ${_prefix}check_refuses_a_file_over_its_budget
      COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/pe/file_size.py ${_exe} 4096)
    set_tests_properties(${_prefix}check_refuses_a_file_over_its_budget PROPERTIES
      PASS_REGULAR_EXPRESSION "kzlauncher\\.exe is [0-9]+ bytes, over its budget of 4096 bytes by [0-9]+")
  endforeach()
endif()
