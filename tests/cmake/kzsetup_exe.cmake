# kzsetup.exe under wine (tests/tool/test_kzsetup_exe.py): the Windows build
# of the host tool beside the Linux tool on the same inputs, in a 64-bit
# prefix of its own that a fixture makes (tests/e2e/rig.py prefix --win64)
# and stops. The .zip for Windows users (tests/install/windows_zip_test.py):
# unpacked, its kzsetup.exe packs, lists, tests and extracts a setup file in
# that prefix, and the setup file runs to its module on the launcher's rig.
if(KZ_WITH_WIN32 AND KZ_WIN32_TOOL)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set(_kz_wine64_prefix ${CMAKE_BINARY_DIR}/wine64-prefix)
  add_test(NAME e2e.wine64_prefix_setup
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/e2e/rig.py prefix ${_kz_wine64_prefix} --win64)
  add_test(NAME e2e.wine64_prefix_cleanup
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/e2e/rig.py stop ${_kz_wine64_prefix})
  set_tests_properties(e2e.wine64_prefix_setup PROPERTIES FIXTURES_SETUP wine64_prefix TIMEOUT 300 LABELS e2e
    ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
  set_tests_properties(e2e.wine64_prefix_cleanup PROPERTIES FIXTURES_CLEANUP wine64_prefix TIMEOUT 60 LABELS e2e
    ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)

  add_test(NAME e2e.kzsetup_exe
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/tool/test_kzsetup_exe.py
            --exe ${KZ_WIN32_TOOL} --kzsetup $<TARGET_FILE:kzsetup>
            --launcher ${KZ_WIN32_BIN_DIR}/kzlauncher.exe --prefix ${_kz_wine64_prefix}
            --sign-helper ${KZ_WIN32_BIN_DIR}/tests/win32/sign_helper.exe
            --work ${CMAKE_BINARY_DIR}/tests/kzsetup_exe)
  set_tests_properties(e2e.kzsetup_exe PROPERTIES FIXTURES_REQUIRED wine64_prefix TIMEOUT 900 LABELS e2e
    ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
endif()

if(KZ_WITH_WIN32 AND KZ_WINDOWS_ZIP)
  add_test(NAME e2e.windows_zip
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/install/windows_zip_test.py
            --zip ${KZ_WINDOWS_ZIP} --source-dir ${CMAKE_SOURCE_DIR} --prefix ${_kz_wine64_prefix}
            --bin-dir ${KZ_WIN32_BIN_DIR} --run-dir ${CMAKE_BINARY_DIR}/e2e-run
            --work-dir ${CMAKE_BINARY_DIR}/tests/windows_zip --version ${KZSETUP_VERSION}
            --cmake ${CMAKE_COMMAND})
  set_tests_properties(e2e.windows_zip PROPERTIES FIXTURES_REQUIRED "wine64_prefix;wine_rig" TIMEOUT 900
    LABELS e2e ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
endif()
